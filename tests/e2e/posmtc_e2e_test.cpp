// SPDX-License-Identifier: MIT
// posmtc end to end: possend on a simulated card (or the test's own sender)
// in the machine namespace, posmtc in the logging namespace, and SHDR clients
// over TCP in the logging namespace, standing for MTConnect agents.
#include "tests/e2e/harness.h"
#include "tests/e2e/posweb_client.h"
#include "tests/e2e/prometheus.h"
#include "tools/metrics_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::Program;
using e2e::ProgramIo;
using e2e::ProgramOptions;
using e2e::Timeout;
using e2e::default_timeout;
using e2e::plain_setup;
using e2e::start_possend;

constexpr std::uint16_t agent_port = 7878;

// One SHDR line split at its bars: the time stamp, then the keys and values.
struct ShdrLine {
    std::string timestamp;
    std::map<std::string, std::string> items;
    std::vector<std::string> keys;  // in order
};

ShdrLine split_line(const std::string& line)
{
    ShdrLine out;
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (std::size_t bar = line.find('|'); ; bar = line.find('|', start)) {
        fields.push_back(line.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
        if (bar == std::string::npos) break;
        start = bar + 1;
    }
    out.timestamp = fields.front();
    for (std::size_t i = 1; i + 1 < fields.size(); i += 2) {
        out.items[fields[i]] = fields[i + 1];
        out.keys.push_back(fields[i]);
    }
    return out;
}

// Microseconds since 1970 of "2027-01-02T09:47:45.123456Z"; -1 when the text is not of that form.
long long timestamp_us(const std::string& text)
{
    static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})\.(\d{6})Z$)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return -1;
    std::tm t{};
    t.tm_year = std::stoi(m[1]) - 1900;
    t.tm_mon = std::stoi(m[2]) - 1;
    t.tm_mday = std::stoi(m[3]);
    t.tm_hour = std::stoi(m[4]);
    t.tm_min = std::stoi(m[5]);
    t.tm_sec = std::stoi(m[6]);
    return static_cast<long long>(timegm(&t)) * 1000000 + std::stoll(m[7]);
}

long long wall_now_us()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// An agent's end of the connection: a TCP socket of the logging namespace.
class ShdrClient {
public:
    ShdrClient(const std::string& netns, const std::string& ip, std::uint16_t port, int receive_buffer = 0)
    {
        fd_ = socket_in_netns(netns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0) {
            ADD_FAILURE() << "socket: " << std::strerror(errno);
            return;
        }
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        inet_pton(AF_INET, ip.c_str(), &to.sin_addr);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
        if (!connected_) ADD_FAILURE() << "connect: " << std::strerror(errno);
    }
    ~ShdrClient()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    ShdrClient(const ShdrClient&) = delete;
    ShdrClient& operator=(const ShdrClient&) = delete;

    bool connected() const { return connected_; }
    int fd() const { return fd_; }

    // The next line without its newline; nullopt at the end of the stream or the deadline.
    std::optional<std::string> next(Timeout timeout = default_timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const std::size_t newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                return line;
            }
            if (!fill(deadline)) return std::nullopt;
        }
    }

    // Reads lines until one satisfies `done`.
    ::testing::AssertionResult wait_for(const std::function<bool(const std::string&)>& done,
                                        const std::string& what, std::string* found = nullptr)
    {
        std::string seen;
        for (int i = 0; i < 100000; ++i) {
            const std::optional<std::string> line = next();
            if (!line) return ::testing::AssertionFailure() << "no line with " << what << "; last lines:\n" << seen;
            if (done(*line)) {
                if (found != nullptr) *found = *line;
                return ::testing::AssertionSuccess();
            }
            seen += *line + "\n";
            if (seen.size() > 2000) seen.erase(0, seen.size() - 2000);
        }
        return ::testing::AssertionFailure() << "no line with " << what;
    }

    bool send(const std::string& text)
    {
        return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    }

    // True when the server ends the connection; whatever it sent before is read and dropped.
    bool ended_by_server(Timeout timeout = default_timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (fill(deadline))
            buffer_.clear();
        return ended_;
    }

private:
    bool fill(std::chrono::steady_clock::time_point deadline)
    {
        if (ended_) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, e2e::remaining_ms(deadline)) <= 0) return false;
        char chunk[4096];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) {
            ended_ = true;
            return false;
        }
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int fd_ = -1;
    bool connected_ = false;
    bool ended_ = false;
    std::string buffer_;
};

class Posmtc : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    std::unique_ptr<Program> start_sender() const
    {
        return start_possend({.path = POSSEND_PATH,
                              .netns = net.machine_ns,
                              .dir = dir.path(),
                              .interface = net.interface,
                              .card = "sim:" + encoders.path(),
                              .setup = plain_setup});
    }

    // posmtc listening for agents on the logging namespace's address, ready.
    std::unique_ptr<Program> start_adapter(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"--listen", net.logging_ip + ":" + std::to_string(agent_port)});
        ProgramOptions o;
        o.path = POSMTC_PATH;
        o.args = args;
        o.netns = net.logging_ns;
        o.io = ProgramIo::null_input;
        const std::string own_dir = dir.path() + "/posmtc";
        ::mkdir(own_dir.c_str(), 0700);
        o.env = {{"NETSTACK_CFG", write_netstack_config(own_dir, net.interface)}};
        auto p = std::make_unique<Program>(o);
        EXPECT_TRUE(p->wait_for_output("posmtc: serving MTConnect agents on"));
        return p;
    }

    std::unique_ptr<ShdrClient> agent(int receive_buffer = 0) const
    {
        return std::make_unique<ShdrClient>(net.logging_ns, net.logging_ip, agent_port, receive_buffer);
    }
};

bool has(const std::string& line, const std::string& key, const std::string& value)
{
    const ShdrLine l = split_line(line);
    const auto it = l.items.find(key);
    return it != l.items.end() && it->second == value;
}

const char* const every_key[] = {"avail", "Xact", "Yact", "Zact", "Wact"};

// The first line, changes only, inches made millimetres, PING, and the
// sender's stop and restart, as one agent and a second one see them.
TEST_F(Posmtc, LinesOfTheSenderInMillimetresChangesOnlyAndAvailability)
{
    auto adapter = start_adapter({"--unit", "inch"});
    auto first = agent();
    ASSERT_TRUE(first->connected());

    // Before anything is heard: every item, every one UNAVAILABLE.
    const std::optional<std::string> opening = first->next();
    ASSERT_TRUE(opening);
    const ShdrLine open_line = split_line(*opening);
    ASSERT_EQ(open_line.keys, std::vector<std::string>(std::begin(every_key), std::end(every_key))) << *opening;
    for (const char* key : every_key)
        EXPECT_EQ(open_line.items.at(key), "UNAVAILABLE") << *opening;
    const long long stamp = timestamp_us(open_line.timestamp);
    ASSERT_GE(stamp, 0) << *opening;
    EXPECT_LT(std::llabs(stamp - wall_now_us()), 60'000'000LL) << *opening;

    auto sender = start_sender();
    encoders.set_counts(1500, -250, 125, 2052);  // inches: 1.5, -0.25, 0.125; W in its own unit
    std::string live;
    ASSERT_TRUE(first->wait_for([](const std::string& l) { return has(l, "Xact", "38.1000"); }, "X in mm", &live));
    EXPECT_TRUE(has(live, "avail", "AVAILABLE")) << live;
    EXPECT_TRUE(has(live, "Yact", "-6.3500")) << live;
    EXPECT_TRUE(has(live, "Zact", "3.1750")) << live;
    EXPECT_EQ(split_line(live).items.count("Wact"), 0u) << live;  // still UNAVAILABLE: no --w-unit
    EXPECT_NE(adapter->output().find("Wact is UNAVAILABLE unless --w-unit"), std::string::npos);

    // Only X moves: only X is on the line.
    encoders.set_counts(2500, -250, 125, 2052);
    std::string moved;
    ASSERT_TRUE(first->wait_for([](const std::string& l) { return has(l, "Xact", "63.5000"); }, "X moved", &moved));
    EXPECT_EQ(split_line(moved).keys, std::vector<std::string>{"Xact"}) << moved;
    const long long moved_at = timestamp_us(split_line(moved).timestamp);
    EXPECT_LT(std::llabs(moved_at - wall_now_us()), 60'000'000LL) << moved;

    // A second agent gets every item's current value first.
    auto second = agent();
    const std::optional<std::string> welcome = second->next();
    ASSERT_TRUE(welcome);
    EXPECT_EQ(split_line(*welcome).keys.size(), 5u) << *welcome;
    EXPECT_TRUE(has(*welcome, "avail", "AVAILABLE")) << *welcome;
    EXPECT_TRUE(has(*welcome, "Xact", "63.5000")) << *welcome;
    EXPECT_TRUE(has(*welcome, "Wact", "UNAVAILABLE")) << *welcome;

    // The heartbeat: answered at once.
    ASSERT_TRUE(second->send("* PING\r\n"));
    ASSERT_TRUE(second->wait_for([](const std::string& l) { return l == "* PONG 10000"; }, "the PONG"));

    // The sender stops: UNAVAILABLE, and no position stays; back with it.
    sender->signal(SIGSTOP);
    std::string gone;
    ASSERT_TRUE(first->wait_for([](const std::string& l) { return has(l, "avail", "UNAVAILABLE"); }, "stale", &gone));
    for (const char* key : {"Xact", "Yact", "Zact"})
        EXPECT_TRUE(has(gone, key, "UNAVAILABLE")) << gone;
    ASSERT_TRUE(second->wait_for([](const std::string& l) { return has(l, "avail", "UNAVAILABLE"); }, "stale"));
    sender->signal(SIGCONT);
    std::string back;
    ASSERT_TRUE(first->wait_for([](const std::string& l) { return has(l, "avail", "AVAILABLE"); }, "back", &back));
    EXPECT_TRUE(has(back, "Xact", "63.5000")) << back;
    EXPECT_TRUE(has(back, "Yact", "-6.3500")) << back;
}

// Without --unit the sender's status gives the unit: possend sends inches
// at its start, then millimetres after its unit key.
TEST_F(Posmtc, TheSendersStatusGivesTheUnit)
{
    auto adapter = start_adapter({});
    auto client = agent();
    auto sender = start_sender();
    encoders.set_counts(1500, 0, 0, 0);  // 1.5 in
    ASSERT_TRUE(client->wait_for([](const std::string& l) { return has(l, "Xact", "38.1000"); }, "X from inches"));
    sender->send("u");  // millimetres now: the sender shows 38.1 mm, the same place
    encoders.set_counts(2500, 0, 0, 0);  // 2.5 in = 63.5 mm
    ASSERT_TRUE(client->wait_for([](const std::string& l) { return has(l, "Xact", "63.5000"); }, "X from mm"));
    EXPECT_EQ(adapter->output().find("is not known"), std::string::npos) << adapter->output();
}

// Without a status and without --unit the numbers are not guessed at.
TEST_F(Posmtc, WithoutAUnitPositionsAreUnavailable)
{
    auto adapter = start_adapter({});
    auto client = agent();
    TestBroadcaster machine(net.machine_ns, {.interface = net.interface});
    // A sender without a status, steadily: 200 a second for 10 s at the most.
    std::atomic<bool> stop{false};
    std::thread sending([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            EXPECT_TRUE(machine.send_positions(1.5f, 2.5f, 3.5f, 4.5f));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string live;
    EXPECT_TRUE(client->wait_for([](const std::string& l) { return has(l, "avail", "AVAILABLE"); }, "live", &live));
    for (const char* key : {"Xact", "Yact", "Zact", "Wact"})
        EXPECT_TRUE(has(live, key, "UNAVAILABLE") || split_line(live).items.count(key) == 0) << live;
    // Said once the sender has been live a while without a status.
    EXPECT_TRUE(adapter->wait_for_output("the unit of " + net.machine_ip + " is not known"));
    stop = true;
    sending.join();
}

// At most --rate lines a second: a line reports the newest datagram taken
// before it, so with n lines the first and the last lie at least
// (n - 2) / rate seconds apart in their time stamps, however the machine is
// loaded. Without the cap there would be a line per datagram.
TEST_F(Posmtc, AtMostRateLinesASecondOfChangedItems)
{
    auto adapter = start_adapter({"--unit", "mm", "--w-unit", "mm"});
    auto client = agent();
    ASSERT_TRUE(client->next());  // the opening line
    TestBroadcaster machine(net.machine_ns, {.interface = net.interface});
    constexpr int datagrams = 300;
    for (int i = 1; i <= datagrams; ++i) {
        ASSERT_TRUE(machine.send_positions(static_cast<float>(i), 2.0f, 3.0f, 4.0f));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the sender's pace, not a wait
    }
    std::vector<ShdrLine> lines;
    ASSERT_TRUE(client->wait_for(
        [&](const std::string& l) {
            lines.push_back(split_line(l));
            return has(l, "Xact", std::to_string(datagrams) + ".0000");
        },
        "the last datagram's X"));
    const int n = static_cast<int>(lines.size());
    const long long span = timestamp_us(lines.back().timestamp) - timestamp_us(lines.front().timestamp);
    EXPECT_LE(n, span / 100'000 + 2) << n << " lines over " << span << " us";
    EXPECT_LT(n, datagrams / 4);
    // Y, Z and W came once, with the first line; then only X changed.
    EXPECT_TRUE(lines.front().items.count("Yact")) << n;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (lines[i].items.count("avail") == 0) {
            EXPECT_EQ(lines[i].keys, std::vector<std::string>{"Xact"});
        }
}

// Eight agents at once, a ninth refused; one that never reads is dropped
// while the others go on.
TEST_F(Posmtc, EightAgentsANinthRefusedAndOneThatDoesNotReadDropped)
{
    auto adapter = start_adapter({"--unit", "mm"});
    auto sender = start_sender();
    encoders.set_counts(1000, 0, 0, 0);
    std::vector<std::unique_ptr<ShdrClient>> agents;
    for (int i = 0; i < 8; ++i) {
        agents.push_back(agent());
        ASSERT_TRUE(agents.back()->next()) << i;
    }
    auto ninth = agent();
    EXPECT_FALSE(ninth->next()) << "a line for the ninth agent";
    EXPECT_TRUE(ninth->ended_by_server());

    // One of the eight stops reading and floods PINGs: what waits for it grows
    // past the bound, and it is dropped.
    // (Six go first; until posmtc has seen them go, a new one is the ninth
    // and is refused: it tries again, each try answered by posmtc.)
    agents.resize(2);
    std::unique_ptr<ShdrClient> greedy;
    for (int i = 0; i < 100 && !greedy; ++i) {
        greedy = agent(4096);
        if (!greedy->connected() || !greedy->next()) greedy.reset();
    }
    ASSERT_TRUE(greedy) << "no place for a new agent after six went";
    std::string block;
    for (int i = 0; i < 4096; ++i)
        block += "* PING\n";
    bool refused = false;
    for (int i = 0; i < 200 && !refused; ++i)
        refused = !greedy->send(block);
    ASSERT_TRUE(adapter->wait_for_output("posmtc: dropped the agent at"));
    EXPECT_TRUE(greedy->ended_by_server());

    // The others still get their lines.
    encoders.set_counts(2000, 0, 0, 0);
    for (auto& a : agents)
        ASSERT_TRUE(a->wait_for([](const std::string& l) { return has(l, "Xact", "2.0000"); }, "X after the drop"));
}

// The interface set down under posmtc: it says so, the device is
// UNAVAILABLE; once the link is up again it receives by itself.
TEST_F(Posmtc, FollowsItsInterfaceDownAndUp)
{
    ProgramOptions o;
    o.path = POSMTC_PATH;
    o.args = {"--listen", "127.0.0.1:" + std::to_string(agent_port), "--unit", "mm"};
    o.netns = net.logging_ns;
    o.io = ProgramIo::null_input;
    const std::string own_dir = dir.path() + "/posmtc";
    ::mkdir(own_dir.c_str(), 0700);
    o.env = {{"NETSTACK_CFG", write_netstack_config(own_dir, net.interface)}};
    Program adapter(o);
    ASSERT_TRUE(adapter.wait_for_output("posmtc: serving MTConnect agents on"));
    ShdrClient client(net.logging_ns, "127.0.0.1", agent_port);  // over lo: it stays while eth0 is down
    ASSERT_TRUE(client.connected());
    {
        TestBroadcaster machine(net.machine_ns, {.interface = net.interface});
        ASSERT_TRUE(machine.send_positions(1.5f, 2.0f, 3.0f, 4.0f));
    }
    ASSERT_TRUE(client.wait_for([](const std::string& l) { return has(l, "Xact", "1.5000"); }, "X"));
    ASSERT_EQ(run_setup_command("ip -n " + net.logging_ns + " link set eth0 down"), 0);
    ASSERT_TRUE(adapter.wait_for_output("posmtc: not receiving: interface eth0 is down"));
    ASSERT_TRUE(client.wait_for([](const std::string& l) { return has(l, "avail", "UNAVAILABLE"); }, "gone"));
    ASSERT_EQ(run_setup_command("ip -n " + net.logging_ns + " link set eth0 up"), 0);
    ASSERT_TRUE(adapter.wait_for_output("posmtc: receiving again on eth0"));
    TestBroadcaster machine(net.machine_ns, {.interface = net.interface});
    ASSERT_TRUE(machine.send_positions(7.25f, 2.0f, 3.0f, 4.0f));
    std::string back;
    ASSERT_TRUE(client.wait_for([](const std::string& l) { return has(l, "Xact", "7.2500"); }, "X again", &back));
    EXPECT_TRUE(has(back, "avail", "AVAILABLE")) << back;
}

// Devices.xml: well formed, and every key of the lines names a data item of its device.
TEST_F(Posmtc, DevicesXmlNamesEveryKeyOfTheLines)
{
    const std::vector<std::string> devices = {"--device", "mill3=" + net.machine_ip, "--device",
                                              "lathe1=198.18.250.9"};
    std::vector<std::string> args = devices;
    args.push_back("--devices-xml");
    ProgramOptions o;
    o.path = POSMTC_PATH;
    o.args = args;
    o.io = ProgramIo::apart;
    Program print(o);
    ASSERT_EQ(print.wait_exit(), e2e::ExitStatus::exited(0)) << print.error_output();
    const std::string xml_path = dir.file("Devices.xml");
    {
        std::FILE* f = std::fopen(xml_path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(print.output().data(), 1, print.output().size(), f);
        std::fclose(f);
    }
    ASSERT_EQ(run_setup_command("xmllint --noout " + xml_path), 0) << print.output();

    std::vector<std::string> live_args = devices;
    const std::string metrics_at = net.logging_ip + ":9101";
    live_args.insert(live_args.end(), {"--unit", "mm", "--metrics", metrics_at});
    auto adapter = start_adapter(live_args);
    auto client = agent();
    TestBroadcaster machine(net.machine_ns, {.interface = net.interface});
    ASSERT_TRUE(machine.send_positions(1, 2, 3, 4));
    std::vector<std::string> keys;
    ASSERT_TRUE(client->wait_for(
        [&](const std::string& l) {
            for (const std::string& k : split_line(l).keys)
                keys.push_back(k);
            return has(l, "mill3:avail", "AVAILABLE");
        },
        "mill3 live"));
    int lathe_keys = 0;
    for (const std::string& key : keys) {
        const std::size_t colon = key.find(':');
        ASSERT_NE(colon, std::string::npos) << key;
        const std::string device = key.substr(0, colon), item = key.substr(colon + 1);
        lathe_keys += device == "lathe1";
        const std::string query = "xmllint --xpath \"count(//*[local-name()='Device'][@name='" + device +
                                  "']//*[local-name()='DataItem'][@name='" + item + "'])\" " + xml_path +
                                  " | grep -qx 1";
        EXPECT_EQ(run_setup_command(query), 0) << key;
    }
    EXPECT_EQ(lathe_keys, 5);  // the device never heard is there, UNAVAILABLE
    // ... and in the metrics, not live, for an alert to see.
    const std::string text = e2e::output_in(net.logging_ns, "curl -sS http://" + metrics_at + "/metrics");
    EXPECT_EQ(e2e::sample_of(text, "posreadout_sender_live{sender=\"198.18.250.9\"}"), 0.0) << text;
    EXPECT_EQ(e2e::sample_of(text, "posreadout_sender_live{sender=\"" + net.machine_ip + "\"}"), 1.0) << text;
}

// --metrics: the receiving and the agents in the Prometheus text; and
// Debian's prometheus in the logging namespace scraping it: the sender's
// rate as possend sends it (max_rate 100), and up.
TEST_F(Posmtc, MetricsScrapedByPrometheus)
{
    const std::string metrics_at = net.logging_ip + ":9101";
    auto adapter = start_adapter({"--unit", "mm", "--metrics", metrics_at});
    ASSERT_TRUE(adapter->wait_for_output("posmtc: metrics on http://" + metrics_at + "/metrics"));
    auto sender = start_possend({.path = POSSEND_PATH,
                                 .netns = net.machine_ns,
                                 .dir = dir.path(),
                                 .interface = net.interface,
                                 .card = "sim:" + encoders.path(),
                                 .setup = plain_setup,
                                 .config_extra = "max_rate = 100\n"});
    auto client = agent();
    ASSERT_TRUE(client->wait_for([](const std::string& l) { return has(l, "avail", "AVAILABLE"); }, "live"));

    const std::string text = e2e::output_in(net.logging_ns, "curl -sS -i http://" + metrics_at + "/metrics");
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << text;
    const std::string sender_label = "{sender=\"" + net.machine_ip + "\"}";
    EXPECT_EQ(e2e::sample_of(text, "posreadout_sender_live" + sender_label), 1.0) << text;
    EXPECT_TRUE(e2e::sample_of(text, "posreadout_sender_age_seconds" + sender_label)) << text;
    EXPECT_EQ(e2e::sample_of(text, "posmtc_agents"), 1.0) << text;
    EXPECT_EQ(e2e::sample_of(text, "posreadout_kernel_drops_total"), 0.0) << text;
    EXPECT_NE(text.find("\nposreadout_build_info{tool=\"posmtc\",version=\""), std::string::npos) << text;
    const std::string missing = e2e::output_in(net.logging_ns, "curl -sS -o /dev/null -w '%{http_code}' http://" +
                                                              metrics_at + "/other");
    EXPECT_EQ(missing, "404");

    // prometheus scrapes every second, on its own clock.
    const e2e::PrometheusScraper prometheus(net.logging_ns, dir.path() + "/prometheus", metrics_at,
                                            net.logging_ip + ":9090");
    const auto scraped = prometheus.sender_rate(100, 5);
    ASSERT_TRUE(scraped.rate) << scraped.answer;
    EXPECT_NEAR(*scraped.rate, 100, 5) << scraped.answer;
    ASSERT_TRUE(scraped.up);
    EXPECT_EQ(*scraped.up, 1);
}

// --metrics answers only a Host that a page of another site cannot arrange
// (DNS rebinding): an IP literal, localhost, this machine's names; another
// name gets 421, two Hosts or none 400, a request over 8 KiB no answer.
TEST_F(Posmtc, MetricsOnlyForItsOwnHostNames)
{
    const std::uint16_t metrics_port = 9101;
    const std::string metrics_at = net.logging_ip + ":" + std::to_string(metrics_port);
    auto adapter = start_adapter({"--unit", "mm", "--metrics", metrics_at});
    ASSERT_TRUE(adapter->wait_for_output("posmtc: metrics on http://" + metrics_at + "/metrics"));
    const std::string port = ":" + std::to_string(metrics_port);
    struct Case {
        const char* name;
        std::string request;  // after the request line
        int status;           // 0: closed unanswered
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"an IP literal", "Host: " + net.logging_ip + port + "\r\n", 200},
        {"an IPv6 literal", "Host: [::1]" + port + "\r\n", 200},
        {"localhost", "Host: LOCALHOST.\r\n", 200},
        {"another site's name", "Host: attacker.example" + port + "\r\n", 421},
        {"another site's name ending in an address", "Host: 10.0.0.1.attacker.example\r\n", 421},
        {"two Host headers", "Host: " + net.logging_ip + port + "\r\nHost: attacker.example\r\n", 400},
        {"no Host", "", 400},
        {"a request over 8 KiB", "Host: " + net.logging_ip + port + "\r\nX-Fill: " + std::string(9000, 'a') + "\r\n", 0},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        posweb_test::HttpConnection http(net.logging_ns, net.logging_ip, metrics_port);
        ASSERT_TRUE(http.send("GET /metrics HTTP/1.1\r\n" + c.request + "\r\n"));
        const posweb_test::Reply reply = http.read();
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (c.status == 200) {
            EXPECT_NE(reply.body.find("\nposreadout_build_info{tool=\"posmtc\""), std::string::npos) << reply.body;
        } else {
            EXPECT_EQ(reply.body.find("posreadout_"), std::string::npos) << reply.body;
        }
        // Closed after the answer (with none, read() saw the end already).
        if (c.status != 0) {
            EXPECT_TRUE(http.closed_by_server());
        }
    }

    adapter->signal(SIGTERM);
    EXPECT_EQ(adapter->wait_exit(), e2e::ExitStatus::exited(0));
}

// A connection the metrics server would end by its own time limit is waited
// for well inside that limit, so that its timer cannot be what ends it.
constexpr Timeout well_inside_request_limit{metrics_request_seconds * 1000 / 2};

// --metrics holds at most metrics_most_connections at once, idle ones too: a
// further one is closed at once, while those held are still answered; once
// one of them is answered (and so closed), a new scrape gets in.
TEST_F(Posmtc, MetricsHoldsAtMostItsConnectionsIdleOnesToo)
{
    const std::uint16_t metrics_port = 9101;
    const std::string metrics_at = net.logging_ip + ":" + std::to_string(metrics_port);
    auto adapter = start_adapter({"--unit", "mm", "--metrics", metrics_at});
    ASSERT_TRUE(adapter->wait_for_output("posmtc: metrics on http://" + metrics_at + "/metrics"));
    auto connect = [&] { return std::make_unique<posweb_test::HttpConnection>(net.logging_ns, net.logging_ip, metrics_port); };
    std::vector<std::unique_ptr<posweb_test::HttpConnection>> held;
    for (int i = 0; i < metrics_most_connections; ++i) {
        held.push_back(connect());
        ASSERT_TRUE(held.back()->connected());
    }
    // Accepted in the order they came: the idle ones are held before this one.
    auto further = connect();
    ASSERT_TRUE(further->connected());
    EXPECT_TRUE(further->closed_by_server(well_inside_request_limit));

    const posweb_test::Reply first = held.front()->request("/metrics");
    EXPECT_EQ(first.status, 200) << first.error;
    EXPECT_TRUE(held.front()->closed_by_server());
    held.erase(held.begin());
    auto next = connect();
    const posweb_test::Reply scrape = next->request("/metrics");
    EXPECT_EQ(scrape.status, 200) << scrape.error;
    EXPECT_NE(scrape.body.find("\nposreadout_build_info{tool=\"posmtc\""), std::string::npos) << scrape.body;
    for (auto& http : held)
        EXPECT_EQ(http->request("/metrics").status, 200);
}

// A stop signal ends posmtc at once with metrics connections open: they are
// closed with the stop, not left to their time limit.
TEST_F(Posmtc, StopsAtOnceWithIdleMetricsConnections)
{
    const std::uint16_t metrics_port = 9101;
    const std::string metrics_at = net.logging_ip + ":" + std::to_string(metrics_port);
    auto adapter = start_adapter({"--unit", "mm", "--metrics", metrics_at});
    ASSERT_TRUE(adapter->wait_for_output("posmtc: metrics on http://" + metrics_at + "/metrics"));
    posweb_test::HttpConnection idle_a(net.logging_ns, net.logging_ip, metrics_port);
    posweb_test::HttpConnection idle_b(net.logging_ns, net.logging_ip, metrics_port);
    // Answered after them, so both are taken in by the server.
    posweb_test::HttpConnection scrape(net.logging_ns, net.logging_ip, metrics_port);
    ASSERT_EQ(scrape.request("/metrics").status, 200);

    adapter->signal(SIGTERM);
    EXPECT_EQ(adapter->wait_exit(well_inside_request_limit), e2e::ExitStatus::exited(0));
    EXPECT_TRUE(idle_a.closed_by_server());
    EXPECT_TRUE(idle_b.closed_by_server());
}

}  // namespace
