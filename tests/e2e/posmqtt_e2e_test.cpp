// SPDX-License-Identifier: MIT
// posmqtt end to end: the built program in the logging namespace of a test
// network, a real mosquitto beside it (its own config, listening on that
// namespace's address only, no persistence), senders in the machine namespace
// (possend on a simulated card, or sockets of the test), and a libmosquitto
// watcher that records what the broker delivers. Every broker a test starts
// is killed when it ends, pass or fail.
#include "tests/e2e/harness.h"
#include "tests/e2e/posmqtt_broker.h"
#include "tests/e2e/prometheus.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using e2e::BrokerMessage;
using e2e::ExitStatus;
using Clock = std::chrono::steady_clock;

// Runs posmqtt between position senders in one network namespace and a broker in another, and
// checks what a watcher on that broker receives. The fixture's helpers start the broker, then the
// watcher, then the bridge, each waiting until its part is ready enough for the next. Positions
// come from possend with a simulated card or from test sockets; they travel as UDP datagrams to
// the bridge and from there as JSON to topics named after the sender's address. Tests take
// watcher->count() before an event to ignore older messages, and call sync() before asserting that
// something did not arrive. A last test runs the program without a broker to check its exit codes
// and messages.
constexpr const char* bridge_id = "bridge-test";
const std::string bridge_status = std::string("dro/bridge/") + bridge_id + "/status";

std::string topic(const std::string& sender, const char* leaf) { return "dro/" + sender + "/" + leaf; }

// Occurrences of `text` in `output`.
int occurrences(const std::string& output, const std::string& text)
{
    int n = 0;
    // Moves on by one character after a find, so overlapping finds count: "aa" occurs twice in
    // "aaa".
    for (std::size_t at = output.find(text); at != std::string::npos; at = output.find(text, at + 1))
        ++n;
    return n;
}

// Microseconds since 1970 of "2026-12-24T12:00:00.123Z"; -1 when it is not that form.
std::int64_t parse_utc(const std::string& text)
{
    // The match covers the whole text and wants exactly three decimals, so a time without
    // milliseconds or with an offset instead of Z gives -1.
    static const std::regex form(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{3})Z)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return -1;
    std::tm t{};
    // std::tm counts years from 1900 and months from zero: 2026-12 is stored as 126 and 11.
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    // timegm reads the fields as UTC whatever the machine's time zone; mktime would shift them.
    // The milliseconds become microseconds, 123 giving 123000.
    return static_cast<std::int64_t>(timegm(&t)) * 1'000'000 + std::stoi(m[7]) * 1000;
}

// Uses the system clock because payload times are wall-clock times; the steady Clock has no
// relation to them.
std::int64_t wall_now_us()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One position payload taken apart: the four numbers as text and the time.
struct Payload {
    std::string x, y, z, w, unit, mode, time;
};

bool take_apart(const std::string& json, Payload& p)
{
    static const std::regex form(
        R"re(\{"x": ([^,]+), "y": ([^,]+), "z": ([^,]+), "w": ([^,]+), "unit": "([^"]+)", "mode": "([^"]+)", "time": "([^"]+)"\})re");
    std::smatch m;
    if (!std::regex_match(json, m, form)) return false;
    p = {m[1], m[2], m[3], m[4], m[5], m[6], m[7]};
    return true;
}

// A socket in the machine namespace that broadcasts position datagrams from
// one of its addresses, port 1001, out of eth0, as a sender does.
struct Steady {
    // Borrowed, not owned: the broadcaster has to outlive the call that sends with it.
    TestBroadcaster* from;
    float x, y, z, w;
};

// Each sender's positions every 20 ms for a little over a second: a sender
// that posmqtt takes for a machine (a burst of one datagram is not). The time
// just before the last datagrams were sent goes to *last_round.
::testing::AssertionResult send_for_a_second(const std::vector<Steady>& senders,
                                             Clock::time_point* last_round = nullptr)
{
    const auto until = Clock::now() + 1100ms;
    for (;;) {
        const auto round = Clock::now();
        for (const Steady& s : senders)
            if (auto sent = s.from->send_positions(s.x, s.y, s.z, s.w); !sent) return sent;
        if (Clock::now() >= until) {  // just after the last one
            if (last_round != nullptr) *last_round = round;
            return ::testing::AssertionSuccess();
        }
        std::this_thread::sleep_for(20ms);  // the pace of a slow sender, not a wait
    }
}

// The UDP receive errors of the namespace that are not a full receive area:
// InErrors less RcvbufErrors of /proc/net/snmp (a datagram a socket filter
// leaves out counts there, as monitoring of the host would see it).
long long udp_errors_not_rcvbuf(const std::string& netns)
{
    // Only the opening has to happen inside the namespace: the open file stays tied to it. The
    // path goes through thread-self because entering a namespace affects the calling thread alone.
    const int previous = enter_netns(netns);
    std::ifstream snmp("/proc/thread-self/net/snmp");
    leave_netns(previous);
    std::string line, names;
    while (std::getline(snmp, line)) {
        if (!line.starts_with("Udp: ")) continue;
        // The Udp section is two lines, first the column names and then the values, so the first
        // match is kept and the second one is read against it.
        if (names.empty()) {
            names = line;
            continue;
        }
        std::istringstream n(names), v(line);
        std::string name, value;
        long long in_errors = -1, rcvbuf_errors = -1;
        // Names and values are read in step, so a column is found by its name and not by its
        // place. The leading "Udp:" pairs with itself and matches neither name.
        while (n >> name && v >> value) {
            if (name == "InErrors") in_errors = std::stoll(value);
            if (name == "RcvbufErrors") rcvbuf_errors = std::stoll(value);
        }
        return in_errors - rcvbuf_errors;
    }
    return -1;
}

// The source address is what tells senders apart, since the topics are named after it.
BroadcasterSetup sender_at(const std::string& source)
{
    return {.port = test_position_port, .address = source, .interface = "eth0", .share_port = true};
}

// The pointers stay null until the matching helper fills them. A failed ASSERT in a helper leaves
// only that helper, so tests wrap the calls in ASSERT_NO_FATAL_FAILURE to stop as well.
class Posmqtt : public ::testing::Test {
protected:
    // Built in this order, ended in the reverse: the programs first, the
    // broker before the namespaces.
    TestNet net = TestNet::pair();
    // Holds the broker's config, the network config and the files made by the tests; declared
    // before the programs so that it outlives them.
    TempDir dir;
    std::unique_ptr<e2e::Broker> broker;
    std::unique_ptr<e2e::Watcher> watcher;
    std::unique_ptr<e2e::EncoderFile> encoders;
    std::unique_ptr<e2e::Program> sender;
    std::unique_ptr<e2e::Program> bridge;

    std::string netstack() { return write_netstack_config(dir.path(), "eth0"); }

    void start_broker(e2e::BrokerOptions options = {})
    {
        // A test that needs only a password or TLS can leave the address empty and still get the
        // one the bridge and the watcher connect to.
        if (options.address.empty()) options.address = net.logging_ip;
        // The new broker is built before the assignment ends the old one, so a test that restarts
        // it must first kill or reset the old one to free the port.
        broker = std::make_unique<e2e::Broker>(net.logging_ns, dir.path(), options);
        ASSERT_TRUE(broker->running());
    }

    void watch(int port = 1883, e2e::WatcherLogin login = {})
    {
        watcher = std::make_unique<e2e::Watcher>(net.logging_ns, net.logging_ip, port, "dro/#", login);
        ASSERT_TRUE(watcher->ok());
    }

    void start_bridge(const std::vector<std::string>& args = {})
    {
        e2e::ProgramOptions options;
        options.path = POSMQTT_PATH;
        // The fixed client id makes the status topic predictable: it is the bridge_status the
        // tests wait for.
        options.args = {"--broker", net.logging_ip, "--client-id", bridge_id};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.netns = net.logging_ns;
        options.io = e2e::ProgramIo::null_input;
        options.env = {{"NETSTACK_CFG", netstack()}};
        // As with the broker, an earlier bridge is ended only after the new one has started.
        // started() says nothing about the connection; expect_online() waits for that.
        bridge = std::make_unique<e2e::Program>(options);
        ASSERT_TRUE(bridge->started());
    }

    // The bridge said "online" on the broker (its UDP port is open by then).
    void expect_online(std::size_t from = 0)
    {
        BrokerMessage m;
        // An index taken before the start keeps the "online" of an earlier bridge from passing for
        // this one. Both programs' output is added only when the wait fails.
        ASSERT_TRUE(watcher->wait_for_message(bridge_status, "online", &m, from))
            << "posmqtt says:\n"
            << bridge->output() << "the broker says:\n"
            << broker->log();
        EXPECT_TRUE(m.retained);
    }

    // A broker, the watcher on it, and the bridge online.
    void start_all()
    {
        // The watcher subscribes before the bridge starts, so it sees the messages as they are
        // published and in their order, not just the last retained ones.
        ASSERT_NO_FATAL_FAILURE(start_broker());
        ASSERT_NO_FATAL_FAILURE(watch());
        ASSERT_NO_FATAL_FAILURE(start_bridge());
        ASSERT_NO_FATAL_FAILURE(expect_online());
    }

    // possend in the machine namespace; card "sim" (the encoder file) or "demo".
    void start_possend(const std::string& card)
    {
        e2e::ProgramOptions options;
        options.path = POSSEND_PATH;
        options.working_dir = dir.path();  // no kel.cfg: 1000 counts per inch, W 20.5254 per unit
        options.netns = net.machine_ns;
        options.io = e2e::ProgramIo::null_input;  // both start-up waits pass at once
        // The "sim" card reads the encoder file, so encoders has to be set before this call;
        // "demo" does not need it.
        options.env = {{"COUNTER_CARD", card == "sim" ? "sim:" + encoders->path() : card},
                       {"NETSTACK_CFG", netstack()}};
        sender = std::make_unique<e2e::Program>(options);
        ASSERT_TRUE(sender->started());
        // Waits for the loop report, so the tests go on with a possend that is past its start-up
        // waits.
        ASSERT_TRUE(sender->wait_for_output("ms/loop"));
    }
};

// ---- positions and the rate -----------------------------------------------------

TEST_F(Posmqtt, KnownPositionsFromPossendOnceWhileTheMachineStandsStill)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    e2e::PositionReceiver wire(net.logging_ns);
    encoders = std::make_unique<e2e::EncoderFile>(dir.file("encoders"));
    ASSERT_NO_FATAL_FAILURE(start_possend("sim"));

    const std::int64_t before_us = wall_now_us();
    encoders->set_counts(25400, -3175, 500, 2052);
    e2e::Positions sent;
    ASSERT_TRUE(wire.wait_for([](const e2e::Positions& p) { return p.x > 25.0f; }, "the moved X", &sent));
    const std::string position = topic(net.machine_ip, "position");
    BrokerMessage m;
    ASSERT_TRUE(watcher->wait_for(
        [&](const BrokerMessage& b) {
            return b.topic == position &&
                   b.payload.starts_with(R"({"x": 25.4, "y": -3.175, "z": 0.5, "w": 99.973694, "unit": "in",)");
        },
        "the position of the counts set, in inches as possend's status says", &m));
    const std::int64_t after_us = wall_now_us();

    // The floats of the datagram on the wire, in their shortest form, and its arrival.
    Payload p;
    ASSERT_TRUE(take_apart(m.payload, p)) << m.payload;
    EXPECT_EQ(p.x, "25.4");
    EXPECT_EQ(p.y, "-3.175");
    EXPECT_EQ(p.z, "0.5");
    EXPECT_EQ(p.w, "99.973694");
    EXPECT_EQ(p.unit, "in");
    EXPECT_EQ(p.mode, "radius");
    EXPECT_EQ(std::strtof(p.x.c_str(), nullptr), sent.x);
    EXPECT_EQ(std::strtof(p.y.c_str(), nullptr), sent.y);
    EXPECT_EQ(std::strtof(p.z.c_str(), nullptr), sent.z);
    EXPECT_EQ(std::strtof(p.w.c_str(), nullptr), sent.w);
    const std::int64_t arrived_us = parse_utc(p.time);
    EXPECT_GE(arrived_us, before_us / 1000 * 1000) << p.time;
    EXPECT_LE(arrived_us, after_us) << p.time;
    EXPECT_TRUE(m.retained);
    ASSERT_TRUE(watcher->wait_for_message(topic(net.machine_ip, "status"), "live", &m));
    EXPECT_TRUE(m.retained);
    // possend's own status, as it sent it, retained on a topic of its own.
    ASSERT_TRUE(watcher->wait_for(
        [&](const BrokerMessage& b) {
            return b.topic == topic(net.machine_ip, "sender_status") && b.payload.starts_with("{\"v\":1,");
        },
        "possend's status", &m));
    EXPECT_TRUE(m.retained);
    EXPECT_NE(m.payload.find("\"unit\":\"in\",\"w_unit\":\"own\",\"y\":\"radius\""), std::string::npos)
        << m.payload;

    // possend goes on sending the same position flat out: fifteen rate
    // intervals bring nothing more.
    ASSERT_TRUE(watcher->sync());
    const std::size_t still = watcher->on(position).size();
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(watcher->sync());
    EXPECT_EQ(watcher->on(position).size(), still) << "a still machine costs nothing";

    encoders->set_counts(12700, -3175, 500, 2052);
    ASSERT_TRUE(watcher->wait_for(
        [&](const BrokerMessage& b) {
            return b.topic == position && b.payload.starts_with(R"({"x": 12.7, "y": -3.175,)");
        },
        "the position of X 12.7"));
    ASSERT_TRUE(watcher->sync());
    EXPECT_EQ(watcher->on(position).size(), still + 1);
}

TEST_F(Posmqtt, AtMostRateMessagesASecondFromASenderFlatOut)
{
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(watch());
    // Runs through both rates, so each bridge meets a sender that is already going.
    ASSERT_NO_FATAL_FAILURE(start_possend("demo"));  // encoders that move by themselves after a second
    const std::string position = topic(net.machine_ip, "position");
    constexpr auto window = 3s;
    constexpr double seconds = 3.0;
    for (unsigned rate : {10u, 40u}) {
        SCOPED_TRACE("--rate " + std::to_string(rate));
        ASSERT_NO_FATAL_FAILURE(start_bridge({"--rate", std::to_string(rate)}));
        // Leaves out the positions of the previous pass, which the same watcher has recorded.
        const std::size_t from = watcher->count();
        ASSERT_TRUE(watcher->wait_for(
            [&](const BrokerMessage& b) {
                // Positions with X at 0 may come from encoders still at rest, which would not fill
                // the rate. The comma in the prefix keeps 0.5 from being taken for 0.
                return b.topic == position && !b.payload.starts_with(R"({"x": 0, )");
            },
            "a position on the move", nullptr, from));
        const long long errors_before = udp_errors_not_rcvbuf(net.logging_ns);
        const auto start = Clock::now();
        std::this_thread::sleep_for(window);  // the measuring window
        const auto end = Clock::now();
        // Without --kernel-sampling nothing is left out by a filter: the
        // host's UDP error counter does not climb.
        EXPECT_EQ(udp_errors_not_rcvbuf(net.logging_ns), errors_before);
        std::size_t counted = 0;
        std::string previous;
        for (const BrokerMessage& b : watcher->on(position)) {
            // The list covers the whole test; just the messages received inside the window are
            // counted, by the watcher's own arrival times.
            if (b.at < start || b.at >= end) continue;
            ++counted;
            EXPECT_NE(b.payload, previous) << "published although unchanged";
            previous = b.payload;
        }
        // At rate 10 this allows 24 to 31 messages in three seconds, at rate 40 it allows 96 to
        // 121. The one extra covers where the window happens to cut the intervals.
        EXPECT_LE(counted, rate * seconds + 1);
        EXPECT_GE(counted, rate * seconds * 0.8);
        bridge->signal(SIGTERM);
        // The old bridge must be gone before the next pass, or two would share one client id and
        // publish to the same topic.
        EXPECT_EQ(bridge->wait_exit(), ExitStatus::exited(0));
    }
}

// ---- statuses and senders ---------------------------------------------------------

TEST_F(Posmqtt, LiveThenStaleAfterHalfASecondThenLiveAgain)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    TestBroadcaster machine(net.machine_ns, sender_at(net.machine_ip));
    const std::string status = topic(net.machine_ip, "status");
    const std::string position = topic(net.machine_ip, "position");
    // One datagram of another address: a burst, never published.
    const std::string stray_ip = net.machine_ip.substr(0, net.machine_ip.rfind('.')) + ".77";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + stray_ip + "/24 dev eth0"), 0);
    TestBroadcaster stray(net.machine_ns, sender_at(stray_ip));
    ASSERT_TRUE(stray.send_positions(1111.0f, 0, 0, 0));
    // A source on another subnet, as steady as the machine: never published, counted.
    const std::string routed_ip = "198.51.100.2";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + routed_ip + "/32 dev eth0"), 0);
    TestBroadcaster routed(net.machine_ns, sender_at(routed_ip));

    // Taken before the machine's last datagram went out: the thread may lose
    // the processor for a while after it.
    Clock::time_point last_sent;
    ASSERT_TRUE(
        send_for_a_second({{&machine, 1.5f, -2.25f, 0.0f, 7.0f}, {&routed, 7777.0f, 0, 0, 0}}, &last_sent));
    BrokerMessage live, stale, again;
    ASSERT_TRUE(watcher->wait_for_message(status, "live", &live));
    ASSERT_TRUE(watcher->wait_for_message(status, "stale", &stale));
    EXPECT_GE(stale.at - last_sent, 500ms) << "stale before half a second of silence";
    EXPECT_TRUE(stale.retained);
    const std::size_t after_stale = watcher->count();

    ASSERT_TRUE(machine.send_positions(1.5f, -2.25f, 0.0f, 7.0f));
    ASSERT_TRUE(watcher->wait_for_message(status, "live", &again, after_stale));
    EXPECT_TRUE(again.retained);
    ASSERT_TRUE(watcher->sync());
    const auto positions = watcher->on(position);
    ASSERT_EQ(positions.size(), 1u) << "the unchanged position went out again";
    Payload p;
    ASSERT_TRUE(take_apart(positions[0].payload, p));
    EXPECT_EQ(p.x + " " + p.y + " " + p.z + " " + p.w, "1.5 -2.25 0 7");
    std::vector<std::string> statuses;
    for (const BrokerMessage& b : watcher->on(status))
        statuses.push_back(b.payload);
    EXPECT_EQ(statuses, (std::vector<std::string>{"live", "stale", "live"}));
    EXPECT_TRUE(watcher->on(topic(stray_ip, "position")).empty());
    EXPECT_TRUE(watcher->on(topic(stray_ip, "status")).empty());
    EXPECT_TRUE(watcher->on(topic(routed_ip, "position")).empty());
    EXPECT_TRUE(watcher->on(topic(routed_ip, "status")).empty());
    const auto ignored = watcher->on(std::string("dro/bridge/") + bridge_id + "/ignored");
    ASSERT_FALSE(ignored.empty());
    EXPECT_TRUE(ignored.back().payload.starts_with(R"({"outside_subnet": )")) << ignored.back().payload;
    EXPECT_NE(ignored.back().payload, R"({"outside_subnet": 0})");
    EXPECT_TRUE(bridge->wait_for_output("posmqtt: ignored "));
}

TEST_F(Posmqtt, ASlowSenderBesideOneFlatOutAndStaleWhenThatOneStops)
{
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(start_bridge({"--kernel-sampling"}));
    ASSERT_NO_FATAL_FAILURE(expect_online());
    encoders = std::make_unique<e2e::EncoderFile>(dir.file("encoders"), 0, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(start_possend("sim"));  // flat out: its datagrams are sampled
    const std::string lathe_status = topic(net.machine_ip, "status");
    ASSERT_TRUE(watcher->wait_for_message(lathe_status, "live"));
    // A move, published a rate interval after the first position: by then
    // the lathe's datagrams are sampled.
    encoders->set_counts(1000, 0, 0, 0);
    ASSERT_TRUE(watcher->wait_for(
        [&](const BrokerMessage& b) {
            return b.topic == topic(net.machine_ip, "position") && b.payload.starts_with(R"({"x": 1, )");
        },
        "the lathe's moved position"));

    // Every datagram of a slow sender heard for the first time comes through.
    const std::string mill_ip = net.machine_ip.substr(0, net.machine_ip.rfind('.')) + ".3";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + mill_ip + "/24 dev eth0"), 0);
    TestBroadcaster mill(net.machine_ns, sender_at(mill_ip));
    ASSERT_TRUE(send_for_a_second({{&mill, 4.0f, 3.0f, 2.0f, 1.0f}}));
    BrokerMessage m;
    ASSERT_TRUE(
        watcher->wait_for([&](const BrokerMessage& b) { return b.topic == topic(mill_ip, "position"); },
                          "the mill's one position", &m));
    EXPECT_TRUE(m.payload.starts_with(R"({"x": 4, "y": 3, "z": 2, "w": 1, "unit": "unknown", "mode": "unknown", "time": ")")) << m.payload;

    // The sampled sender stops and comes back.
    const std::size_t before_stop = watcher->count();
    sender->signal(SIGTERM);
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    ASSERT_TRUE(watcher->wait_for_message(lathe_status, "stale", nullptr, before_stop));
    const std::size_t before_start = watcher->count();
    ASSERT_NO_FATAL_FAILURE(start_possend("sim"));
    ASSERT_TRUE(watcher->wait_for_message(lathe_status, "live", nullptr, before_start));
}

TEST_F(Posmqtt, TwoSendersOnTwoTopicsOrOnlyTheOneAskedFor)
{
    const std::string lathe_ip = net.machine_ip;
    const std::string mill_ip = net.machine_ip.substr(0, net.machine_ip.rfind('.')) + ".3";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + mill_ip + "/24 dev eth0"), 0);
    TestBroadcaster lathe(net.machine_ns, sender_at(lathe_ip));
    TestBroadcaster mill(net.machine_ns, sender_at(mill_ip));
    struct Case {
        std::vector<std::string> args;
        bool lathe_published;
    };
    const Case cases[] = {{{}, true}, {{"--from", mill_ip}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lathe_published ? "every sender" : "--from " + mill_ip);
        // A fresh broker each time: it keeps nothing, not even retained messages.
        bridge.reset();
        watcher.reset();
        broker.reset();
        ASSERT_NO_FATAL_FAILURE(start_broker());
        ASSERT_NO_FATAL_FAILURE(watch());
        ASSERT_NO_FATAL_FAILURE(start_bridge(c.args));
        ASSERT_NO_FATAL_FAILURE(expect_online());
        ASSERT_TRUE(send_for_a_second({{&lathe, 10.0f, 20.0f, 30.0f, 40.0f}, {&mill, -1.0f, -2.0f, -3.0f, -4.0f}}));

        BrokerMessage m;
        ASSERT_TRUE(
            watcher->wait_for([&](const BrokerMessage& b) { return b.topic == topic(mill_ip, "position"); },
                              "the mill's position", &m));
        EXPECT_TRUE(m.payload.starts_with(R"({"x": -1, "y": -2, "z": -3, "w": -4, "unit": "unknown", "mode": "unknown", "time": ")")) << m.payload;
        ASSERT_TRUE(watcher->wait_for_message(topic(mill_ip, "status"), "live"));
        if (c.lathe_published) {
            ASSERT_TRUE(watcher->wait_for(
                [&](const BrokerMessage& b) { return b.topic == topic(lathe_ip, "position"); },
                "the lathe's position", &m));
            EXPECT_TRUE(m.payload.starts_with(R"({"x": 10, "y": 20, "z": 30, "w": 40, "unit": "unknown", "mode": "unknown", "time": ")"))
                << m.payload;
            ASSERT_TRUE(watcher->wait_for_message(topic(lathe_ip, "status"), "live"));
        } else {
            ASSERT_TRUE(watcher->sync());
            EXPECT_TRUE(watcher->on(topic(lathe_ip, "position")).empty());
            EXPECT_TRUE(watcher->on(topic(lathe_ip, "status")).empty());
        }
    }
}

// ---- forged sources ------------------------------------------------------------------

// Two machines published, then 126 forged sources at 100 a second fill the
// table of senders heard, and newcomers from new addresses keep coming: the
// slower machine (50 a second, the one heard least) keeps its place and its
// topics are never cleared.
TEST_F(Posmqtt, AMachineKeepsItsTopicsWhileForgedSourcesFillTheTableOfSendersHeard)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    const std::string base = net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1);
    const std::string mill_ip = base + "3";
    constexpr int forged_count = 126, newcomer_count = 20;
    // .3, the forged .20 to .145, the newcomers .150 to .169.
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + mill_ip + "/24 dev eth0 && for i in $(seq 20 145) $(seq 150 169); do ip -n " +
                                net.machine_ns + " addr add " + base + "$i/24 dev eth0 || exit 1; done"),
              0);
    TestBroadcaster lathe(net.machine_ns, sender_at(net.machine_ip));
    TestBroadcaster mill(net.machine_ns, sender_at(mill_ip));
    std::vector<std::unique_ptr<TestBroadcaster>> forged, newcomers;
    for (int i = 0; i < forged_count; ++i) {
        forged.push_back(std::make_unique<TestBroadcaster>(net.machine_ns, sender_at(base + std::to_string(20 + i))));
    }
    for (int i = 0; i < newcomer_count; ++i) {
        newcomers.push_back(
            std::make_unique<TestBroadcaster>(net.machine_ns, sender_at(base + std::to_string(150 + i))));
    }

    ASSERT_TRUE(send_for_a_second({{&lathe, 1.0f, 0, 0, 0}, {&mill, 2.0f, 0, 0, 0}}));
    ASSERT_TRUE(watcher->wait_for_message(topic(mill_ip, "status"), "live"));
    const std::size_t flood_from = watcher->count();
    // Every 10 ms: the lathe and the forged sources; the mill every 20 ms.
    // After 1.5 s (the forged ones are steady by then) a newcomer every 100 ms.
    int newcomer = 0;
    for (int tick = 0; tick < 350; ++tick) {
        ASSERT_TRUE(lathe.send_positions(1.0f, 0, 0, 0));
        if (tick % 2 == 0) {
            ASSERT_TRUE(mill.send_positions(2.0f, static_cast<float>(tick), 0, 0));
        }
        for (auto& f : forged) {
            ASSERT_TRUE(f->send_positions(-1.0f, 0, 0, 0));
        }
        if (tick >= 150 && tick % 10 == 0 && newcomer < newcomer_count) {
            ASSERT_TRUE(newcomers[static_cast<std::size_t>(newcomer++)]->send_positions(-2.0f, 0, 0, 0));
        }
        std::this_thread::sleep_for(10ms);  // the senders' pace, not a wait
    }
    ASSERT_EQ(newcomer, newcomer_count);
    ASSERT_TRUE(watcher->sync());
    for (const char* leaf : {"status", "position"}) {
        for (const BrokerMessage& m : watcher->on(topic(mill_ip, leaf))) {
            EXPECT_FALSE(m.payload.empty()) << "the mill's " << leaf << " was cleared";
        }
    }
    // Its moves went on being published all through (at most 10 a second).
    const std::vector<BrokerMessage> all = watcher->messages();
    const auto during = std::count_if(all.begin() + static_cast<std::ptrdiff_t>(flood_from), all.end(),
                                      [&](const BrokerMessage& m) { return m.topic == topic(mill_ip, "position"); });
    EXPECT_GE(during, 20) << "posmqtt says:\n" << bridge->output();
    EXPECT_EQ(watcher->on(topic(mill_ip, "status")).back().payload, "live");
}

// ---- what runs before left on the broker ------------------------------------------

// Across restarts (a clean end, a crash) the broker never holds more senders'
// topics of this bridge than --max-senders: each run takes stock of the list
// the runs before left, keeps what fits (stale) and clears the rest, and a
// sender heard now takes the place of one left from before.
TEST_F(Posmqtt, WhatEarlierRunsLeftRetainedIsTakenStockOfAndNeverPilesUp)
{
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(watch());
    const std::string base = net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1);
    std::vector<std::string> ips;
    std::vector<std::unique_ptr<TestBroadcaster>> forgers;
    for (int i = 0; i < 5; ++i) {
        ips.push_back(base + std::to_string(11 + i));
        ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + ips.back() + "/24 dev eth0"), 0);
        forgers.push_back(std::make_unique<TestBroadcaster>(net.machine_ns, sender_at(ips.back())));
    }
    const std::string senders_list = std::string("dro/bridge/") + bridge_id + "/senders";
    // The senders whose topics the broker holds now, with their statuses; the
    // bridge's list beside them.
    const auto retained = [&](std::string& list) {
        e2e::Watcher fresh(net.logging_ns, net.logging_ip, 1883);
        EXPECT_TRUE(fresh.ok());
        EXPECT_TRUE(fresh.sync());
        std::map<std::string, std::string> now;  // topic: its retained payload
        for (const BrokerMessage& m : fresh.messages()) {
            if (m.retained) now[m.topic] = m.payload;
        }
        std::map<std::string, std::string> statuses;
        for (const std::string& ip : ips) {
            EXPECT_EQ(now.count(topic(ip, "status")), now.count(topic(ip, "position"))) << ip;
            if (now.count(topic(ip, "status"))) statuses[ip] = now[topic(ip, "status")];
        }
        list = now[senders_list];
        return statuses;
    };
    struct Run {
        const char* name;
        std::vector<std::string> args;
        std::vector<int> senders;  // forgers sending for a second
        int stop;                  // how the run ends
        std::map<std::string, std::string> then;
    };
    const Run runs[] = {
        {"the first run: two senders", {"--max-senders", "2"}, {0, 1}, SIGTERM, {{ips[0], "stale"}, {ips[1], "stale"}}},
        {"two new ones: the two before cleared", {"--max-senders", "2"}, {2, 3}, SIGKILL,
         {{ips[2], "live"}, {ips[3], "live"}}},
        {"one new one takes the place of one left", {"--max-senders", "2"}, {4}, SIGTERM,
         {{ips[3], "stale"}, {ips[4], "stale"}}},
        {"fewer places now: the one beyond cleared", {"--max-senders", "1"}, {}, SIGTERM, {{ips[3], "stale"}}},
    };
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        const std::size_t from = watcher->count();
        ASSERT_NO_FATAL_FAILURE(start_bridge(r.args));
        ASSERT_NO_FATAL_FAILURE(expect_online(from));
        // The list it publishes once it has taken stock.
        ASSERT_TRUE(watcher->wait_for([&](const BrokerMessage& m) { return m.topic == senders_list; },
                                      "the list of senders", nullptr, from));
        std::vector<Steady> sending;
        for (int i : r.senders)
            sending.push_back({forgers[static_cast<std::size_t>(i)].get(), 1.0f, 2.0f, 3.0f, static_cast<float>(i)});
        if (!sending.empty()) {
            ASSERT_TRUE(send_for_a_second(sending));
            for (int i : r.senders)
                ASSERT_TRUE(watcher->wait_for_message(topic(ips[static_cast<std::size_t>(i)], "status"), "live",
                                                      nullptr, from));
            if (r.stop == SIGTERM) {
                for (int i : r.senders) {
                    ASSERT_TRUE(watcher->wait_for_message(topic(ips[static_cast<std::size_t>(i)], "status"),
                                                          "stale", nullptr, from));
                }
            }
        }
        ASSERT_TRUE(watcher->sync());
        bridge->signal(r.stop);
        bridge->wait_exit();
        ASSERT_TRUE(watcher->wait_for_message(bridge_status, "offline", nullptr, from));
        std::string list;
        EXPECT_EQ(retained(list), r.then) << "posmqtt says:\n" << bridge->output();
        std::string expected_list = "[";
        for (const auto& [ip, status] : r.then)
            expected_list += (expected_list.size() > 1 ? ", \"" : "\"") + ip + "\"";
        EXPECT_EQ(list, expected_list + "]");
    }
}

// ---- the bridge's own status --------------------------------------------------------

TEST_F(Posmqtt, OfflineFromTheLastWillOrFromACleanEnd)
{
    struct Case {
        int signal;
        ExitStatus status;
        const char* broker_says;  // how the connection ended, in the broker's log
    };
    // clang-format off
    const Case cases[] = {
        {SIGKILL, ExitStatus::killed_by(SIGKILL), "closed its connection."},
        {SIGTERM, ExitStatus::exited(0), "disconnected."},
        {SIGINT, ExitStatus::exited(0), "disconnected."},
    };
    // clang-format on
    ASSERT_NO_FATAL_FAILURE(start_broker());
    // One broker and one watcher serve all three endings, so the record and the log grow from case
    // to case.
    ASSERT_NO_FATAL_FAILURE(watch());
    for (const Case& c : cases) {
        SCOPED_TRACE(strsignal(c.signal));
        const std::size_t from = watcher->count();
        // The log's length marks where this case starts; otherwise the line of an earlier bridge
        // with the same client id would satisfy the wait below.
        const std::size_t log_from = broker->log().size();
        ASSERT_NO_FATAL_FAILURE(start_bridge());
        ASSERT_NO_FATAL_FAILURE(expect_online(from));
        // After SIGKILL the program cannot send anything more, so "offline" has to come from the
        // last will held by the broker.
        bridge->signal(c.signal);
        EXPECT_EQ(bridge->wait_exit(), c.status);
        BrokerMessage m;
        ASSERT_TRUE(watcher->wait_for_message(bridge_status, "offline", &m, from));
        EXPECT_TRUE(m.retained);
        // The topic shows "offline" either way; the broker's log line tells a dropped connection
        // from a proper disconnect.
        EXPECT_TRUE(broker->wait_for_log(std::string("Client ") + bridge_id + " " + c.broker_says, log_from));
    }
}

TEST_F(Posmqtt, ReconnectsAfterTheBrokerRestartsAndPublishesTheNewestPositionOnly)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    TestBroadcaster machine(net.machine_ns, sender_at(net.machine_ip));
    const std::string position = topic(net.machine_ip, "position");
    ASSERT_TRUE(send_for_a_second({{&machine, 1.0f, 1.0f, 1.0f, 1.0f}}));
    ASSERT_TRUE(
        watcher->wait_for([&](const BrokerMessage& b) { return b.topic == position; }, "the first position"));

    watcher.reset();
    broker->kill();
    ASSERT_TRUE(bridge->wait_for_output("posmqtt: lost the broker at " + net.logging_ip + ":1883"));
    // While the broker is away the machine moves twice; only the second counts.
    ASSERT_TRUE(machine.send_positions(2.0f, 2.0f, 2.0f, 2.0f));
    ASSERT_TRUE(machine.send_positions(3.0f, 3.0f, 3.0f, 3.0f));
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(watch());

    ASSERT_NO_FATAL_FAILURE(expect_online());
    BrokerMessage m;
    ASSERT_TRUE(watcher->wait_for([&](const BrokerMessage& b) { return b.topic == position; },
                                  "the newest position", &m));
    EXPECT_TRUE(m.payload.starts_with(R"({"x": 3, "y": 3, "z": 3, "w": 3, "unit": "unknown", "mode": "unknown", "time": ")")) << m.payload;
    EXPECT_TRUE(m.retained);
    ASSERT_TRUE(
        bridge->wait_for_output("posmqtt: connected to the broker at " + net.logging_ip + ":1883 again"));
    ASSERT_TRUE(watcher->sync());
    EXPECT_EQ(watcher->on(position).size(), 1u) << "a backlog went out";
    EXPECT_EQ(occurrences(bridge->output(), "lost the broker"), 1) << bridge->output();
    EXPECT_TRUE(bridge->running());
}

// --metrics: the receiving and the bridge in Prometheus's text: the senders
// published, the messages, the broker's connection and the reconnects.
TEST_F(Posmqtt, MetricsOfTheBridgeAndItsBroker)
{
    const std::string metrics_at = net.logging_ip + ":9102";
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_NO_FATAL_FAILURE(watch());
    ASSERT_NO_FATAL_FAILURE(start_bridge({"--metrics", metrics_at}));
    ASSERT_NO_FATAL_FAILURE(expect_online());
    ASSERT_TRUE(bridge->wait_for_output("posmqtt: metrics on http://" + metrics_at + "/metrics"));
    const auto scrape = [&] { return e2e::output_in(net.logging_ns, "curl -sS http://" + metrics_at + "/metrics"); };

    TestBroadcaster machine(net.machine_ns, sender_at(net.machine_ip));
    const std::string position = topic(net.machine_ip, "position");
    ASSERT_TRUE(send_for_a_second({{&machine, 1.0f, 1.0f, 1.0f, 1.0f}}));
    ASSERT_TRUE(watcher->wait_for([&](const BrokerMessage& b) { return b.topic == position; }, "the position"));
    std::string text = scrape();
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_broker_connected"), 1.0) << text;
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_senders_published"), 1.0) << text;
    EXPECT_GE(e2e::sample_of(text, "posmqtt_messages_published_total").value_or(0), 3.0) << text;  // online, status, position
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_broker_reconnects_total"), 0.0) << text;
    EXPECT_GE(e2e::sample_of(text, "posreadout_sender_datagrams_total{sender=\"" + net.machine_ip + "\"}").value_or(0),
              1.0)
        << text;
    EXPECT_NE(text.find("\nposreadout_build_info{tool=\"posmqtt\",version=\""), std::string::npos) << text;

    watcher.reset();
    broker->kill();
    ASSERT_TRUE(bridge->wait_for_output("posmqtt: lost the broker at " + net.logging_ip + ":1883"));
    text = scrape();
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_broker_connected"), 0.0) << text;
    ASSERT_NO_FATAL_FAILURE(start_broker());
    ASSERT_TRUE(
        bridge->wait_for_output("posmqtt: connected to the broker at " + net.logging_ip + ":1883 again"));
    text = scrape();
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_broker_connected"), 1.0) << text;
    EXPECT_EQ(e2e::sample_of(text, "posmqtt_broker_reconnects_total"), 1.0) << text;
}

// Two bridges with one client id: the broker drops each as the other comes.
// Each backs off (1 s, 2 s, 4 s ...) instead of starting again at every
// CONNACK, and says once what the usual cause is.
TEST_F(Posmqtt, TwoBridgesWithOneClientIdBackOffAndSayWhy)
{
    ASSERT_NO_FATAL_FAILURE(start_all());
    // Moved out of the fixture first: start_bridge() assigns to bridge and would otherwise end the
    // first program, leaving no rival.
    std::unique_ptr<e2e::Program> first = std::move(bridge);
    const auto started = Clock::now();
    ASSERT_NO_FATAL_FAILURE(start_bridge());
    const std::string told = "keeps dropping the connection soon after accepting it";
    ASSERT_TRUE(first->wait_for_output(told)) << first->output() << broker->log();
    const auto after = Clock::now() - started;
    EXPECT_NE(first->output().find(std::string("another client with the client id ") + bridge_id + " is the usual cause"),
              std::string::npos)
        << first->output();
    // Three drops in a row at 1 s, 2 s and 4 s at the least apart: the
    // connections the broker took meanwhile are few.
    const int connections = occurrences(broker->log(), "New client connected");
    EXPECT_LE(connections, 12) << broker->log();
    // Without growing pauses the message would come almost at once; the lower limit proves that
    // the first bridge waited between its attempts.
    EXPECT_GE(after, 2s);
    EXPECT_EQ(occurrences(first->output(), told), 1) << first->output();
    // The repeated drops must not each add a line to the output.
    EXPECT_LE(occurrences(first->output(), "lost the broker"), 2) << first->output();
    EXPECT_TRUE(first->running());
}

// ---- logging in ------------------------------------------------------------------

TEST_F(Posmqtt, APasswordFromAFileRightOrWrong)
{
    const std::string password = "s3cret-of-the-bridge";
    ASSERT_TRUE(
        e2e::write_broker_passwords(dir.file("passwords"), {{"bridge", password}, {"watcher", "w4tch"}}));
    e2e::BrokerOptions options;
    options.password_file = dir.file("passwords");
    ASSERT_NO_FATAL_FAILURE(start_broker(options));
    ASSERT_NO_FATAL_FAILURE(watch(1883, {"watcher", "w4tch"}));

    struct Case {
        const char* what;
        std::string file_text;
        mode_t mode;
        bool accepted;
        bool warned;
    };
    // clang-format off
    const Case cases[] = {
        {"right, owner only", password + "\n", 0600, true, false},
        {"right, readable by all, no line break", password, 0644, true, true},
        {"right, DOS line", password + "\r\n", 0640, true, false},
        {"wrong", "not-" + password + "\n", 0600, false, false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string file = dir.file("bridge-password");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.file_text;
        ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
        const std::size_t from = watcher->count();
        ASSERT_NO_FATAL_FAILURE(start_bridge({"--username", "bridge", "--password-file", file}));
        if (c.accepted) {
            ASSERT_NO_FATAL_FAILURE(expect_online(from));
        } else {
            ASSERT_TRUE(bridge->wait_for_output("the broker refused the connection"));
            ASSERT_TRUE(watcher->sync());
            const auto all = watcher->messages();
            for (std::size_t i = from; i < all.size(); ++i)
                EXPECT_NE(all[i].topic, bridge_status) << "published without the right password";
            EXPECT_TRUE(bridge->running()) << "a refusing broker is no reason to end";
        }
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait_exit(), ExitStatus::exited(0));
        // What the clean end published has come round before the next case counts.
        if (c.accepted) {
            ASSERT_TRUE(watcher->wait_for_message(bridge_status, "offline", nullptr, from));
        }
        const std::string output = bridge->output();
        EXPECT_EQ(output.find("s3cret"), std::string::npos) << "the password was shown:\n" << output;
        EXPECT_EQ(output.find("warning: " + file + " can be read by every user") != std::string::npos,
                  c.warned)
            << output;
    }
}

TEST_F(Posmqtt, TlsWithTheBrokersCertificateCheckedAndAWrongAuthorityRefused)
{
    ASSERT_TRUE(e2e::make_certificates(dir.path(), net.logging_ip));
    e2e::BrokerOptions options;
    options.tls_port = 8883;
    options.cafile = dir.file("ca.pem");
    options.certfile = dir.file("server.pem");
    options.keyfile = dir.file("server.key");
    ASSERT_NO_FATAL_FAILURE(start_broker(options));
    ASSERT_NO_FATAL_FAILURE(watch());  // on the plain listener

    struct Case {
        const char* cafile;
        bool accepted;
    };
    for (const Case& c : {Case{"ca.pem", true}, Case{"other-ca.pem", false}}) {
        SCOPED_TRACE(c.cafile);
        // What the bridge before published up to its end has come: the count
        // is the one this bridge starts from.
        ASSERT_TRUE(watcher->sync());
        const std::size_t from = watcher->count();
        const std::size_t log_from = broker->log().size();
        ASSERT_NO_FATAL_FAILURE(start_bridge({"--cafile", dir.file(c.cafile)}));  // port 8883 by default
        if (c.accepted) {
            ASSERT_NO_FATAL_FAILURE(expect_online(from));
            EXPECT_TRUE(bridge->wait_for_output("connected to the broker at " + net.logging_ip + ":8883"));
        } else {
            ASSERT_TRUE(bridge->wait_for_output("certificate verify failed"));
            ASSERT_TRUE(watcher->sync());
            const auto all = watcher->messages();
            std::ostringstream came;
            for (std::size_t i = from; i < all.size(); ++i) came << all[i] << "\n";
            EXPECT_EQ(all.size(), from) << "published over a connection it could not trust:\n"
                                        << came.str() << "the broker says:\n"
                                        << broker->log();
            const std::string log = broker->log().substr(log_from);
            EXPECT_EQ(log.find(std::string(" as ") + bridge_id + " "), std::string::npos)
                << "the broker took an MQTT connection the bridge could not trust:\n"
                << log;
        }
        bridge->signal(SIGTERM);
        EXPECT_EQ(bridge->wait_exit(), ExitStatus::exited(0));
        // What the clean end published has come round before the next case counts.
        if (c.accepted) {
            ASSERT_TRUE(watcher->wait_for_message(bridge_status, "offline", nullptr, from));
        }
    }
}

// ---- the command line --------------------------------------------------------------

TEST(PosmqttStart, BadUsageAndFilesThatCannotBeUsed)
{
    // No broker runs here: each case has to end by itself, from its arguments or files alone.
    TestNet net = TestNet::lone();
    TempDir dir;
    std::ofstream(dir.file("empty")) << "";
    struct Case {
        std::vector<std::string> args;
        // The cases expect 2 for wrong usage, 1 for a file that cannot be used and 0 for the help
        // text.
        ExitStatus status;
        std::string says;
    };
    // clang-format off
    const Case cases[] = {
        {{}, ExitStatus::exited(2), "--broker is required"},
        {{"--broker", "127.0.0.1", "--rate", "0"}, ExitStatus::exited(2), "--rate"},
        {{"--broker", "127.0.0.1", "--from", "lathe"}, ExitStatus::exited(2), "--from"},
        {{"--broker", "127.0.0.1", "--topic", "dro/#"}, ExitStatus::exited(2), "wildcards"},
        {{"--broker", "127.0.0.1", "--password-file", dir.file("x")}, ExitStatus::exited(2), "--username"},
        {{"--broker", "127.0.0.1", "--username", "u", "--password-file", dir.file("missing")},
         ExitStatus::exited(1), "posmqtt: cannot open " + dir.file("missing") + ": No such file or directory"},
        {{"--broker", "127.0.0.1", "--username", "u", "--password-file", dir.file("empty")},
         ExitStatus::exited(1), "holds no password"},
        {{"--broker", "127.0.0.1", "--cafile", dir.file("missing.pem")}, ExitStatus::exited(1),
         "posmqtt: cannot use the CA file " + dir.file("missing.pem")},
        {{"--help"}, ExitStatus::exited(0), "--password-file"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        SCOPED_TRACE("posmqtt" + line);
        e2e::ProgramOptions options;
        options.path = POSMQTT_PATH;
        options.args = c.args;
        options.netns = net.machine_ns;
        options.io = e2e::ProgramIo::null_input;
        options.env = {{"NETSTACK_CFG", write_netstack_config(dir.path(), "lo")}};
        e2e::Program program(options);
        ASSERT_TRUE(program.started());
        // No signal is sent before this wait, so a bad option that was accepted would show as a
        // program that keeps running.
        EXPECT_EQ(program.wait_exit(), c.status);
        EXPECT_NE(program.output().find(c.says), std::string::npos) << program.output();
    }
}

}  // namespace
