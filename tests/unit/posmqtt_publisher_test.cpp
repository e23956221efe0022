// SPDX-License-Identifier: MIT
// When posmqtt publishes what: statuses on change, positions only when they
// changed and at most `rate` a second per sender, the newest state again after
// a reconnection. The clock is the test's: every time is given.
#include "tools/posmqtt/publisher.h"

#include "tools/posmqtt/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The first octet goes into the top byte. The u suffix matters, because 198 << 24 does not fit a
// signed 32-bit int.
constexpr std::uint32_t lathe = 198u << 24 | 18u << 16 | 0u << 8 | 1u;  // 198.18.0.1
constexpr std::uint32_t mill = 198u << 24 | 18u << 16 | 0u << 8 | 3u;   // 198.18.0.3
// Microseconds since the Unix epoch. The fixture adds a monotonic time to it to get the wall time,
// so both clocks advance together in these tests.
constexpr std::int64_t wall_at_zero = 1798113600000000;                 // 2026-12-24T12:00:00Z at monotonic 0

TEST(PosmqttRateLimiter, KeepsEveryEventAnIntervalAfterTheOneBefore)
{
    struct Case {
        unsigned rate;
        std::uint64_t interval_us;
    };
    // The interval is a million microseconds divided by the rate, rounded up. For 3 a second,
    // 333'333 would put four events within 999'999 us; 333'334 puts the fourth at 1'000'002.
    const Case cases[] = {{1, 1'000'000}, {3, 333'334}, {10, 100'000}, {1000, 1'000}};
    for (const Case& c : cases) {
        RateLimiter limiter(c.rate);
        EXPECT_EQ(limiter.interval_us(), c.interval_us) << c.rate << " a second";
        EXPECT_TRUE(limiter.ready(5'000'000));
        // Before the first event there is nothing to wait for, which is reported as 0.
        EXPECT_EQ(limiter.ready_at_us(), 0u);
        limiter.note_event(5'000'000);
        // The end of the interval is inclusive: at rate 10, after an event at 5'000'000, 5'099'999
        // is too early and 5'100'000 is ready.
        EXPECT_FALSE(limiter.ready(5'000'000 + c.interval_us - 1));
        EXPECT_TRUE(limiter.ready(5'000'000 + c.interval_us));
        EXPECT_EQ(limiter.ready_at_us(), 5'000'000 + c.interval_us);
    }
}

TEST(PosmqttRateLimiter, AnyStretchOfSecondsHoldsAtMostRateTimesSecondsPlusOne)
{
    for (unsigned rate : {1u, 3u, 10u, 250u, 1000u}) {
        RateLimiter limiter(rate);
        std::vector<std::uint64_t> events;
        // An event wanted every 100 us (a sender flat out, always moving) for 10 s.
        for (std::uint64_t t = 0; t < 10'000'000; t += 100) {
            if (limiter.ready(t)) {
                limiter.note_event(t);
                events.push_back(t);
            }
        }
        const std::uint64_t window_us = 3'000'000;
        std::size_t most = 0;
        // Windows that start at an event are enough, since the fullest window can be slid forward
        // until it starts on one. Both ends count, hence the plus one: at rate 10, events at 0,
        // 100'000 and so on up to 3'000'000 make 31.
        for (std::size_t first = 0; first < events.size(); ++first) {
            std::size_t last = first;
            while (last < events.size() && events[last] - events[first] <= window_us)
                ++last;
            most = std::max(most, last - first);
        }
        EXPECT_LE(most, rate * 3 + 1) << rate << " a second";
        // The other side of the bound, so that a limiter refusing too much fails as well. A tenth
        // is allowed for waiting: at rate 3 the 100 us steps stretch 333'334 to 333'400, which
        // gives 30 events in 10 s where 27 are required.
        EXPECT_GE(events.size(), rate * 10 * 9 / 10) << rate << " a second, while always moving";
    }
}

SenderView sender(std::uint32_t address, Liveness liveness, PositionPacket position, std::uint64_t last_us)
{
    SenderView v;
    v.address = address;
    v.liveness = liveness;
    v.position = position;
    v.last_us = last_us;
    return v;
}

// Expected text in the form at() returns. The topic comes from the tool's own function, so these
// tests pin down when a message goes and not how its topic is spelled. "dro" has to match the
// prefix in the default settings.
std::string status(std::uint32_t address, const char* text)
{
    return sender_status_topic("dro", address) + " " + text;
}

// The payload is stamped with the datagram's arrival in wall time, so a position held back by the
// limiter still carries the older time.
std::string position(std::uint32_t address, PositionPacket p, std::uint64_t arrived_us)
{
    return position_topic("dro", address) + " " +
           position_payload(p, wall_at_zero + static_cast<std::int64_t>(arrived_us));
}

class Publishing : public ::testing::Test {
protected:
    // Tests change these before make(), which hands them to the publisher.
    PublisherSettings settings;
    // Null until make() or the first at(), so a test may call it directly only after one of them.
    std::unique_ptr<Publisher> publisher;

    // Overwrites settings.rate with its argument and leaves the other settings as the test put
    // them.
    void make(unsigned rate = 10)
    {
        settings.rate = rate;
        publisher = std::make_unique<Publisher>(settings);
    }

    // What one update publishes, "topic payload" each.
    std::vector<std::string> at(std::uint64_t now_us, std::vector<SenderView> views)
    {
        if (!publisher) make();
        std::vector<Outgoing> out;
        publisher->update(views.data(), static_cast<int>(views.size()), now_us,
                          wall_at_zero + static_cast<std::int64_t>(now_us), out);
        std::vector<std::string> texts;
        for (const Outgoing& m : out)
            if (with_meaning || !m.topic.ends_with("/sender_status")) texts.push_back(m.topic + " " + m.payload);
        return texts;
    }
    // Whether at() lists the sender_status topic too (its own tests below).
    bool with_meaning = false;
};

using Messages = std::vector<std::string>;

// All zeros, but still news the first time: a live sender at home is expected to have its position
// published. The other three differ from each other in the first axis alone, so a change of one
// axis has to be enough.
const PositionPacket home{{0.0f, 0.0f, 0.0f, 0.0f}};
const PositionPacket first{{1.2345f, -0.5f, 0.0f, 12.75f}};
const PositionPacket second{{1.25f, -0.5f, 0.0f, 12.75f}};
const PositionPacket third{{1.5f, -0.5f, 0.0f, 12.75f}};

TEST_F(Publishing, AFirstDatagramBringsLiveAndItsPositionWithItsArrival)
{
    EXPECT_EQ(at(1'000'000, {sender(lathe, Liveness::live, first, 999'000)}),
              (Messages{status(lathe, "live"), position(lathe, first, 999'000)}));
}

TEST_F(Publishing, NothingWhileWaitingAndNothingForAStillMachine)
{
    EXPECT_EQ(at(1'000, {sender(lathe, Liveness::waiting, home, 0)}), Messages{});
    at(1'000'000, {sender(lathe, Liveness::live, first, 1'000'000)});
    for (std::uint64_t t = 1'100'000; t < 5'000'000; t += 50'000)
        EXPECT_EQ(at(t, {sender(lathe, Liveness::live, first, t)}), Messages{}) << "at " << t;
    EXPECT_EQ(publisher->next_due_us(), 0u);
}

TEST_F(Publishing, AChangeWithinTheIntervalWaitsForItAndThenTheNewestGoes)
{
    make(10);
    at(1'000'000, {sender(lathe, Liveness::live, first, 1'000'000)});
    EXPECT_EQ(at(1'030'000, {sender(lathe, Liveness::live, second, 1'030'000)}), Messages{});
    EXPECT_EQ(publisher->next_due_us(), 1'100'000u);
    EXPECT_EQ(at(1'060'000, {sender(lathe, Liveness::live, third, 1'060'000)}), Messages{});
    EXPECT_EQ(at(1'099'999, {sender(lathe, Liveness::live, third, 1'060'000)}), Messages{});
    EXPECT_EQ(at(1'100'000, {sender(lathe, Liveness::live, third, 1'060'000)}),
              Messages{position(lathe, third, 1'060'000)});
    EXPECT_EQ(publisher->next_due_us(), 0u);
}

TEST_F(Publishing, StaleOnceAndLiveAgainWithoutRepeatingAnUnchangedPosition)
{
    at(1'000'000, {sender(lathe, Liveness::live, first, 1'000'000)});
    EXPECT_EQ(at(1'500'000, {sender(lathe, Liveness::stale, first, 1'000'000)}),
              Messages{status(lathe, "stale")});
    EXPECT_EQ(at(1'700'000, {sender(lathe, Liveness::stale, first, 1'000'000)}), Messages{});
    EXPECT_EQ(at(2'000'000, {sender(lathe, Liveness::live, first, 2'000'000)}),
              Messages{status(lathe, "live")});
    EXPECT_EQ(at(2'100'000, {sender(lathe, Liveness::live, second, 2'100'000)}),
              Messages{position(lathe, second, 2'100'000)});
}

TEST_F(Publishing, ASenderTheFeedForgotIsStale)
{
    at(1'000'000,
       {sender(lathe, Liveness::live, first, 1'000'000), sender(mill, Liveness::live, home, 1'000'000)});
    EXPECT_EQ(at(1'200'000, {sender(lathe, Liveness::live, first, 1'200'000)}),
              Messages{status(mill, "stale")});
    EXPECT_EQ(at(1'300'000, {sender(lathe, Liveness::live, first, 1'300'000)}), Messages{});
}

TEST_F(Publishing, EverySenderOnItsOwnTopicsWithItsOwnRate)
{
    EXPECT_EQ(at(1'000'000,
                 {sender(lathe, Liveness::live, first, 1'000'000), sender(mill, Liveness::live, home, 990'000)}),
              (Messages{status(lathe, "live"), status(mill, "live"), position(lathe, first, 1'000'000),
                        position(mill, home, 990'000)}));
    EXPECT_EQ(at(1'050'000, {sender(lathe, Liveness::live, second, 1'050'000),
                             sender(mill, Liveness::live, home, 1'050'000)}),
              Messages{});
    EXPECT_EQ(at(1'100'000, {sender(lathe, Liveness::live, second, 1'100'000),
                             sender(mill, Liveness::live, first, 1'100'000)}),
              (Messages{position(lathe, second, 1'100'000), position(mill, first, 1'100'000)}));
}

TEST_F(Publishing, OnlyTheSenderAskedFor)
{
    settings.only_one = true;
    settings.only = mill;
    make();
    EXPECT_EQ(at(1'000'000, {sender(lathe, Liveness::live, first, 1'000'000),
                             sender(mill, Liveness::live, home, 1'000'000)}),
              (Messages{status(mill, "live"), position(mill, home, 1'000'000)}));
}

TEST_F(Publishing, AfterAReconnectionTheNewestStateOfEverySenderGoesAgain)
{
    at(1'000'000,
       {sender(lathe, Liveness::live, first, 1'000'000), sender(mill, Liveness::live, home, 1'000'000)});
    at(1'500'000,
       {sender(lathe, Liveness::live, first, 1'500'000), sender(mill, Liveness::stale, home, 1'000'000)});
    // Meanwhile the lathe moved twice; only its newest position goes out.
    publisher->resend_all();
    EXPECT_EQ(at(4'000'000, {sender(lathe, Liveness::live, third, 3'999'000),
                             sender(mill, Liveness::stale, home, 1'000'000)}),
              (Messages{status(lathe, "live"), status(mill, "stale"), position(lathe, third, 3'999'000),
                        position(mill, home, 1'000'000)}));
    EXPECT_EQ(at(4'100'000, {sender(lathe, Liveness::live, third, 4'100'000),
                             sender(mill, Liveness::stale, home, 1'000'000)}),
              Messages{});
}

TEST_F(Publishing, AForgottenSenderIsRememberedForTheNextBroker)
{
    at(1'000'000,
       {sender(lathe, Liveness::live, first, 1'000'000), sender(mill, Liveness::live, second, 1'000'000)});
    at(1'500'000,
       {sender(lathe, Liveness::live, first, 1'500'000), sender(mill, Liveness::stale, second, 1'000'000)});
    at(3'000'000, {sender(lathe, Liveness::live, first, 3'000'000)});  // the feed forgot the mill
    publisher->resend_all();
    EXPECT_EQ(at(9'000'000, {sender(lathe, Liveness::live, first, 9'000'000)}),
              (Messages{status(lathe, "live"), status(mill, "stale"), position(lathe, first, 9'000'000),
                        position(mill, second, 1'000'000)}));
}

SenderView live_since(std::uint32_t address, std::uint64_t since_us, std::uint64_t last_us,
                      PositionPacket p = first)
{
    SenderView v = sender(address, Liveness::live, p, last_us);
    v.live_since_us = since_us;
    return v;
}

// A burst of datagrams is not a machine: nothing goes to the broker before a
// sender has been live for a second.
TEST_F(Publishing, ASenderIsPublishedOnlyOnceLiveForASecond)
{
    EXPECT_EQ(at(5'000'000, {live_since(lathe, 5'000'000, 5'000'000)}), Messages{});
    EXPECT_EQ(at(5'999'999, {live_since(lathe, 5'000'000, 5'999'999)}), Messages{});
    EXPECT_EQ(at(6'000'000, {live_since(lathe, 5'000'000, 6'000'000)}),
              (Messages{status(lathe, "live"), position(lathe, first, 6'000'000)}));
    // A burst that went stale before its second: never published.
    EXPECT_EQ(at(7'000'000, {live_since(lathe, 5'000'000, 7'000'000), sender(mill, Liveness::stale, first, 6'500'000)}),
              Messages{});
    // Once published, a new run needs no second second.
    at(7'500'000, {sender(lathe, Liveness::stale, first, 6'000'000)});
    EXPECT_EQ(at(8'000'000, {live_since(lathe, 8'000'000, 8'000'000, second)}),
              (Messages{status(lathe, "live"), position(lathe, second, 8'000'000)}));
}

// A cleared topic appears as the topic with a trailing space, because its payload is empty. In
// MQTT an empty retained message makes the broker drop the one it holds.
TEST_F(Publishing, AtMostMaxSendersAndAForgottenOneClearedForANewOne)
{
    settings.max_senders = 2;
    make();
    constexpr std::uint32_t drill = mill + 1;
    // All are live since 0, so the one-second rule is met and the limit of two alone decides.
    at(2'000'000, {live_since(lathe, 0, 2'000'000), live_since(mill, 0, 2'000'000)});
    // A third while both are heard: not published.
    EXPECT_EQ(at(3'000'000, {live_since(lathe, 0, 3'000'000), live_since(mill, 0, 3'000'000),
                             live_since(drill, 0, 3'000'000)}),
              Messages{});
    // The feed forgot the mill: the drill takes its place; the mill's
    // retained topics are cleared.
    EXPECT_EQ(at(4'000'000, {live_since(lathe, 0, 4'000'000), live_since(drill, 0, 4'000'000)}),
              (Messages{position_topic("dro", mill) + " ", sender_status_topic("dro", mill) + " ",
                        status(drill, "live"), position(drill, first, 4'000'000)}));
}

TEST_F(Publishing, OnlyTheSendersListed)
{
    settings.only_these = {mill, lathe + 7};
    make();
    EXPECT_EQ(at(2'000'000, {live_since(lathe, 0, 2'000'000), live_since(mill, 0, 2'000'000, home)}),
              (Messages{status(mill, "live"), position(mill, home, 2'000'000)}));
}

// A newcomer needs a place while every place is held: one listed after it in
// the same update is heard, not forgotten.
TEST_F(Publishing, ASenderListedAfterANewcomerKeepsItsPlace)
{
    settings.max_senders = 1;
    make();
    at(2'000'000, {live_since(lathe, 0, 2'000'000)});
    EXPECT_EQ(at(3'000'000, {live_since(mill, 0, 3'000'000), live_since(lathe, 0, 3'000'000, second)}),
              Messages{position(lathe, second, 3'000'000)});
}

const std::string senders_topic = "dro/bridge/b/senders";

std::string list_of(const std::vector<std::uint32_t>& senders)
{
    return senders_topic + " " + senders_payload(senders.data(), static_cast<int>(senders.size()));
}

std::string cleared(std::uint32_t address, const char* leaf)
{
    const std::string l = leaf;
    return (l == "position" ? position_topic("dro", address)
            : l == "status" ? sender_status_topic("dro", address)
                            : sender_meaning_topic("dro", address)) +
           " ";
}

TEST_F(Publishing, TheListOfSendersGoesBeforeTheTopicsOfOneTakenInAndAfterOneCleared)
{
    settings.max_senders = 1;
    settings.senders_topic = senders_topic;
    make();
    EXPECT_EQ(at(500'000, {}), Messages{list_of({})});
    EXPECT_EQ(at(2'000'000, {live_since(mill, 0, 2'000'000)}),
              (Messages{list_of({mill}), status(mill, "live"), position(mill, first, 2'000'000)}));
    EXPECT_EQ(at(2'500'000, {live_since(mill, 0, 2'500'000)}), Messages{});
    EXPECT_EQ(at(4'000'000, {live_since(lathe, 0, 4'000'000)}),
              (Messages{cleared(mill, "position"), cleared(mill, "status"), list_of({lathe}),
                        status(lathe, "live"), position(lathe, first, 4'000'000)}));
    publisher->resend_all();
    EXPECT_EQ(at(4'500'000, {live_since(lathe, 0, 4'000'000)}),
              (Messages{list_of({lathe}), status(lathe, "live"), position(lathe, first, 4'000'000)}));
}

// What the runs before left (their list of senders) is kept while it is
// wanted and fits, as senders the feed has forgotten; the rest is cleared.
TEST_F(Publishing, WhatEarlierRunsLeftIsKeptAsForgottenOrCleared)
{
    constexpr std::uint32_t drill = mill + 1;
    struct Case {
        const char* name;
        int max_senders;
        std::vector<std::uint32_t> only_these;
        std::vector<std::uint32_t> left;
        Messages adopted;  // what adopt() publishes
        std::vector<SenderView> heard;
        Messages then;  // what the first update at 2 s publishes
    };
    const Case cases[] = {
        {"left within max: kept, told stale", 3, {}, {lathe, mill}, {}, {},
         {list_of({lathe, mill}), status(lathe, "stale"), status(mill, "stale")}},
        {"named twice: once", 3, {}, {mill, mill}, {}, {}, {list_of({mill}), status(mill, "stale")}},
        {"more left than max: the rest cleared", 1, {}, {lathe, mill, drill},
         {cleared(mill, "position"), cleared(mill, "status"), cleared(mill, "sender_status"),
          cleared(drill, "position"), cleared(drill, "status"), cleared(drill, "sender_status")},
         {}, {list_of({lathe}), status(lathe, "stale")}},
        {"one not wanted now: cleared", 3, {mill}, {lathe, mill},
         {cleared(lathe, "position"), cleared(lathe, "status"), cleared(lathe, "sender_status")},
         {}, {list_of({mill}), status(mill, "stale")}},
        {"one left and heard again: published at once", 3, {}, {lathe}, {},
         {live_since(lathe, 1'900'000, 2'000'000)},
         {list_of({lathe}), status(lathe, "live"), position(lathe, first, 2'000'000)}},
        {"a newcomer takes a left one's place, cleared", 1, {}, {lathe}, {}, {live_since(mill, 0, 2'000'000)},
         {cleared(lathe, "position"), cleared(lathe, "status"), list_of({mill}), status(mill, "live"),
          position(mill, first, 2'000'000)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings = {};
        settings.max_senders = c.max_senders;
        settings.only_these = c.only_these;
        settings.senders_topic = senders_topic;
        make();
        std::vector<Outgoing> out;
        publisher->adopt(c.left.data(), static_cast<int>(c.left.size()), out);
        Messages adopted;
        for (const Outgoing& m : out)
            adopted.push_back(m.topic + " " + m.payload);
        EXPECT_EQ(adopted, c.adopted);
        EXPECT_EQ(at(2'000'000, c.heard), c.then);
    }
}

}  // namespace

namespace {

SenderStatus meaning(bool millimetres, std::uint32_t sequence)
{
    SenderStatus st;
    st.run = 0xabc;
    st.sequence = sequence;
    st.millimetres = millimetres;
    st.counts_per_inch[0] = st.counts_per_inch[1] = st.counts_per_inch[2] = 1000;
    st.w_counts_per_unit = 20.5254f;
    return st;
}

// The sender's own status: "unknown" until one is heard, then its text,
// again only when its meaning changes (not for its sequence alone); the
// position says its unit and mode.
TEST_F(Publishing, TheSendersStatusOnItsOwnTopicAndTheUnitInThePosition)
{
    with_meaning = true;
    const std::string meaning_topic = sender_meaning_topic("dro", lathe) + " ";
    EXPECT_EQ(at(1'000'000, {sender(lathe, Liveness::live, first, 999'000)}),
              (Messages{meaning_topic + "unknown", status(lathe, "live"), position(lathe, first, 999'000)}));
    SenderView v = sender(lathe, Liveness::live, second, 1'999'000);
    v.has_status = true;
    v.status = meaning(true, 5);
    const Messages with_status = at(2'000'000, {v});
    ASSERT_EQ(with_status.size(), 2u);
    EXPECT_EQ(with_status[0], meaning_topic + sender_meaning_payload(&v.status));
    EXPECT_NE(with_status[1].find(R"("w": 12.75, "unit": "mm", "mode": "radius", "time": )"), std::string::npos)
        << with_status[1];
    v.status.sequence = 6;
    v.last_us = 2'999'000;
    EXPECT_EQ(at(3'000'000, {v}), Messages{}) << "the sequence alone is no change";
    v.status = meaning(false, 7);
    v.status.diameter = true;
    // A new unit or mode publishes the position again, with it.
    const Messages changed = at(4'000'000, {v});
    ASSERT_EQ(changed.size(), 2u);
    EXPECT_EQ(changed[0], meaning_topic + sender_meaning_payload(&v.status));
    EXPECT_NE(changed[1].find(R"("unit": "in", "mode": "diameter")"), std::string::npos) << changed[1];
}

}  // namespace
