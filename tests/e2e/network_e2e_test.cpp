// SPDX-License-Identifier: MIT
// The sender on the wire: the frames it puts on the link, its start-up
// failures, and its datagrams logged by poslog across the two namespaces.
#include "tests/e2e/frame_capture.h"
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <poll.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace e2e;  // the harness

// The sender runs on plain_setup: an X count of 1000 is X = 1.0.

std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

std::string mac_text(const unsigned char* p);

// The hardware address of an interface of a test namespace (asked of the
// namespace's own stack: /sys shows the root namespace's interfaces).
std::string mac_of(const std::string& ns, const std::string& interface)
{
    const int fd = socket_in_netns(ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, interface.c_str(), IFNAMSIZ - 1);
    const bool ok = fd >= 0 && ::ioctl(fd, SIOCGIFHWADDR, &request) == 0;
    ::close(fd);
    return ok ? mac_text(reinterpret_cast<unsigned char*>(request.ifr_hwaddr.sa_data)) : "unknown";
}

std::string mac_text(const unsigned char* p)
{
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", p[0], p[1], p[2], p[3], p[4], p[5]);
    return text;
}

class Network : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    PossendSetup sender_setup(const std::string& config_extra = "") const
    {
        return {.path = POSSEND_PATH,
                .netns = net.machine_ns,
                .dir = dir.path(),
                .interface = net.interface,
                .card = "sim:" + encoders.path(),
                .setup = plain_setup,
                .config_extra = config_extra};
    }
    ProgramOptions sender_options(const std::string& config_extra = "") const
    {
        return possend_options(sender_setup(config_extra));
    }

    // Starts the sender and takes it through both start-up waits.
    std::unique_ptr<Program> start_sender(const std::string& config_extra = "") const
    {
        return start_possend(sender_setup(config_extra));
    }

    // poslog in the namespace, in its own folder, its console on a pipe.
    // `wrapper` runs before it (setpriv with its options, say).
    ProgramOptions logger_options(const std::string& ns, const std::string& folder,
                                  const std::vector<std::string>& wrapper = {})
    {
        return poslog_options({.path = POSLOG_PATH,
                               .netns = ns,
                               .dir = folder,
                               .interface = net.interface,
                               .io = ProgramIo::pipes,
                               .wrapper = wrapper});
    }

    // Starts poslog and waits until it listens.
    std::unique_ptr<Program> start_logger(const std::string& ns, const std::string& folder,
                                          const std::vector<std::string>& wrapper = {})
    {
        auto p = std::make_unique<Program>(logger_options(ns, folder, wrapper));
        EXPECT_TRUE(poslog_listening(*p));
        return p;
    }
};

// True when the log holds the record, whole and on a record boundary.
bool holds_record(const Bytes& log, const Bytes& record)
{
    for (std::size_t at = 0; at + 16 <= log.size(); at += 16)
        if (std::equal(record.begin(), record.end(), log.begin() + static_cast<std::ptrdiff_t>(at)))
            return true;
    return false;
}

// The stack's limit on a receive area without CAP_NET_ADMIN.
std::size_t receive_area_limit()
{
    std::size_t limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
        if (std::fscanf(f, "%zu", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    return limit;
}

TEST_F(Network, EveryHeaderFieldOfTheDatagram)
{
    FrameCapture capture(net.logging_ns, net.interface);
    ASSERT_TRUE(capture.ok());
    // The card starts counting from 0 at its self-test: the encoders move after it.
    auto sender = start_sender();
    const std::string sender_mac = mac_of(net.machine_ns, net.interface);

    struct Case {
        std::int32_t x_counts;
        Bytes payload;
    } cases[] = {
        {1000, {0x00, 0x00, 0x80, 0x3F, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {8625, {0x00, 0x00, 0x0A, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        encoders.set_counts(c.x_counts, 0, 0, 0);
        Bytes f;
        ASSERT_TRUE(capture.next_position_frame(c.payload, f)) << "no datagram with X counts " << c.x_counts;
        ASSERT_EQ(f.size(), 14u + 20 + 8 + 16);
        const unsigned char* ip = f.data() + 14;
        const unsigned char* udp = ip + 20;
        EXPECT_EQ(mac_text(f.data()), "ff:ff:ff:ff:ff:ff");
        EXPECT_EQ(mac_text(f.data() + 6), sender_mac);
        EXPECT_EQ(be16(f.data() + 12), 0x0800);
        EXPECT_EQ(ip[0], 0x45) << "IPv4 without options";
        EXPECT_EQ(ip[1], 0) << "type of service";
        EXPECT_EQ(be16(ip + 2), 44) << "total length";
        EXPECT_EQ(ip[8], 254) << "time to live";
        EXPECT_EQ(ip[9], 17) << "protocol";
        char source[INET_ADDRSTRLEN];
        ::inet_ntop(AF_INET, ip + 12, source, sizeof source);
        EXPECT_EQ(std::string(source), net.machine_ip);
        EXPECT_EQ(Bytes(ip + 16, ip + 20), (Bytes{255, 255, 255, 255}));
        EXPECT_EQ(be16(udp), 1001) << "source port";
        EXPECT_EQ(be16(udp + 2), 1001) << "destination port";
        EXPECT_EQ(be16(udp + 4), 24) << "UDP length";
        EXPECT_EQ(be16(udp + 6), 0) << "UDP checksum";
        EXPECT_EQ(Bytes(udp + 8, udp + 24), c.payload);
    }
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

TEST_F(Network, TtlOfTheStackConfiguration)
{
    FrameCapture capture(net.logging_ns, net.interface);
    ASSERT_TRUE(capture.ok());
    auto sender = start_sender("ttl = 9\n");
    Bytes f;
    ASSERT_TRUE(capture.next_position_frame({}, f));
    EXPECT_EQ(f[14 + 8], 9);
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

TEST_F(Network, SenderStartUpFailures)
{
    struct Case {
        const char* name;
        std::string config;
        bool hold_port;
        int status;
        const char* message;
    } cases[] = {
        {"no interface", "", false, 3, "NO PACKET DRIVER FOUND.\n"},
        {"interface unknown", "interface = eth9\n", false, 3, "NO PACKET DRIVER FOUND.\n"},
        {"not this host's address", "interface = eth0\nmy_ip = 198.18.250.250\n", false, 7,
         "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your "
         "configuration."},
        {"BOOTP", "interface = eth0\nmy_ip = bootp\n", false, 255, "BOOTP"},
        {"RARP", "interface = eth0\nmy_ip = rarp\n", false, 255, "RARP"},
        {"port held without sharing", "interface = eth0\n", true, 2, "Unable to open udp connection\n"},
    };
    for (const Case& c : cases) {
        ProgramOptions o = sender_options();
        {
            std::ofstream cfg(dir.file("netstack.cfg"));
            cfg << c.config;
        }
        o.io = ProgramIo::null_input;  // the start-up waits return at once
        std::optional<TestBroadcaster> holder;
        if (c.hold_port) {
            holder.emplace(net.machine_ns, holding_port_alone(1001));
            ASSERT_TRUE(holder->ok());
        }
        Program sender(o);
        EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(c.status)) << c.name << "\n" << sender.output();
        const std::string out = sender.output();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
        EXPECT_LT(out.find("Opening UDP Socket\n"), out.find(c.message)) << c.name;
    }
}

TEST_F(Network, LoggerRecordsWhatTheSenderBroadcasts)
{
    TempDir log_dir;
    // The console to a pipe, as on a logging PC with its screen redirected.
    Program logger(logger_options(net.logging_ns, log_dir.path()));
    ASSERT_TRUE(poslog_listening(logger));

    e2e::PositionReceiver watch(net.logging_ns);
    // The counts are set after the card's self-test and before the loop's first
    // pass, so that the logger never sees the positions of the counts before.
    auto sender = std::make_unique<Program>(sender_options());
    ASSERT_TRUE(possend_to_second_wait(*sender));
    encoders.set_counts(1000, 2000, 3000, 4000);
    sender->send("k");
    ASSERT_TRUE(watch.wait_for([](const e2e::Positions& p) { return p.x == 1.0f && p.w == 4.0f; },
                               "X 1.0 and W 4.0"));
    encoders.set_counts(8625, 2000, 3000, 4000);
    ASSERT_TRUE(watch.wait_for([](const e2e::Positions& p) { return p.x == 8.625f; }, "X 8.625"));
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    // Asleep again only once it has taken every datagram waiting for it.
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));

    const Bytes log = e2e::read_bytes(log_dir.file("fout"));
    ASSERT_GT(log.size(), 0u);
    ASSERT_EQ(log.size() % 16, 0u);
    bool seen_first = false, seen_second = false;
    for (std::size_t at = 0; at < log.size(); at += 16) {
        float v[4];
        std::memcpy(v, log.data() + at, 16);
        const bool first = v[0] == 1.0f, second = v[0] == 8.625f;
        ASSERT_TRUE((first || second) && v[1] == 2.0f && v[2] == 3.0f && v[3] == 4.0f)
            << "record " << at / 16 << " holds " << v[0] << " " << v[1] << " " << v[2] << " " << v[3];
        ASSERT_FALSE(first && seen_second) << "records out of order at " << at / 16;
        seen_first |= first;
        seen_second |= second;
    }
    EXPECT_TRUE(seen_first && seen_second);
    const std::string out = logger.output();
    std::size_t lines = 0;
    for (std::size_t p = out.find("got 16 byte packet\n"); p != std::string::npos;
         p = out.find("got 16 byte packet\n", p + 1))
        ++lines;
    EXPECT_EQ(lines, log.size() / 16) << "one console line per record";
}

// ---- A sender and receivers on one host ----------------------------------------

// A unicast goes to one socket of the port, the newest that matches: never the
// sender's, before its first datagram or after it.
TEST_F(Network, ALoggerBesideTheSenderGetsTheUnicastsSentToItsHost)
{
    const std::string subnet = net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1);
    // clang-format off
    const struct {
        const char* name;
        std::string config_extra;
        std::string setup;  // run before the programs start
        bool sending;
    } cases[] = {
        {"sender at its second prompt", "", "", false},
        {"sender broadcasting", "", "", true},
        {"sender broadcasting from a secondary address", "my_ip = " + subnet + "7\n",
         "ip -n " + net.machine_ns + " addr add " + subnet + "7/24 dev eth0", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.setup.empty()) {
            ASSERT_EQ(run_setup_command(c.setup), 0);
        }
        TempDir log_dir;
        auto logger = start_logger(net.machine_ns, log_dir.path());
        auto sender = std::make_unique<Program>(sender_options(c.config_extra));  // the newest on the port
        ASSERT_TRUE(possend_to_second_wait(*sender));
        e2e::PositionReceiver watch(net.logging_ns);
        if (c.sending) {
            sender->send("k");
            ASSERT_TRUE(watch.next().has_value()) << "the sender broadcasts nothing";
        } else {
            ASSERT_TRUE(sender->wait_until_waiting_for_input());  // its endpoint open, nothing sent
        }

        const Bytes seven = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};  // no datagram of the sender's
        TestBroadcaster peer(net.logging_ns);
        ASSERT_TRUE(peer.ok());
        ASSERT_TRUE(peer.send(seven, net.machine_ip));
        EXPECT_TRUE(logger->wait_for_output("got 7 byte packet\n"));

        sender->send(c.sending ? "q" : "kq");
        EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
        logger->send("q");
        EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
        Bytes record = seven;
        record.resize(16, 0);
        EXPECT_TRUE(holds_record(e2e::read_bytes(log_dir.file("fout")), record));
    }
}

TEST_F(Network, TwoLoggersOnOneHostBothGetTheSendersBroadcasts)
{
    TempDir one_dir, two_dir;
    auto one = start_logger(net.logging_ns, one_dir.path());
    auto two = start_logger(net.logging_ns, two_dir.path());
    e2e::PositionReceiver watch(net.logging_ns);
    auto sender = start_sender();
    encoders.set_counts(1000, 2000, 3000, 4000);
    ASSERT_TRUE(watch.wait_for([](const e2e::Positions& p) { return p.x == 1.0f && p.w == 4.0f; },
                               "X 1.0 and W 4.0"));
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    const Bytes record = {0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x40,
                          0x00, 0x00, 0x40, 0x40, 0x00, 0x00, 0x80, 0x40};  // 1.0, 2.0, 3.0, 4.0
    for (auto* logger : {one.get(), two.get()}) {
        // Waiting again only once it has taken everything the sender sent.
        ASSERT_TRUE(logger->wait_until_waiting_for_input());
        logger->send("q");
        EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
    }
    for (const TempDir* d : {&one_dir, &two_dir})
        EXPECT_TRUE(holds_record(e2e::read_bytes(d->file("fout")), record)) << d->path();
}

// ---- What the kernel drops, and the receive area it grants --------------------------

TEST_F(Network, AStoppedLoggerSaysHowManyDatagramsTheKernelDropped)
{
    TempDir log_dir;
    auto logger = start_logger(net.logging_ns, log_dir.path());
    TestBroadcaster peer(net.machine_ns);
    ASSERT_TRUE(peer.ok());
    auto numbered = [](std::uint32_t i, std::size_t size) {
        Bytes b(size, 0x5A);
        std::memcpy(b.data(), &i, sizeof i);
        return b;
    };

    // Far more than its receive area holds, while it cannot take any; all of
    // it at the logger's socket (queued or dropped) before it goes on.
    constexpr std::uint32_t flood = 100000;
    e2e::DeliveryMark mark(net.logging_ns, net.logging_ip);
    ASSERT_TRUE(mark.ok());
    logger->signal(SIGSTOP);
    std::uint32_t sent = 0;
    for (; sent < flood; ++sent)
        ASSERT_TRUE(peer.send(numbered(sent, 16), net.logging_ip));
    ASSERT_TRUE(mark.reached(peer));
    logger->signal(SIGCONT);

    // The kernel tells its count with the next datagrams it queues: a few more,
    // once the logger has taken all that waited (it waits again only then), and
    // a short one that shows they are all in.
    ASSERT_TRUE(logger->wait_for_output("byte packet\n"));
    ASSERT_TRUE(logger->wait_until_waiting_for_input());
    for (int i = 0; i < 10; ++i, ++sent)
        ASSERT_TRUE(peer.send(numbered(sent, 16), net.logging_ip));
    Bytes last = numbered(sent++, 5);
    ASSERT_TRUE(peer.send(last, net.logging_ip));
    // In the log: its line may be one the screen had no room for yet.
    last.resize(16, 0);
    ASSERT_TRUE(e2e::wait_for_file_end(log_dir.file("fout"), last));
    logger->send("q");
    EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));

    const std::string out = logger->output();
    unsigned long long told = 0, total = 0, not_shown = 0;
    bool have_total = false;
    for (std::size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = out.substr(at, end - at);
        unsigned long long n = 0;
        char tail[64] = "";
        if (std::sscanf(line.c_str(), "%llu line%63[^\n]", &n, tail) == 2 &&
            (std::string(tail) == "s not shown" || std::string(tail) == " not shown")) {
            not_shown += n;  // a flood of lines at once is more than a terminal is given
            continue;
        }
        if (std::sscanf(line.c_str(), "%llu datagrams dropped by the kernel%63[^\n]", &n, tail) < 1) continue;
        if (std::string(tail) == " in all")
            total = n, have_total = true;
        else if (tail[0] == '\0')
            told += n;
        else
            ADD_FAILURE() << "line: " << line;
    }
    ASSERT_TRUE(have_total) << out.substr(out.size() > 400 ? out.size() - 400 : 0);
    EXPECT_GT(total, 0u);
    EXPECT_EQ(told, total) << "the lines while it ran add up to the total";
    const Bytes log = e2e::read_bytes(log_dir.file("fout"));
    ASSERT_EQ(log.size() % 16, 0u);
    EXPECT_EQ(log.size() / 16 + total, sent) << "every datagram sent is logged or told as dropped";
    EXPECT_EQ(e2e::count_of(out, "byte packet\n") + not_shown, log.size() / 16);
}

// The drops of the socket as the kernel counts them (the drops column of
// /proc/net/udp in the namespace) for the socket on `port`.
std::optional<unsigned long long> socket_drops(const std::string& ns, std::uint16_t port)
{
    const int home = enter_netns(ns);
    if (home < 0) return std::nullopt;
    std::ifstream table("/proc/thread-self/net/udp");
    leave_netns(home);
    std::string line;
    std::getline(table, line);  // the heading
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X", port);
    while (std::getline(table, line)) {
        const std::size_t colon = line.find(':', line.find(':') + 1);
        if (colon == std::string::npos || line.compare(colon, 5, local_port) != 0) continue;
        const std::size_t last = line.find_last_not_of(' ');
        const std::size_t start = line.find_last_of(' ', last);
        return std::stoull(line.substr(start + 1, last - start));
    }
    return std::nullopt;
}

// A loss that no datagram follows: the logger stopped under a flood that ends
// before it goes on. Its drop lines and total come from the socket's counter.
TEST_F(Network, ALossNoDatagramFollowsIsCountedAsTheKernelCountsIt)
{
    TempDir log_dir;
    auto logger = start_logger(net.logging_ns, log_dir.path());
    TestBroadcaster peer(net.machine_ns);
    ASSERT_TRUE(peer.ok());
    e2e::DeliveryMark mark(net.logging_ns, net.logging_ip);
    ASSERT_TRUE(mark.ok());
    logger->signal(SIGSTOP);
    const Bytes datagram(16, 0x5A);
    constexpr std::uint32_t flood = 100000;
    for (std::uint32_t sent = 0; sent < flood; ++sent)
        ASSERT_TRUE(peer.send(datagram, net.logging_ip));
    ASSERT_TRUE(mark.reached(peer));  // the whole flood at the logger's socket
    logger->signal(SIGCONT);
    // Once it goes on it says what was lost (at once when a second has passed
    // since it last looked, else once it has taken what waited), with no
    // datagram after; what still waits at the key is logged before the end.
    ASSERT_TRUE(logger->wait_for_output("datagrams dropped by the kernel\n"));
    const std::optional<unsigned long long> counted = socket_drops(net.logging_ns, 1001);
    ASSERT_TRUE(counted.has_value());
    ASSERT_GT(*counted, 0u);
    logger->send("q");
    EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
    const std::string out = logger->output();
    unsigned long long total = 0;
    const std::size_t at = out.rfind('\n', out.rfind(" datagrams dropped by the kernel in all\n"));
    ASSERT_NE(out.find(" datagrams dropped by the kernel in all\n"), std::string::npos)
        << out.substr(out.size() - 300);
    ASSERT_EQ(std::sscanf(out.c_str() + at + 1, "%llu", &total), 1);
    const unsigned long long difference = total > *counted ? total - *counted : *counted - total;
    EXPECT_LE(difference * 100, *counted) << total << " told, " << *counted << " counted by the kernel";
    EXPECT_EQ(e2e::read_bytes(log_dir.file("fout")).size() / 16 + total, flood);
}

// The end while the logger is behind: what came before the key or the break
// signal (here all of it, waiting in the receive area while the logger was
// stopped) is logged before it ends, none of it lost untold.
TEST_F(Network, AnEndWhileTheLoggerIsBehindLogsEverythingThatCameBeforeIt)
{
    // clang-format off
    const struct {
        const char* name;
        int signal;  // 0: the key q
        ExitStatus status;
    } cases[] = {
        {"the key q", 0, ExitStatus::exited(0)},
        {"a break signal", SIGINT, ExitStatus::exited(0)},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir log_dir;
        auto logger = start_logger(net.logging_ns, log_dir.path());
        TestBroadcaster peer(net.machine_ns);
        ASSERT_TRUE(peer.ok());
        e2e::DeliveryMark mark(net.logging_ns, net.logging_ip);
        ASSERT_TRUE(mark.ok());
        logger->signal(SIGSTOP);
        // Fewer than its receive area holds: the kernel drops none.
        constexpr std::uint32_t count = 4000;
        Bytes expected;
        for (std::uint32_t i = 0; i < count; ++i) {
            Bytes datagram(16, 0x3C);
            std::memcpy(datagram.data(), &i, sizeof i);
            ASSERT_TRUE(peer.send(datagram, net.logging_ip));
            expected.insert(expected.end(), datagram.begin(), datagram.end());
        }
        ASSERT_TRUE(mark.reached(peer));
        // The end comes before the logger has taken any of them.
        if (c.signal == 0)
            logger->send("q");
        else
            logger->signal(c.signal);
        logger->signal(SIGCONT);
        EXPECT_EQ(logger->wait_exit(), c.status);
        const Bytes log = e2e::read_bytes(log_dir.file("fout"));
        EXPECT_EQ(log.size() / 16, count) << "records of the " << count << " datagrams that came before the end";
        EXPECT_TRUE(log == expected) << "the log holds every datagram once, in the order sent";
        EXPECT_NE(logger->output().find("\n0 datagrams dropped by the kernel in all\n"), std::string::npos)
            << logger->output().substr(logger->output().size() > 300 ? logger->output().size() - 300 : 0);
    }
}

TEST_F(Network, ALoggerWithoutCapNetAdminSaysWhatReceiveAreaItGotAndWhatGivesItAll)
{
    const std::size_t asked = 8u << 20, limit = receive_area_limit();
    ASSERT_GT(limit, 0u);
    const std::string shortfall = "Receive area: the kernel granted " + std::to_string(limit) + " of the " +
                                  std::to_string(asked) + " bytes asked (net.core.rmem_max is " +
                                  std::to_string(limit) + "); for the full area give the program " +
                                  "CAP_NET_ADMIN or set net.core.rmem_max to " + std::to_string(asked) +
                                  " or more\n";
    // clang-format off
    const struct {
        const char* name;
        std::vector<std::string> wrapper;
        bool short_area;
    } cases[] = {
        {"as root", {}, false},
        {"without CAP_NET_ADMIN", {"/usr/bin/setpriv", "--bounding-set=-net_admin"}, limit < asked},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir log_dir;
        auto logger = start_logger(net.logging_ns, log_dir.path(), c.wrapper);
        logger->send("q");
        EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
        const std::string out = logger->output();
        if (c.short_area)
            EXPECT_GT(out.find(shortfall), out.find("Opening UDP Socket\n")) << out;
        else
            EXPECT_EQ(out.find("Receive area"), std::string::npos) << out;
    }
}

// ---- Start-up failures say what was tried and why -----------------------------------

TEST_F(Network, StartUpFailuresSayWhatWasTriedAndWhy)
{
    const std::string unable = "Unable to open udp connection\n";
    // clang-format off
    const struct {
        const char* name;
        std::string config_extra;
        std::vector<std::string> wrapper;
        bool hold_port;
        int status;
        std::string lines;  // after "Opening UDP Socket"; {IP} stands for the program's own address
    } cases[] = {
        {"port held without sharing", "", {}, true, 2,
         unable + "bind to UDP port 1001: Address already in use: another program of this host holds the "
                  "port without sharing it\n"},
        {"without cap_net_bind_service", "", {"/usr/bin/setpriv", "--bounding-set=-net_bind_service"}, false, 2,
         unable + "bind to UDP port 1001: Permission denied: run as root or give the program "
                  "cap_net_bind_service\n"},
        {"not this host's address", "my_ip = 198.18.250.250\n", {}, false, 7,
         "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your configuration.\n"
         "{CFG}: my_ip 198.18.250.250 is not an address of interface eth0 (it has {IP})\n"},
    };
    // clang-format on
    for (const auto& c : cases) {
        for (const bool sender : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (sender ? ", possend" : ", poslog"));
            TempDir run;
            const std::string& ns = sender ? net.machine_ns : net.logging_ns;
            ProgramOptions o = sender ? sender_options() : logger_options(ns, run.path());
            if (sender && !c.wrapper.empty()) {
                o.args.assign(c.wrapper.begin() + 1, c.wrapper.end());
                o.args.push_back(o.path);
                o.path = c.wrapper.front();
            } else if (!sender) {
                o = logger_options(ns, run.path(), c.wrapper);
            }
            const std::string cfg = write_netstack_config(run.path(), net.interface, c.config_extra);
            for (auto& [key, value] : o.env)
                if (key == "NETSTACK_CFG") value = cfg;
            o.io = ProgramIo::null_input;
            std::optional<TestBroadcaster> holder;
            if (c.hold_port) {
                holder.emplace(ns, holding_port_alone(1001));
                ASSERT_TRUE(holder->ok());
            }
            Program p(o);
            EXPECT_EQ(p.wait_exit(), ExitStatus::exited(c.status)) << p.output();
            std::string lines = c.lines;
            for (std::size_t at; (at = lines.find("{IP}")) != std::string::npos;)
                lines.replace(at, 4, sender ? net.machine_ip : net.logging_ip);
            for (std::size_t at; (at = lines.find("{CFG}")) != std::string::npos;)
                lines.replace(at, 5, cfg);
            const std::string out = p.output();
            EXPECT_NE(out.find("Opening UDP Socket\n"), std::string::npos) << out;
            EXPECT_NE(out.find(lines), std::string::npos) << out;
        }
    }
}

// ---- max_rate ---------------------------------------------------------------------

// A terminal that takes nothing (a window that hangs, a stalled ssh link)
// never holds the sender back: it goes on broadcasting at its full rate.
TEST_F(Network, ASenderWhoseTerminalIsNotReadKeepsSending)
{
    e2e::PositionReceiver watch(net.logging_ns);
    ASSERT_TRUE(watch.ok());
    auto sender = start_sender();
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string&, const Screen& screen) {
            return screen.text_at(13, 22, 30).find("ms/loop") != std::string::npos;
        },
        "the loop time"));
    sender->stop_reading();
    ASSERT_TRUE(sender->fill_output());
    // 2000 passes make a figure: a sender that waited for its terminal would
    // stop within the first 2000 of these.
    watch.discard_waiting();
    constexpr std::size_t datagrams = 20000;
    const std::size_t before = watch.received();
    while (watch.received() - before < datagrams)
        ASSERT_TRUE(watch.next().has_value()) << "the sender stopped after " << watch.received() - before;
    EXPECT_EQ(sender->terminal_flags_now() & O_NONBLOCK, 0)
        << "a crash now would leave the shell's terminal so";
    sender->resume_reading();
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    EXPECT_TRUE(e2e::same_terminal_settings(sender->termios_before(), sender->termios_after()));
    EXPECT_EQ(sender->terminal_flags_after() & O_NONBLOCK, 0);
}

TEST_F(Network, MaxRateSpacesTheDatagramsAndEachCarriesTheNewestPosition)
{
    constexpr int rate = 100;  // a datagram every 10 ms at the most
    TimedReceiver watch(net.logging_ns);
    ASSERT_TRUE(watch.ok()) << std::strerror(errno);
    auto sender = start_sender("max_rate = " + std::to_string(rate) + "\n");
    std::int64_t first = 0, at = 0;
    float x = 0;
    ASSERT_TRUE(watch.next(first, x)) << "the sender broadcasts nothing";
    watch.discard_waiting();
    ASSERT_TRUE(watch.next(first, x));
    constexpr int gaps = 20;
    for (int i = 0; i < gaps; ++i)
        ASSERT_TRUE(watch.next(at, x));
    // Each datagram leaves at least 10 ms after the one before; the first of
    // them may have left late, by up to one interval.
    EXPECT_GE(at - first, std::int64_t(gaps - 1) * 1000000000 / rate)
        << gaps << " gaps in " << (at - first) / 1000 << " us";

    // Positions are not queued: the next datagram after a move shows it.
    encoders.set_counts(5000, 0, 0, 0);
    for (int i = 0; i < 1000 && x != 5.0f; ++i)
        ASSERT_TRUE(watch.next(at, x));
    EXPECT_EQ(x, 5.0f);
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

}  // namespace

// A kernel that refuses the receive time stamps: poslog says so, and each
// record's time is the clock's when the logger took it, never zero.
TEST_F(Network, WithoutReceiveStampsEachTimeIsTheLoggersClock)
{
    TempDir log_dir;
    ProgramOptions lo = logger_options(net.logging_ns, log_dir.path());
    lo.env.push_back({"LD_PRELOAD", REFUSE_TIMESTAMPS_PATH});
    lo.env.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});  // a sanitizer build's runtime comes second
    Program logger(lo);
    ASSERT_TRUE(logger.wait_for_output("fout.time holds when the logger took each datagram"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    struct timespec before {};
    ::clock_gettime(CLOCK_REALTIME, &before);
    TestBroadcaster sender(net.machine_ns, {.interface = net.interface});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(sender.send_positions(1.0f + static_cast<float>(i), 2.0f, 3.0f, 4.0f));
    ASSERT_TRUE(logger.wait_for_output([](const std::string& out, const Screen&) {
        return count_of(out, "got 16 byte packet") == 3;
    }, "three records"));
    logger.send("q");
    ASSERT_EQ(logger.wait_exit(), ExitStatus::exited(0));
    const Bytes times = e2e::read_bytes(log_dir.file("fout.time"));
    ASSERT_EQ(times.size(), 3u * 8);
    const std::uint64_t from = static_cast<std::uint64_t>(before.tv_sec) * 1'000'000'000ull;
    for (std::size_t at = 0; at < times.size(); at += 8) {
        std::uint64_t ns = 0;
        for (int b = 7; b >= 0; --b)
            ns = ns << 8 | times[at + static_cast<std::size_t>(b)];
        EXPECT_GE(ns, from) << "entry " << at / 8 << " holds " << ns;
    }
}
