// The sender on the wire: the frames it puts on the link, its start-up
// failures, and its datagrams logged by poslog across the two namespaces.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using e2e::Program;
using e2e::ProgramIo;
using e2e::ProgramOptions;
using Bytes = std::vector<unsigned char>;

// X 1000 counts per inch and no dead bands: an X count of 1000 is X = 1.0.
const char* const plain_setup = "PLAIN\n1000\n1000\n1000\n1000\n0\n0\n0\n0\n";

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

// Takes whole Ethernet frames off an interface of a test namespace.
class FrameCapture {
public:
    FrameCapture(const std::string& ns, const std::string& interface)
    {
        fd_ = socket_in_netns(ns, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
        const int previous = enter_netns(ns);
        sockaddr_ll where{};
        where.sll_family = AF_PACKET;
        where.sll_protocol = htons(ETH_P_ALL);
        where.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
        leave_netns(previous);
        timeval limit{10, 0};  // a safeguard; frames arrive within microseconds
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ok_ = fd_ >= 0 && where.sll_ifindex > 0 &&
              ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
    }
    ~FrameCapture() { ::close(fd_); }
    bool ok() const { return ok_; }

    // The next frame carrying UDP to port 1001 whose payload begins with `prefix`.
    bool next_position_frame(const Bytes& prefix, Bytes& frame)
    {
        unsigned char buffer[2048];
        for (int frames = 0; frames < 1000000; ++frames) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                return false;  // the safeguard ran out
            if (n < 42 || be16(buffer + 12) != 0x0800 || buffer[23] != 17)
                continue;
            const unsigned char* udp = buffer + 14 + (buffer[14] & 0x0F) * 4;
            if (be16(udp + 2) != 1001)
                continue;
            if (static_cast<std::size_t>(n) < 42 + prefix.size() ||
                (!prefix.empty() && std::memcmp(udp + 8, prefix.data(), prefix.size()) != 0))
                continue;
            frame.assign(buffer, buffer + n);
            return true;
        }
        return false;
    }

private:
    int fd_ = -1;
    bool ok_ = false;
};

class Network : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    ProgramOptions sender_options(const std::string& config_extra = "")
    {
        std::ofstream(dir.file("kel.cfg"), std::ios::binary) << plain_setup;
        ProgramOptions o;
        o.path = POSSEND_PATH;
        o.netns = net.machine_ns;
        o.working_dir = dir.path();
        o.env = {{"COUNTER_CARD", "sim:" + encoders.path()},
                 {"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface, config_extra)}};
        return o;
    }

    // Starts the sender and takes it through both start-up waits.
    std::unique_ptr<Program> start_sender(const std::string& config_extra = "")
    {
        auto p = std::make_unique<Program>(sender_options(config_extra));
        EXPECT_TRUE(p->wait_for_output("Hit any key to continue..."));
        p->send("k");
        EXPECT_TRUE(p->wait_for_output("Opening UDP Socket"));
        p->send("k");
        return p;
    }
};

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
         "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your configuration."},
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
        int holder = -1;
        if (c.hold_port) {
            holder = e2e::hold_udp_port(net.machine_ns, 1001);
            ASSERT_GE(holder, 0);
        }
        Program sender(o);
        EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(c.status)) << c.name << "\n" << sender.output();
        const std::string out = sender.output();
        EXPECT_NE(out.find(c.message), std::string::npos) << c.name << "\n" << out;
        EXPECT_LT(out.find("Opening UDP Socket\n"), out.find(c.message)) << c.name;
        if (holder >= 0)
            ::close(holder);
    }
}

TEST_F(Network, LoggerRecordsWhatTheSenderBroadcasts)
{
    TempDir log_dir;
    ProgramOptions lo;
    lo.path = POSLOG_PATH;
    lo.netns = net.logging_ns;
    lo.working_dir = log_dir.path();
    lo.env = {{"NETSTACK_CFG", write_netstack_config(log_dir.path(), net.interface)}};
    lo.io = ProgramIo::pipes;  // console to a pipe, as on a logging PC with its screen redirected
    Program logger(lo);
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());

    e2e::PositionReceiver watch(net.logging_ns);
    // The counts are set after the card's self-test and before the loop's first
    // pass, so that the logger never sees the positions of the counts before.
    auto sender = std::make_unique<Program>(sender_options());
    ASSERT_TRUE(sender->wait_for_output("Hit any key to continue..."));
    sender->send("k");
    ASSERT_TRUE(sender->wait_for_output("Opening UDP Socket"));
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

}  // namespace
