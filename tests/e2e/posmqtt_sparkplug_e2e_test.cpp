// SPDX-License-Identifier: MIT
// posmqtt as a Sparkplug B edge node, end to end: the built program in the
// logging namespace of a test network, Debian's mosquitto beside it, senders
// in the machine namespace, a libmosquitto watcher recording what the broker
// delivers, and every payload read with Eclipse Tahu's decoder
// (sparkplug-payload, locked in tests/sparkplug, run under node in the
// namespace): none of our code reads what posmqtt wrote.
#include "tests/e2e/harness.h"
#include "tests/e2e/posmqtt_broker.h"
#include "tests/e2e/possend_start.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::BrokerMessage;
using e2e::ExitStatus;
using Clock = std::chrono::steady_clock;

constexpr const char* bridge_id = "bridge-test";
// The group here must match the value given to --sparkplug in start(), and the "lathe3" in the
// topics below the value given to --edge-node, or the waits find nothing.
const std::string node_prefix = "spBv1.0/shop/";

// Gives the device level of a topic for a sender known only by its address: a.b.c.d becomes
// a-b-c-d.
std::string dashed(std::string ip)
{
    for (char& c : ip)
        if (c == '.') c = '-';
    return ip;
}

// Undoes the escaping in the decoder's answers, so a value may hold spaces, bars or equals signs:
// "a%20b" gives "a b". A percent sign with fewer than two characters after it is copied as it
// stands; the two after it must be hex digits, since std::stoi throws on others.
std::string percent_decoded(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Splits at white space first and decodes each value afterwards, so an escaped space cannot break
// a value in two. Words without an equals sign are dropped, which is how the leading "ok" of an
// answer disappears.
std::map<std::string, std::string> fields(const std::string& part)
{
    std::map<std::string, std::string> f;
    std::istringstream in(part);
    std::string word;
    while (in >> word) {
        const std::size_t eq = word.find('=');
        if (eq != std::string::npos) f[word.substr(0, eq)] = percent_decoded(word.substr(eq + 1));
    }
    return f;
}

// One payload as Tahu's decoder reads it.
struct Decoded {
    bool ok = false;
    std::string error;
    std::map<std::string, std::string> head;                  // seq, timestamp, metrics
    std::vector<std::map<std::string, std::string>> metrics;  // name, alias, type, value, timestamp, engUnit...
    // The pointer goes into this object's own metrics and is valid only while the Decoded lives.
    // DDATA metrics carry no name, so they are looked up by alias instead.
    const std::map<std::string, std::string>* metric(const std::string& name) const
    {
        for (const auto& m : metrics)
            if (m.count("name") && m.at("name") == name) return &m;
        return nullptr;
    }
};

std::ostream& operator<<(std::ostream& out, const Decoded& d)
{
    if (!d.ok) return out << "bad: " << d.error;
    for (const auto& [k, v] : d.head)
        out << k << "=" << v << " ";
    for (const auto& m : d.metrics) {
        out << "|";
        for (const auto& [k, v] : m)
            out << " " << k << "=" << v;
    }
    return out;
}

// tests/sparkplug/decode.js under node, inside the namespace, fed one payload
// at a time through a pipe.
class TahuDecoder {
public:
    explicit TahuDecoder(const std::string& netns)
    {
        // Two pipes: in carries hex lines to the child's standard input, out brings its answers
        // back.
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            // The child must not keep the write end of its own input, or it would never see the
            // end of that input when the parent closes its side.
            close(in[1]);
            close(out[0]);
            execlp("ip", "ip", "netns", "exec", netns.c_str(), "node", SPARKPLUG_TESTS_DIR "/decode.js",
                   static_cast<char*>(nullptr));
            // Reached only when exec fails. _exit leaves the stdio buffers copied from the test
            // process unflushed, so none of its output appears twice.
            _exit(127);
        }
        // With the parent's copy of out[1] still open, reading an answer would block for good
        // after the child's death instead of meeting the end of the file.
        close(in[0]);
        close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~TahuDecoder()
    {
        // Closing the child's input comes before waitpid: the end of its input is what tells it to
        // finish, and waiting first could hang.
        if (to_ != nullptr) fclose(to_);
        if (from_ != nullptr) fclose(from_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // Covers the pipes and the fork only. A failed exec in the child shows up later, as "no answer
    // from the decoder" from the first decode().
    bool ok() const { return to_ != nullptr && from_ != nullptr && pid_ > 0; }

    // One line out, one line back, in lock step: the payload goes as hex so that newlines and zero
    // bytes in it cannot break the line. On failure ok stays false and error holds the reason.
    Decoded decode(const std::string& payload)
    {
        Decoded d;
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : payload) {
            hex += digits[c >> 4];
            hex += digits[c & 15];
        }
        std::fprintf(to_, "%s\n", hex.c_str());
        // Without the flush the line could stay in the stdio buffer while getline waits for an
        // answer to it.
        std::fflush(to_);
        char* line = nullptr;
        std::size_t size = 0;
        const ssize_t got = getline(&line, &size, from_);
        // got counts the newline, which is cut off here; at the end of the file got is -1 and the
        // text stays empty.
        const std::string text = got > 0 ? std::string(line, static_cast<std::size_t>(got - 1)) : "";
        free(line);
        if (!text.starts_with("ok")) {
            d.error = text.empty() ? "no answer from the decoder" : percent_decoded(text);
            return d;
        }
        d.ok = true;
        std::size_t at = text.find('|');
        d.head = fields(text.substr(0, at));
        // For "ok seq=0|name=a|name=b" at is 8, the head is "ok seq=0", and next is 15, so the
        // first metric is the 6 characters from 9. The last round finds no further bar, takes the
        // rest and ends the loop.
        while (at != std::string::npos) {
            const std::size_t next = text.find('|', at + 1);
            d.metrics.push_back(fields(text.substr(at + 1, next == std::string::npos ? next : next - at - 1)));
            at = next;
        }
        return d;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// A host's command: Node Control/Rebirth = true, encoded by Tahu.
std::string rebirth_command()
{
    // Runs outside the namespace, since encoding needs no network. The result is empty when node
    // cannot be run or prints nothing.
    FILE* p = popen("node " SPARKPLUG_TESTS_DIR "/decode.js rebirth", "r");
    if (p == nullptr) return {};
    // fgets takes at most 511 characters, so a command of up to 255 bytes fits: 510 hex digits and
    // the newline.
    char buffer[512] = {};
    const bool read = std::fgets(buffer, sizeof buffer, p) != nullptr;
    pclose(p);
    std::string hex = read ? buffer : "";
    while (!hex.empty() && (hex.back() == '\n' || hex.back() == '\r')) hex.pop_back();
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// A sender in the machine namespace sending one position every 20 ms, from
// its own thread, until told to stop (at most 20 s).
class PacedSender {
public:
    // The thread holds a reference to the broadcaster, which must outlive this object. Callers
    // stop one sender before they use the same broadcaster elsewhere.
    PacedSender(TestBroadcaster& from, float x, float y, float z, float w)
        : thread_([this, &from, x, y, z, w] {
              const auto until = Clock::now() + 20s;
              while (!stop_ && Clock::now() < until) {
                  if (!from.send_positions(x, y, z, w)) failed_ = true;
                  std::this_thread::sleep_for(20ms);  // the pace of a slow sender, not a wait
              }
          })
    {
    }
    ~PacedSender() { stop(); }
    // May be called more than once: joinable() is false after the first join, so the destructor
    // does nothing further after an explicit stop. Once it returns, no more positions are sent and
    // failed() is final.
    void stop()
    {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool failed() const { return failed_; }

private:
    // Declared before thread_ because members are initialised in this order: the thread reads both
    // flags as soon as it starts.
    std::atomic<bool> stop_{false}, failed_{false};
    std::thread thread_;
};

BroadcasterSetup sender_at(const std::string& source)
{
    return {.port = test_position_port, .address = source, .interface = "eth0", .share_port = true};
}

// Holds a whole run: network, broker, watcher, decoder and the program under test. Members are
// destroyed in reverse order, so the program goes first and the directory and network the others
// use go last.
class PosmqttSparkplug : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    std::unique_ptr<e2e::Broker> broker;
    std::unique_ptr<e2e::Watcher> watcher;
    std::unique_ptr<TahuDecoder> tahu;
    std::unique_ptr<e2e::Program> bridge;

    // The ASSERTs here leave only this function, so tests call it inside ASSERT_NO_FATAL_FAILURE
    // to stop as well. args come after the fixed arguments.
    void start(const std::vector<std::string>& args, const std::string& filter = "spBv1.0/#")
    {
        e2e::BrokerOptions options;
        options.address = net.logging_ip;
        broker = std::make_unique<e2e::Broker>(net.logging_ns, dir.path(), options);
        ASSERT_TRUE(broker->running());
        // The watcher subscribes before posmqtt starts. Births are not retained, so a later
        // subscriber would miss the first NBIRTH.
        watcher = std::make_unique<e2e::Watcher>(net.logging_ns, net.logging_ip, 1883, filter);
        ASSERT_TRUE(watcher->ok());
        ASSERT_EQ(access(SPARKPLUG_TESTS_DIR "/node_modules/sparkplug-payload", R_OK), 0)
            << "the decoder is not installed: run scripts/setup-sparkplug-tests (scripts/test does)";
        tahu = std::make_unique<TahuDecoder>(net.logging_ns);
        ASSERT_TRUE(tahu->ok());
        e2e::ProgramOptions program;
        program.path = POSMQTT_PATH;
        program.args = {"--broker", net.logging_ip, "--client-id", bridge_id, "--sparkplug", "shop",
                        "--edge-node", "lathe3"};
        program.args.insert(program.args.end(), args.begin(), args.end());
        program.netns = net.logging_ns;
        program.io = e2e::ProgramIo::null_input;
        program.env = {{"NETSTACK_CFG", write_netstack_config(dir.path(), "eth0")}};
        bridge = std::make_unique<e2e::Program>(program);
        ASSERT_TRUE(bridge->started());
    }

    std::string device_topic(const char* kind) const
    {
        return node_prefix + kind + "/lathe3/" + dashed(net.machine_ip);
    }

    // The first message on `topic` at or after `from`, decoded; its index in *at.
    Decoded wait_decoded(const std::string& topic, std::size_t from = 0, std::size_t* at = nullptr)
    {
        // If the wait fails, the test is marked failed and a Decoded with ok false comes back, so
        // callers that go on to use the metrics check ok first.
        BrokerMessage m;
        EXPECT_TRUE(watcher->wait_for([&](const BrokerMessage& x) { return x.topic == topic; }, topic, &m, from))
            << "posmqtt says:\n"
            << bridge->output();
        if (at != nullptr) *at = index_of(m, from);
        return m.topic == topic ? tahu->decode(m.payload) : Decoded{};
    }

    // Compares the arrival time too, since the same payload may come more than once on a topic.
    // Gives the size of the list when nothing matches.
    std::size_t index_of(const BrokerMessage& m, std::size_t from) const
    {
        const std::vector<BrokerMessage> all = watcher->messages();
        for (std::size_t i = from; i < all.size(); ++i)
            if (all[i].topic == m.topic && all[i].payload == m.payload && all[i].at == m.at) return i;
        return all.size();
    }

    // Every node message but the deaths and the commands carries seq: 0 at
    // each NBIRTH, one more each time after it, 0 after 255. Returns how
    // often it went round.
    int check_sequence()
    {
        int wraps = 0;
        // With -1 the first message is expected to carry (-1 + 1) % 256 = 0 even if it is no
        // birth; after 254 comes 255, after 255 comes 0.
        long long last = -1;
        for (const BrokerMessage& m : watcher->messages()) {
            // Only the node's own death is left out: a DDEATH takes its number in the same
            // sequence as births and data. The NCMDs are the test's own, which the watcher's
            // filter also matches.
            if (!m.topic.starts_with(node_prefix) || m.topic.find("/NDEATH/") != std::string::npos ||
                m.topic.find("/NCMD/") != std::string::npos)
                continue;
            EXPECT_FALSE(m.retained) << m.topic;
            const Decoded d = tahu->decode(m.payload);
            EXPECT_TRUE(d.ok && d.head.count("seq")) << m.topic << ": " << d;
            if (!d.ok || !d.head.count("seq")) continue;
            const long long seq = std::stoll(d.head.at("seq"));
            if (m.topic.find("/NBIRTH/") != std::string::npos)
                EXPECT_EQ(seq, 0) << m.topic;
            else
                EXPECT_EQ(seq, (last + 1) % 256) << m.topic << " after seq " << last;
            if (last == 255 && seq == 0) ++wraps;
            last = seq;
        }
        return wraps;
    }
};

// With an empty value only the presence, alias, time stamp and type are checked, as for a rate or
// version whose exact value the test cannot know.
void expect_metric(const Decoded& d, const std::string& name, const std::string& type, const std::string& value = {})
{
    const auto* m = d.metric(name);
    ASSERT_NE(m, nullptr) << name << " missing in " << d;
    EXPECT_EQ(m->count("alias"), 1u) << name << " has no alias in " << d;
    EXPECT_EQ(m->count("timestamp"), 1u) << name << " has no time stamp in " << d;
    EXPECT_EQ(m->at("type"), type) << name << " in " << d;
    if (!value.empty()) {
        EXPECT_EQ(m->at("value"), value) << name << " in " << d;
    }
}

// Tahu reads a Float as the double it is: its shortest form, as JavaScript
// writes it (for the small values sent here).
std::string js_float(float f)
{
    char text[64];
    // Widening comes first because the digits must be those of the double: 0.1f gives
    // 0.10000000149011612, not 0.1, while 3.0f gives just "3". to_chars writes no terminating
    // zero, hence the end pointer.
    const auto end = std::to_chars(text, text + sizeof text, static_cast<double>(f)).ptr;
    return std::string(text, end);
}

// Follows one node through its life on a single connection: birth, a device's birth, data, death
// and return, a commanded rebirth, and a kill. The variable at moves forward through the watcher's
// list so that each wait looks only at what came after the step before it.
TEST_F(PosmqttSparkplug, BirthsDataDeathsRebirthAndTheWillReadByTahu)
{
    ASSERT_NO_FATAL_FAILURE(start({"--no-plain"}));
    const Decoded nbirth = wait_decoded(node_prefix + "NBIRTH/lathe3");
    ASSERT_TRUE(nbirth.ok) << nbirth;
    EXPECT_EQ(nbirth.head.at("seq"), "0");
    expect_metric(nbirth, "bdSeq", "Int64", "0");
    expect_metric(nbirth, "Node Control/Rebirth", "Boolean", "false");
    expect_metric(nbirth, "Properties/Version", "String");
    expect_metric(nbirth, "Senders heard", "UInt32", "0");
    expect_metric(nbirth, "Datagrams outside subnet", "UInt64", "0");

    // A machine live for a second: its birth with every metric, aliased.
    TestBroadcaster machine(net.machine_ns, sender_at(net.machine_ip));
    ASSERT_TRUE(machine.ok());
    std::size_t at = 0;
    Decoded dbirth;
    {
        PacedSender steady(machine, 1.5f, -2.25f, 3.0f, 0.125f);
        dbirth = wait_decoded(device_topic("DBIRTH"), 0, &at);
        ASSERT_TRUE(dbirth.ok) << dbirth;
        expect_metric(dbirth, "Position/X", "Float", "1.5");
        expect_metric(dbirth, "Position/Y", "Float", "-2.25");
        expect_metric(dbirth, "Position/Z", "Float", "3");
        expect_metric(dbirth, "Position/W", "Float", "0.125");
        expect_metric(dbirth, "Datagram rate", "UInt32");
        expect_metric(dbirth, "Live", "Boolean", "true");
        EXPECT_EQ(dbirth.metric("Datagram rate")->at("engUnit"), "1/s");
        EXPECT_GT(std::stoi(dbirth.metric("Datagram rate")->at("value")), 0) << dbirth;  // about 50
        steady.stop();
        ASSERT_FALSE(steady.failed());
    }
    std::map<std::string, std::string> alias_of;  // alias -> name
    // emplace refuses a key already present, so a second metric with the same alias fails here.
    // The map later turns the aliases in DDATA back into names.
    for (const auto& m : dbirth.metrics)
        EXPECT_TRUE(alias_of.emplace(m.at("alias"), m.at("name")).second) << "alias twice: " << dbirth;

    // X moves: data by alias alone, only X (and the rate), values as sent.
    std::set<std::string> sent_x;
    // Sends X from 10 to 24.5 in steps of 0.5, which floats hold exactly, so comparing the values
    // as text is reliable.
    for (int i = 0; i < 30; ++i) {
        const float x = 10.0f + 0.5f * static_cast<float>(i);
        sent_x.insert(js_float(x));
        ASSERT_TRUE(machine.send_positions(x, -2.25f, 3.0f, 0.125f));
        std::this_thread::sleep_for(20ms);  // the pace of a slow sender, not a wait
    }
    const std::string last_x = js_float(10.0f + 0.5f * 29);
    const std::string x_alias = dbirth.metric("Position/X")->at("alias");
    // Waits for the last value only: one message may stand for several datagrams, so not each X
    // sent need appear.
    ASSERT_TRUE(watcher->wait_for(
        [&](const BrokerMessage& m) {
            if (m.topic != device_topic("DDATA")) return false;
            const Decoded d = tahu->decode(m.payload);
            for (const auto& metric : d.metrics)
                if (metric.at("alias") == x_alias && metric.at("value") == last_x) return true;
            return false;
        },
        "DDATA with the last X", nullptr, at));

    // Stopped: its death; heard again: born again.
    const Decoded ddeath = wait_decoded(device_topic("DDEATH"), at, &at);
    ASSERT_TRUE(ddeath.ok) << ddeath;
    // Keeps running through the commands below, so the device is live when the node is born again
    // and has to get a new birth too.
    PacedSender again(machine, 7.0f, -2.25f, 3.0f, 0.125f);
    const Decoded reborn = wait_decoded(device_topic("DBIRTH"), at, &at);
    expect_metric(reborn, "Position/X", "Float", "7");

    // Bad commands first (not a payload, too long, not a command posmqtt
    // takes), then a rebirth: one new NBIRTH, and the device's birth after it.
    const std::string ncmd = node_prefix + "NCMD/lathe3";
    // Marks where the commands begin: the wait and the count below start here and so pass over the
    // first NBIRTH.
    const std::size_t before_commands = watcher->count();
    watcher->publish(ncmd, "\xff\xff\xff\xff not a payload");
    watcher->publish(ncmd, std::string(5000, '\x0a'));
    // The literal is split because a hex escape takes every hex digit after it, and a, b and c are
    // hex digits. The length 7 is four escaped bytes and three letters.
    watcher->publish(ncmd, std::string("\x12\x05\x0a\x03" "abc", 7));  // a metric named "abc"
    watcher->publish(ncmd, rebirth_command());
    ASSERT_TRUE(watcher->sync());
    std::size_t rebirth_at = 0;
    const Decoded nbirth2 = wait_decoded(node_prefix + "NBIRTH/lathe3", before_commands, &rebirth_at);
    expect_metric(nbirth2, "bdSeq", "Int64", "0");  // the same connection
    const Decoded dbirth2 = wait_decoded(device_topic("DBIRTH"), rebirth_at);
    expect_metric(dbirth2, "Position/X", "Float", "7");
    again.stop();
    ASSERT_TRUE(bridge->wait_for_output("ignoring a Sparkplug message on " + ncmd));
    // The bad commands went out before the valid one, so a birth caused by one of them would make
    // this count more than 1.
    int births = 0;
    const std::vector<BrokerMessage> all = watcher->messages();
    for (std::size_t i = before_commands; i < all.size(); ++i)
        births += all[i].topic == node_prefix + "NBIRTH/lathe3";
    EXPECT_EQ(births, 1) << "a bad command made the node born again";

    // Every DDATA: by alias only, aliases of the birth, X values as sent.
    for (const BrokerMessage& m : watcher->on(device_topic("DDATA"))) {
        const Decoded d = tahu->decode(m.payload);
        ASSERT_TRUE(d.ok) << d;
        for (const auto& metric : d.metrics) {
            EXPECT_EQ(metric.count("name"), 0u) << d;
            ASSERT_EQ(alias_of.count(metric.at("alias")), 1u) << d;
            const std::string& name = alias_of[metric.at("alias")];
            EXPECT_TRUE(name == "Position/X" || name == "Datagram rate") << "unchanged " << name << " sent: " << d;
            if (name == "Position/X") {
                EXPECT_TRUE(sent_x.count(metric.at("value")) || metric.at("value") == "1.5") << d;
            }
        }
    }

    // Killed: the broker tells the node's death with the birth's bdSeq.
    const std::size_t before_kill = watcher->count();
    // SIGKILL leaves posmqtt no chance to publish anything itself, so the NDEATH can only be the
    // will it left with the broker.
    bridge->signal(SIGKILL);
    EXPECT_EQ(bridge->wait_exit(), ExitStatus::killed_by(SIGKILL));
    const Decoded ndeath = wait_decoded(node_prefix + "NDEATH/lathe3", before_kill);
    ASSERT_TRUE(ndeath.ok) << ndeath;
    ASSERT_NE(ndeath.metric("bdSeq"), nullptr) << ndeath;
    EXPECT_EQ(ndeath.metric("bdSeq")->at("value"), nbirth.metric("bdSeq")->at("value"));
    EXPECT_EQ(ndeath.metric("bdSeq")->at("type"), "Int64");
    check_sequence();
}

// Once the sender's status gives a name, that name replaces the address as the device's topic
// level. "Lathe 3 / Hall B" becomes "Lathe-3-Hall-B": a slash would split the level, and the
// blanks and slash between 3 and Hall become one dash.
TEST_F(PosmqttSparkplug, PossendsStatusNamesTheDeviceAndItsUnitAndMode)
{
    ASSERT_NO_FATAL_FAILURE(start({"--no-plain"}));
    ASSERT_TRUE(wait_decoded(node_prefix + "NBIRTH/lathe3").ok);
    e2e::PossendSetup setup;
    setup.path = POSSEND_PATH;
    setup.netns = net.machine_ns;
    setup.dir = dir.path();
    setup.interface = "eth0";
    setup.card = "demo";
    setup.setup = "Lathe 3 / Hall B\n1000\n1000\n1000\n1000\n0\n0\n0\n0\n";
    const std::unique_ptr<e2e::Program> possend = e2e::start_possend(setup);
    ASSERT_TRUE(possend);
    const Decoded birth = wait_decoded(node_prefix + "DBIRTH/lathe3/Lathe-3-Hall-B");
    ASSERT_TRUE(birth.ok) << birth;
    for (const char* axis : {"Position/X", "Position/Y", "Position/Z"}) {
        ASSERT_NE(birth.metric(axis), nullptr) << birth;
        // A missing engUnit is compared as an empty string, so the failure prints the birth
        // instead of at() throwing.
        EXPECT_EQ(birth.metric(axis)->count("engUnit") ? birth.metric(axis)->at("engUnit") : "", "in") << birth;
    }
    EXPECT_EQ(birth.metric("Position/Y")->at("mode"), "radius") << birth;
    EXPECT_EQ(birth.metric("Position/W")->count("engUnit"), 0u) << birth;
}

TEST_F(PosmqttSparkplug, BesideThePlainTopicsSeqGoesRoundAfter255)
{
    // The filter "#" lets the watcher see the plain dro/ topics as well; check_sequence() skips
    // them by their prefix.
    ASSERT_NO_FATAL_FAILURE(start({"--rate", "1000"}, "#"));
    ASSERT_TRUE(watcher->wait_for_message(std::string("dro/bridge/") + bridge_id + "/status", "online"));
    ASSERT_TRUE(wait_decoded(node_prefix + "NBIRTH/lathe3").ok);
    TestBroadcaster machine(net.machine_ns, sender_at(net.machine_ip));
    ASSERT_TRUE(machine.ok());
    {
        // Holds X at 0 until the device is born. The block's end stops this sender before the loop
        // uses the same broadcaster, and the loop starts at 0.001, already a change.
        PacedSender steady(machine, 0.0f, 0.0f, 0.0f, 0.0f);
        wait_decoded(device_topic("DBIRTH"));
    }
    // A moving X, each datagram a change, until the node sent 300 messages.
    const std::string ddata = device_topic("DDATA");
    // NBIRTH has seq 0 and DBIRTH 1, so the 254th DDATA has 255 and the 255th is back at 0: 300
    // are enough for one round. The bound of 20000 ends the loop if data stops coming.
    for (int i = 1; i < 20000 && watcher->on(ddata).size() < 300; ++i) {
        ASSERT_TRUE(machine.send_positions(0.001f * static_cast<float>(i), 0.0f, 0.0f, 0.0f));
        std::this_thread::sleep_for(1ms);  // the pace of a fast sender, not a wait
    }
    ASSERT_TRUE(watcher->sync());
    EXPECT_GE(watcher->on(ddata).size(), 300u);
    EXPECT_GE(check_sequence(), 1) << "seq never went round";
    // The plain topic keeps the dots of the address, unlike the Sparkplug device level.
    EXPECT_FALSE(watcher->on(std::string("dro/") + net.machine_ip + "/position").empty());
    bridge->signal(SIGTERM);
    EXPECT_EQ(bridge->wait_exit(), ExitStatus::exited(0));
    // The clean end tells the node's death too.
    const Decoded ndeath = wait_decoded(node_prefix + "NDEATH/lathe3");
    EXPECT_TRUE(ndeath.ok && ndeath.metric("bdSeq") != nullptr) << ndeath;
}

}  // namespace
