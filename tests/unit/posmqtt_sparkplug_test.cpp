// SPDX-License-Identifier: MIT
// posmqtt's Sparkplug B edge node without a broker: the topic names, device
// ids made safe, the sequence numbers, a primary host's STATE, and what the
// node sends when, read back through the payload decoder.
#include "tools/posmqtt/sparkplug_node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Drives a SparkplugNode by hand, with no socket or real clock, and reads back what it would
// publish. The helpers that need no node come first: topic names, ids, the sequence counter, the
// pacing and the parser for a host's STATE. The Node fixture then plays the client: it takes a
// will, reports the connection, hands over sender views with a time, and decodes the messages that
// come out. State builds up inside the node from step to step, so the order of the steps and the
// distance between their times decide what is expected.
constexpr std::uint32_t machine = 198u << 24 | 18u << 16 | 1u;  // 198.18.0.1
constexpr std::uint32_t second_machine = machine + 1;
// Added to now_us for the fixture's own node, so that the wall clock and the monotonic clock
// advance together and a payload's time stamp can be worked out exactly.
constexpr std::int64_t wall_start_us = 1'798'000'000'000'000;  // some time in 2026

// The message type stands between group and edge node, and a device is appended last. A host's
// STATE topic has no group, as the host is not part of one.
TEST(SparkplugNames, TopicsOfTheNodeTheDevicesAndTheHost)
{
    EXPECT_EQ(sparkplug_node_topic("shop", "NBIRTH", "lathe3"), "spBv1.0/shop/NBIRTH/lathe3");
    EXPECT_EQ(sparkplug_node_topic("shop", "NCMD", "lathe3"), "spBv1.0/shop/NCMD/lathe3");
    EXPECT_EQ(sparkplug_device_topic("shop", "DDATA", "lathe3", "198-18-0-1"), "spBv1.0/shop/DDATA/lathe3/198-18-0-1");
    EXPECT_EQ(sparkplug_state_topic("scada"), "spBv1.0/STATE/scada");
}

TEST(SparkplugNames, IdsCheckedAndMadeSafe)
{
    struct Case {
        const char* text;
        bool valid;         // as given, for --sparkplug, --edge-node, --primary-host
        const char* safe;   // made safe (a title, a host name)
    };
    // clang-format off
    const Case cases[] = {
        {"lathe3", true, "lathe3"},
        {"mill-2.hall_b", true, "mill-2.hall_b"},
        {"", false, ""},
        {"a/b", false, "a-b"},
        {"a+b", false, "a-b"},
        {"a#b", false, "a-b"},
        {"two words", false, "two-words"},
        {"tab\there", false, "tab-here"},
        {"Dreh  maschine / 3", false, "Dreh-maschine-3"},
        {"Fräse", true, "Fr-se"},  // UTF-8 may be an id; made safe, it is ASCII
        {"///", false, ""},
        {"-", true, ""},
    };
    // clang-format on
    for (const Case& c : cases) {
        // The two answers are independent: "Fräse" and "-" are valid as given and are still
        // rewritten. Runs of replaced characters and hyphens shrink to one hyphen, and hyphens at
        // the ends go, so "///" and "-" both end up empty.
        EXPECT_EQ(sparkplug_id_problem(c.text).empty(), c.valid) << "for '" << c.text << "'";
        EXPECT_EQ(sparkplug_safe_id(c.text), c.safe) << "for '" << c.text << "'";
    }
    EXPECT_FALSE(sparkplug_id_problem(std::string(65, 'a')).empty());
    // An overlong text is cut to the limit when made safe, while the check for ids as given
    // refuses it.
    EXPECT_EQ(sparkplug_safe_id(std::string(100, 'a')).size(), sparkplug_id_most);
    EXPECT_EQ(sparkplug_device_id(machine), "198-18-0-1");
    // An empty title counts as no title, and the address is written with hyphens instead of dots.
    EXPECT_EQ(sparkplug_device_id(0xffffffffu, ""), "255-255-255-255");
    EXPECT_EQ(sparkplug_device_id(machine, "Lathe 3"), "Lathe-3");
    // "//" is not empty as given but is once made safe. Without the fallback to the address the
    // topic would end in an empty level.
    EXPECT_EQ(sparkplug_device_id(machine, "//"), "198-18-0-1");
}

TEST(SparkplugSeq, ZeroTo255ThenZeroAgain)
{
    SparkplugSeq seq;
    // 256 takes use up 0 to 255, so the two after the loop show the wrap to 0 and that counting
    // goes on from there.
    for (int i = 0; i < 256; ++i)
        EXPECT_EQ(seq.take(), static_cast<std::uint64_t>(i));
    EXPECT_EQ(seq.take(), 0u);
    EXPECT_EQ(seq.take(), 1u);
    // Without the reset the next number would be 2. A node's birth relies on this to start at 0.
    seq.reset();
    EXPECT_EQ(seq.take(), 0u);
}

TEST(SparkplugPace, LateOrEarlyWakeupsKeepTheGridAPauseStartsItAgain)
{
    // At this rate a slot may be taken up to 20 ms early: 79 is 21 ms before slot 100 and is
    // refused, 730 is exactly 20 ms before 750 and passes.
    PacedLimiter limiter(10);  // every 100 ms
    struct Step {
        std::uint64_t at_ms;
        bool ready;
    };
    // clang-format off
    const Step steps[] = {
        {0, true},      // the first at once; the next slot 100
        {79, false},
        {119, true},    // 19 ms late; the next slot 200, not 219
        {181, true},    // 19 ms early, taken with something else; the next 300
        {310, true},    // the next 400
        {379, false},
        {650, true},    // a pause: the grid starts again, the next 750
        {729, false},
        {730, true},
    };
    // clang-format on
    for (const Step& s : steps) {
        EXPECT_EQ(limiter.ready(s.at_ms * 1000), s.ready) << "at " << s.at_ms << " ms";
        // Asking does not use the slot up; noting the event is what moves the grid on. That is why
        // ready() can be asked twice for the same instant.
        if (limiter.ready(s.at_ms * 1000)) limiter.note_event(s.at_ms * 1000);
    }
    // Woken late every time, by up to 99 ms: still 10 a second.
    PacedLimiter late(10);
    int events = 0;
    for (std::uint64_t us = 0; us < 10'000'000; us += 1000) {
        // The wake times also jump back: 6 ms becomes 6 + 78 = 84 ms, and the next round, 7 ms,
        // stays 7. The limiter is thus also asked about instants before the last event it noted.
        const std::uint64_t wake = us + (us / 1000 % 7) * 13'000;  // 0 to 78 ms late
        if (late.ready(wake)) {
            late.note_event(wake);
            ++events;
        }
    }
    // The last wakes fall just past 10 s, so slots 0, 100 and so on up to 10 000 ms are within
    // reach, 101 in all. The bounds leave a little room on both sides for where the grid starts
    // and ends.
    EXPECT_GE(events, 99);
    EXPECT_LE(events, 102);
}

TEST(SparkplugHostState, TheJsonFormAndTheOlderWords)
{
    struct Case {
        const char* payload;
        bool ok;
        bool online;
        std::uint64_t timestamp;
    };
    // clang-format off
    const Case cases[] = {
        {R"({"online":true,"timestamp":1798000000123})", true, true, 1798000000123},
        {R"({ "timestamp" : 5, "online" : false })", true, false, 5},
        {R"({"online":true})", true, true, 0},
        {"ONLINE", true, true, 0},
        {"OFFLINE", true, false, 0},
        {R"({"online":"yes","timestamp":1})", false, false, 0},
        {R"({"timestamp":1})", false, false, 0},
        {R"({"online":true,"timestamp":-1})", false, false, 0},
        {"online", false, false, 0},
        {"", false, false, 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        // Both outputs start out wrong, so a parser that reports success without writing them is
        // caught. The 99 also shows that a payload without a timestamp sets the stamp to 0 and
        // does not leave it alone.
        bool online = !c.online;
        std::uint64_t stamp = 99;
        EXPECT_EQ(read_host_state(c.payload, online, stamp), c.ok) << c.payload;
        // After a refusal the outputs are not looked at, so nothing here fixes what they hold
        // then.
        if (c.ok) {
            EXPECT_EQ(online, c.online) << c.payload;
            EXPECT_EQ(stamp, c.timestamp) << c.payload;
        }
    }
    bool online = false;
    std::uint64_t stamp = 0;
    // White space before an object is legal JSON, so it is the length of the payload that gets it
    // refused.
    EXPECT_FALSE(read_host_state(std::string(2000, ' ') + R"({"online":true})", online, stamp));
}

// One message the node sent, decoded.
struct Sent {
    std::string topic;
    SpPayload payload;
};

std::vector<Sent> decoded(const std::vector<SpOutgoing>& out)
{
    std::vector<Sent> sent;
    for (const SpOutgoing& m : out) {
        Sent s{m.topic, {}};
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. A message that fails to decode is still appended, which keeps counts
        // and indices in step with what was sent.
        EXPECT_TRUE(sp_decode(m.payload, s.payload)) << m.topic;
        sent.push_back(s);
    }
    return sent;
}

SenderView sender(std::uint32_t address, float x, std::uint64_t now_us, Liveness liveness = Liveness::live)
{
    SenderView s;
    s.address = address;
    s.liveness = liveness;
    // Only X comes from the caller. The other axes stay the same between calls, so a change of x
    // alone must give a message with a single metric.
    s.position.position[0] = x;
    s.position.position[1] = -0.5f;
    s.position.position[2] = 0.0f;
    s.position.position[3] = 12.75f;
    s.last_us = now_us - 1000;  // it came a millisecond ago
    // Long enough ago that the node's one second of waiting is over at the first update. Tests of
    // that wait set their own value.
    s.live_since_us = 1;
    // Rate and datagram count are constant too; if they varied, they could add messages or metrics
    // that the tests do not expect.
    s.rate = 50;
    s.datagrams = 100;
    return s;
}

class Node : public ::testing::Test {
protected:
    SparkplugSettings settings()
    {
        SparkplugSettings s;
        s.group = "shop";
        s.edge_node = "lathe3";
        s.version = "0.2.0";
        // One message per 100 ms and device. The steps of 50, 100 and 200 ms in the tests are
        // chosen around this, so changing it changes their results.
        s.rate = 10;
        return s;
    }
    // settings() runs while the fixture is still being built, before now_us below has its value,
    // so it must not read members declared after this one.
    SparkplugNode node{settings()};
    // Two seconds and not 0: sender() subtracts a millisecond from it, and a sender live since 1
    // µs must already be past its first second.
    std::uint64_t now_us = 2'000'000;

    std::vector<Sent> update(const std::vector<SenderView>& senders, std::uint64_t outside = 0)
    {
        std::vector<SpOutgoing> out;
        node.update(senders.data(), static_cast<int>(senders.size()), static_cast<int>(senders.size()), outside,
                    now_us, wall_start_us + static_cast<std::int64_t>(now_us), out);
        // Checked in the helper, so that each test that goes through it covers the QoS of births,
        // data and deaths alike.
        for (const SpOutgoing& m : out)
            EXPECT_EQ(m.qos, 0) << m.topic;
        return decoded(out);
    }

    // Connected, with the node and the machine born.
    void born()
    {
        // The will has to come first, since MQTT hands it over as part of connecting, and the
        // birth that follows repeats its bdSeq.
        node.next_will();
        node.connected();
        const std::vector<Sent> sent = update({sender(machine, 1.0f, now_us)});
        // A failed ASSERT only leaves born(), not the test that called it, so callers wrap it in
        // ASSERT_NO_FATAL_FAILURE. On success sequence numbers 0 and 1 are used, and the next
        // message carries 2.
        ASSERT_EQ(sent.size(), 2u);
        ASSERT_EQ(sent[0].topic, "spBv1.0/shop/NBIRTH/lathe3");
        ASSERT_EQ(sent[1].topic, "spBv1.0/shop/DBIRTH/lathe3/198-18-0-1");
    }
};

TEST_F(Node, WillsCountTheBirthDeathSequenceAndTheBirthCarriesIt)
{
    // Three wills with no connection between them stand for connection attempts that came to
    // nothing; each still uses up a number.
    for (std::uint64_t expected : {0u, 1u, 2u}) {
        SpPayload will;
        ASSERT_TRUE(sp_decode(node.next_will(), will));
        ASSERT_EQ(will.metrics.size(), 1u);
        EXPECT_EQ(will.metrics[0].name, "bdSeq");
        EXPECT_EQ(will.metrics[0].integer, expected);
        // The will is published by the broker at a moment the node cannot know, so it has no place
        // in the node's sequence.
        EXPECT_FALSE(will.has_seq);
    }
    node.connected();
    const std::vector<Sent> sent = update({});
    ASSERT_EQ(sent.size(), 1u);
    const SpPayload& birth = sent[0].payload;
    EXPECT_EQ(birth.seq, 0u);
    std::map<std::string, SpMetric> metrics;
    for (const SpMetric& m : birth.metrics) {
        // Later data names a metric by alias alone, so the birth must give name, alias and type
        // together or a host could not resolve it.
        EXPECT_TRUE(m.has_alias && m.has_type) << m.name;
        metrics[m.name] = m;
    }
    // The number of the latest will, not of the first. It lets a host tell whether a death belongs
    // to this birth or to an earlier connection.
    EXPECT_EQ(metrics["bdSeq"].integer, 2u);
    EXPECT_EQ(metrics["bdSeq"].type, SpType::int64);
    EXPECT_EQ(metrics["Node Control/Rebirth"].type, SpType::boolean);
    EXPECT_FALSE(metrics["Node Control/Rebirth"].flag);
    EXPECT_EQ(metrics["Properties/Version"].text, "0.2.0");
    EXPECT_EQ(metrics["Senders heard"].type, SpType::uint32);
    EXPECT_EQ(metrics["Datagrams outside subnet"].type, SpType::uint64);
    // 510 wills go by unread and the one after them is the 511th: 2 + 511 = 513, which modulo 256
    // is 1.
    for (int i = 0; i < 255 * 2; ++i) node.next_will();
    SpPayload wrapped;
    ASSERT_TRUE(sp_decode(node.next_will(), wrapped));
    EXPECT_EQ(wrapped.metrics[0].integer, (2u + 511u) % 256u);
}

TEST_F(Node, NothingUntilASenderHasBeenLiveForASecond)
{
    node.next_will();
    node.connected();
    SenderView fresh = sender(machine, 1.0f, now_us);
    // Live for 0.5 s at the first update and, 600 ms later, for 1.1 s at the second, so the limit
    // of one second lies between the two.
    fresh.live_since_us = now_us - 500'000;
    std::vector<Sent> sent = update({fresh});
    ASSERT_EQ(sent.size(), 1u);  // the node's birth alone
    now_us += 600'000;
    fresh.last_us = now_us;
    sent = update({fresh});
    // The count of senders heard was already 1 in the node's birth and has not changed, so no
    // NDATA comes along.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DBIRTH/lathe3/198-18-0-1");
    EXPECT_EQ(sent[0].payload.seq, 1u);
}

TEST_F(Node, DataByAliasOnlyWhatChangedAtMostRateASecond)
{
    ASSERT_NO_FATAL_FAILURE(born());
    // Unchanged: nothing.
    now_us += 200'000;
    // The datagram is newer but the values are equal; a fresh arrival by itself is no change.
    EXPECT_TRUE(update({sender(machine, 1.0f, now_us)}).empty());
    // X moves: one DDATA with X alone, by alias, timed by the datagram's arrival.
    now_us += 200'000;
    std::vector<Sent> sent = update({sender(machine, 2.5f, now_us)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DDATA/lathe3/198-18-0-1");
    // The births took 0 and 1. The update that sent nothing used no number, which matters because
    // a host reads a gap as a lost message.
    EXPECT_EQ(sent[0].payload.seq, 2u);
    ASSERT_EQ(sent[0].payload.metrics.size(), 1u);
    const SpMetric& x = sent[0].payload.metrics[0];
    EXPECT_TRUE(x.name.empty());
    // 0 is the place of the first device. The alias depends on place and metric, so it can be
    // computed here without looking it up in the birth.
    EXPECT_EQ(x.alias, sparkplug_device_alias(0, dev_x));
    EXPECT_EQ(x.real, 2.5f);
    // now_us is 2 400 000 here and the datagram came 1000 µs earlier, so the stamp is 1 798 000
    // 002 399 ms.
    EXPECT_EQ(x.timestamp_ms, static_cast<std::uint64_t>(wall_start_us + now_us - 1000) / 1000);
    // Within 100 ms of it: held back, then sent with the newest.
    now_us += 50'000;
    EXPECT_TRUE(update({sender(machine, 3.0f, now_us)}).empty());
    // The last DDATA went out at 2.4 s and it is now 2.45 s, so the held change is due at 2.5 s.
    // The 3.0 is dropped in favour of the 3.5 that arrives by then.
    EXPECT_EQ(node.next_due_us(), now_us + 50'000);
    now_us += 50'000;
    sent = update({sender(machine, 3.5f, now_us)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].payload.metrics[0].real, 3.5f);
    // A NaN where there was a number is a change; the same NaN again is none.
    now_us += 100'000;
    SenderView nan = sender(machine, std::nanf(""), now_us);
    ASSERT_EQ(update({nan}).size(), 1u);
    // A full interval passes, so the silence that follows comes from the comparison and not from
    // the rate limit. NaN is unequal even to itself, so a plain != would send it again each time.
    now_us += 100'000;
    nan.last_us = now_us - 1000;
    EXPECT_TRUE(update({nan}).empty());
}

TEST_F(Node, DeathWhenStaleBirthWhenBackAndGivenUpWhenForgotten)
{
    ASSERT_NO_FATAL_FAILURE(born());
    now_us += 600'000;
    std::vector<Sent> sent = update({sender(machine, 1.0f, now_us, Liveness::stale)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DDEATH/lathe3/198-18-0-1");
    now_us += 100'000;
    // The death is sent on the change to stale, not for as long as the sender stays stale.
    EXPECT_TRUE(update({sender(machine, 1.0f, now_us, Liveness::stale)}).empty());
    now_us += 100'000;
    sent = update({sender(machine, 4.0f, now_us)});
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DBIRTH/lathe3/198-18-0-1");
    // A device's birth lists its metrics in the order of the dev_ constants, so they can serve as
    // indices. This does not hold for DDATA, which carries only what changed.
    EXPECT_EQ(sent[0].payload.metrics[dev_x].real, 4.0f);
    // The feed forgets it: dead, its place free.
    now_us += 100'000;
    // An empty list is how a forgotten sender looks to the node. Unlike a stale one it also lowers
    // the count of senders heard, which brings the NDATA.
    sent = update({});
    ASSERT_EQ(sent.size(), 2u);  // the death and the node's count of senders heard
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DDEATH/lathe3/198-18-0-1");
    EXPECT_EQ(sent[1].topic, "spBv1.0/shop/NDATA/lathe3");
    std::uint32_t devices[4];
    EXPECT_EQ(node.devices(devices, 4), 0);
}

TEST_F(Node, RebirthOnCommandAndBadCommandsCountedChangingNothing)
{
    ASSERT_NO_FATAL_FAILURE(born());
    const std::string ncmd = "spBv1.0/shop/NCMD/lathe3";
    SpPayload command;
    SpMetric rebirth;
    rebirth.name = "Node Control/Rebirth";
    rebirth.has_type = true;
    rebirth.type = SpType::boolean;
    rebirth.flag = true;
    command.metrics.push_back(rebirth);
    SpPayload wrong_type = command;
    wrong_type.metrics[0].type = SpType::string;
    SpPayload other = command;
    other.metrics[0].name = "Node Control/Reboot";
    // In this order: bytes that do not decode, one byte over the size limit, a rebirth flag of the
    // wrong type, and a name the node does not know.
    const std::string bad[] = {"\xff\xff\xff", std::string(sp_command_most_bytes + 1, '\0'), sp_encode(wrong_type),
                               sp_encode(other)};
    for (const std::string& payload : bad)
        node.message(ncmd, payload);
    // The fifth one counted: the payload is a proper rebirth command, but it comes on a device's
    // command topic.
    node.message("spBv1.0/shop/DCMD/lathe3/x", sp_encode(command));
    EXPECT_EQ(node.bad_messages(), 5u);
    // Past the rate limit, so the empty result really shows that none of the five caused a birth.
    now_us += 100'000;
    EXPECT_TRUE(update({sender(machine, 1.0f, now_us)}).empty());

    // The command is only counted and remembered here; the births go out with the next update, the
    // sequence starting at 0 again.
    node.message(ncmd, sp_encode(command));
    EXPECT_EQ(node.rebirths(), 1u);
    now_us += 100'000;
    const std::vector<Sent> sent = update({sender(machine, 1.0f, now_us)});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/NBIRTH/lathe3");
    EXPECT_EQ(sent[0].payload.seq, 0u);
    EXPECT_EQ(sent[1].topic, "spBv1.0/shop/DBIRTH/lathe3/198-18-0-1");
    EXPECT_EQ(sent[1].payload.seq, 1u);
}

// The sender with a status datagram heard from it.
SenderView with_status(SenderView s, const char* title, bool millimetres, bool diameter)
{
    s.has_status = true;
    set_status_title(s.status, title);
    s.status.millimetres = millimetres;
    s.status.diameter = diameter;
    return s;
}

TEST_F(Node, AStatusBringsABirthUnderItsTitleWithItsUnitAndMode)
{
    ASSERT_NO_FATAL_FAILURE(born());
    // Its status comes: the device dies under its address, is born under its title.
    now_us += 100'000;
    // A device's name is part of its topic, so a new name means a new device to the host. The
    // death has to come first, or the old name would seem to live on.
    std::vector<Sent> sent = update({with_status(sender(machine, 1.0f, now_us), "Lathe 3", true, true)});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DDEATH/lathe3/198-18-0-1");
    EXPECT_EQ(sent[1].topic, "spBv1.0/shop/DBIRTH/lathe3/Lathe-3");
    using Properties = std::vector<std::pair<std::string, std::string>>;
    // Refers into sent, so it must not be used after sent is assigned again below.
    const std::vector<SpMetric>& m = sent[1].payload.metrics;
    EXPECT_EQ(m[dev_x].properties, (Properties{{"engUnit", "mm"}}));
    EXPECT_EQ(m[dev_y].properties, (Properties{{"engUnit", "mm"}, {"mode", "diameter"}}));
    EXPECT_EQ(m[dev_z].properties, (Properties{{"engUnit", "mm"}}));
    EXPECT_TRUE(m[dev_w].properties.empty());  // W's own unit is not told
    EXPECT_EQ(m[dev_rate].properties, (Properties{{"engUnit", "1/s"}}));
    // The same status again changes nothing.
    now_us += 100'000;
    EXPECT_TRUE(update({with_status(sender(machine, 1.0f, now_us), "Lathe 3", true, true)}).empty());
    // Inches: born again under the same title.
    now_us += 100'000;
    // Units are properties told in the birth, and data carries only values, so a changed unit
    // needs a death and a new birth even though X stays 1.0.
    sent = update({with_status(sender(machine, 1.0f, now_us), "Lathe 3", false, true)});
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].topic, "spBv1.0/shop/DBIRTH/lathe3/Lathe-3");
    EXPECT_EQ(sent[1].payload.metrics[dev_x].properties, (Properties{{"engUnit", "in"}}));
    // A second sender with the same title keeps its address.
    now_us += 100'000;
    // Both titles would give the topic level Lathe-3. The sender that already holds it keeps it,
    // and the newcomer is born directly under its address, with no death before.
    sent = update({with_status(sender(machine, 1.0f, now_us), "Lathe 3", false, true),
                   with_status(sender(second_machine, 2.0f, now_us), "Lathe 3", true, false)});
    ASSERT_EQ(sent.size(), 2u);  // its birth, and the node's count of senders heard
    EXPECT_EQ(sent[0].topic, "spBv1.0/shop/DBIRTH/lathe3/198-18-0-2");
}

TEST_F(Node, AliasesUniqueWithinTheNode)
{
    node.next_will();
    node.connected();
    const std::vector<Sent> sent = update({sender(machine, 1.0f, now_us), sender(second_machine, 2.0f, now_us)});
    ASSERT_EQ(sent.size(), 3u);
    std::map<std::uint64_t, std::string> seen;
    for (const Sent& s : sent)
        for (const SpMetric& m : s.payload.metrics) {
            EXPECT_TRUE(m.has_alias);
            // emplace leaves the first entry in place when the alias is taken, so the failure text
            // can name both metrics that share it.
            EXPECT_TRUE(seen.emplace(m.alias, s.topic + " " + m.name).second)
                << m.alias << " twice: " << seen[m.alias] << " and " << s.topic << " " << m.name;
        }
    // Guards the other direction: a metric missing from a birth would leave the aliases unique but
    // the total too small.
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(node_metric_count + 2 * device_metric_count));
}

TEST_F(Node, WithAPrimaryHostOnlyWhileItSaysOnline)
{
    SparkplugSettings s = settings();
    s.primary_host = "scada";
    // The fixture's own node has no primary host, so this test builds a second one and feeds it
    // directly, without the update() helper.
    SparkplugNode hosted(s);
    hosted.next_will();
    hosted.connected();
    const std::vector<std::string> topics = hosted.subscriptions();
    ASSERT_EQ(topics.size(), 2u);
    EXPECT_EQ(topics[1], "spBv1.0/STATE/scada");
    // Captures by reference, so each call sees the current now_us. It returns only the number of
    // messages; two are the births of node and device.
    auto run = [&] {
        std::vector<SpOutgoing> out;
        const SenderView one = sender(machine, 1.0f, now_us);
        hosted.update(&one, 1, 1, 0, now_us, wall_start_us, out);
        return out.size();
    };
    // Connected and with a live sender, yet silent, because the host has not been heard from.
    EXPECT_EQ(run(), 0u);
    hosted.message("spBv1.0/STATE/scada", R"({"online":true,"timestamp":10})");
    EXPECT_EQ(run(), 2u);
    hosted.message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":5})");  // older: passed over
    // 5 is older than the 10 already accepted. The message counts as bad and the node keeps
    // publishing, so an outdated STATE arriving late cannot silence it.
    EXPECT_EQ(hosted.bad_messages(), 1u);
    EXPECT_TRUE(hosted.publishing());
    hosted.message("spBv1.0/STATE/scada", R"({"online":false,"timestamp":20})");
    EXPECT_FALSE(hosted.publishing());
    now_us += 200'000;
    EXPECT_EQ(run(), 0u);
    hosted.message("spBv1.0/STATE/scada", R"({"online":true,"timestamp":30})");
    EXPECT_EQ(run(), 2u);  // born again
}

}  // namespace
