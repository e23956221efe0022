// SPDX-License-Identifier: MIT
// The network stack, checked from the outside: what a config file gives, what
// a start reports, the frames a peer captures and the datagrams an endpoint
// takes. All traffic runs inside network namespaces made by TestNet; the
// stack's own code runs only while this thread is inside one of them.
#include "platform/netstack.h"

#include "common/position_packet.h"
#include "tests/support/close_endpoint.h"
#include "tests/support/one_cpu.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_broadcaster.h"
#include "tests/support/test_netns.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

// The name handed to parse_netstack_config() along with text from memory. The expected messages
// below spell it out as their prefix, so a change here means changing those literals too.
const std::string cfg = "netstack.cfg";

// ---- helpers ------------------------------------------------------------------

std::uint32_t host_address(const std::string& dotted)
{
    in_addr a{};
    // EXPECT and not ASSERT, because a gtest ASSERT returns without a value and so cannot stand in
    // a function that returns one.
    EXPECT_EQ(inet_pton(AF_INET, dotted.c_str(), &a), 1) << dotted;
    return ntohl(a.s_addr);
}

// "198.18.<n>." of a pair.
std::string subnet_of(const TestNet& net) { return net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1); }

// Runs the check inside the namespace. A namespace that cannot be entered
// fails the test, and the check is then not run at all.
NetstackStart check_in(const std::string& ns, const NetstackConfig& config)
{
    // The value returned here is what leave_netns() needs to bring the thread back, so it is kept
    // until then.
    int previous = enter_netns(ns);
    if (previous < 0) {
        ADD_FAILURE() << "cannot enter " << ns << ": " << std::strerror(errno);
        NetstackStart none;
        // No caller expects -1, so a test that goes on to compare the status fails there as well.
        none.status = -1;
        return none;
    }
    // The check looks at the interfaces of the namespace the thread is in, so it has to run
    // between entering and leaving. The result is kept in a variable so that the thread is back
    // before the function returns.
    NetstackStart start = netstack_check(config);
    leave_netns(previous);
    return start;
}

// Starts the stack inside the namespace from the config text and opens an
// endpoint there; with `receive`, it also gets a receive area. Returns false
// (with a failure recorded) when any step fails.
bool open_in(const std::string& ns, const std::string& config_text, UdpEndpoint& endpoint, std::uint16_t port,
             bool receive = false, std::uint32_t remote = 0)
{
    int previous = enter_netns(ns);
    if (previous < 0) {
        ADD_FAILURE() << "cannot enter " << ns << ": " << std::strerror(errno);
        return false;
    }
    // Each step below runs only if the one before it succeeded, and every branch falls through to
    // the leave_netns() at the end. A return from inside the chain would leave the thread in the
    // namespace for whatever runs next.
    bool ok = false;
    // The text takes the same way as a config file: parsed, checked against the interfaces of this
    // namespace, then started. udp_open() is given no start, so the start is state kept outside
    // the endpoint, and each call of this helper sets it anew.
    NetstackStart start = netstack_check(parse_netstack_config(config_text, cfg));
    if (!netstack_start_from(start)) {
        ADD_FAILURE() << "stack does not start in " << ns << ": status " << start.status;
    } else if (const int error = udp_open(endpoint, port, remote, port); error != 0) {
        // The one port serves as both the local and the remote port. With remote 0 the endpoint
        // sends to the broadcast address, as the wire test sees.
        ADD_FAILURE() << "udp_open in " << ns << " failed: " << udp_open_failure(endpoint, error);
    } else if (const int error = receive ? udp_enable_receive(endpoint, 1u << 20) : 0; error != 0) {
        // The calls return a negative errno, so the sign is turned for strerror(). The area asked
        // for above is 1 MiB, plenty for the few datagrams of the tests that use it.
        ADD_FAILURE() << "udp_enable_receive in " << ns << " failed: " << std::strerror(-error);
    } else if (const int error = udp_set_mode(endpoint, udp_mode_no_checksum); error != 0) {
        ADD_FAILURE() << "udp_set_mode in " << ns << " failed: " << std::strerror(-error);
    } else {
        ok = true;
    }
    // A socket stays in the namespace it was created in, so the endpoint goes on working there
    // after the thread has left.
    leave_netns(previous);
    return ok;
}

// An endpoint closed when the test ends.
struct Endpoint {
    UdpEndpoint e;
    // Runs also when an ASSERT ends the test early. The tests declare their TestNet before their
    // endpoints, and as locals are destroyed in reverse order the socket is closed before the net
    // object goes.
    ~Endpoint() { close_endpoint(e); }
};

// Owns one descriptor and closes it at the end of the scope; a negative value means there is none
// to close. Copying is deleted because two owners would close the same number twice, the second
// time perhaps a descriptor opened since.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0) close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

// A plain UDP socket in the namespace, bound to port on its eth0, able to
// broadcast: the test's sender, or a marker socket that hears the last datagram.
BroadcasterSetup on_eth0(std::uint16_t port, bool share = true)
{
    // With share false the port is held exclusively, which the test of a refused bind needs; the
    // other tests leave it shared.
    return {.port = port, .interface = "eth0", .share_port = share};
}

bool readable_within(int fd, int timeout_ms)
{
    // Only readiness is looked at, nothing is read from fd. poll() gives 0 when the time runs out
    // and -1 on an error, and both count as not readable.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// Takes datagrams from the endpoint until `want` are taken or 5 s have passed.
std::vector<UdpDatagram> take(UdpEndpoint& endpoint, std::size_t want)
{
    // May hold more than `want` at the end, since a whole batch is added at once, or fewer when
    // the time runs out. Callers therefore check the size before they index into it.
    std::vector<UdpDatagram> got;
    // The steady clock, so that a change of the wall clock neither shortens nor stretches the
    // limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    UdpDatagram batch[udp_receive_batch];
    while (got.size() < want && std::chrono::steady_clock::now() < deadline) {
        // No extra descriptors, and at most 100 ms for one wait, so that the deadline is looked at
        // again even if nothing arrives.
        udp_wait(endpoint, nullptr, 0, 100);
        int n = udp_receive(endpoint, batch, udp_receive_batch);
        // An error is recorded as a failure; with a negative n the loop below adds nothing, and
        // the next turn tries again until the deadline.
        EXPECT_GE(n, 0);
        for (int i = 0; i < n; ++i)
            got.push_back(batch[i]);
    }
    return got;
}

// Network fields are read byte by byte, since the headers in a captured frame need not be aligned:
// the bytes 08 00 give 0x0800.
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const unsigned char* p)
{
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// ---- configuration ---------------------------------------------------------------

struct ConfigCase {
    const char* name;
    std::string text;
    std::string interface;
    std::string my_ip;
    int ttl;
    // Compared whole and in order: a warning too many, one missing or two swapped fails the row.
    std::vector<std::string> warnings;
    // Says whether an error text is expected; its wording is not compared. The name too long has
    // 16 letters, one more than Linux allows, as its 16 bytes include the ending NUL.
    bool error;
    // 0 stands for no limit, which is also what a bad value leaves.
    std::uint32_t max_rate = 0;
    // The port that holds when the key is missing or its last value is bad. An explicit 0 is
    // accepted and kept as 0.
    int status_port = 1002;
};

// A bad value sets the default again and does not keep an earlier good one: "max_rate = 50"
// followed by "max_rate = 0" ends with no limit, and status_port 7 followed by bad ones ends at
// 1002. Unknown keys are quoted in lower case, with a dot for each unprintable byte. The row with
// NUL bytes needs the s suffix, without which the string would end at the first of them.
TEST(NetstackConfig, ParsesKeysCommentsAndJunk)
{
    // A line of 300,000 characters without '='. Its warning must quote the first 40 only, followed
    // by "...", so that a junk file cannot flood the screen.
    const std::string huge(300000, 'x');
    // clang-format off
    const ConfigCase cases[] = {
        {"keys", "interface = eth0\nmy_ip = 198.18.0.1\nttl = 9\n", "eth0", "198.18.0.1", 9, {}, false},
        {"comments and blanks",
         "# the stack's file\n\n   \ninterface=eth1   # the card\n\t my_ip\t=\t198.18.1.1 #x\n#ttl = 3\n",
         "eth1", "198.18.1.1", 254, {}, false},
        {"last line without line feed", "ttl = 17\ninterface = eth0", "eth0", "", 17, {}, false},
        {"CRLF and stray CRs", "interface = eth2\r\nttl = 1\r\n\r\nmy_ip = 198.18.3.3\r\r\n", "eth2",
         "198.18.3.3", 1, {}, false},
        {"unknown key", "interface = eth0\nfoo = bar\n", "eth0", "", 254,
         {"netstack.cfg: unknown key 'foo' ignored"}, false},
        {"line without =", "interface = eth0\njust words\n", "eth0", "", 254,
         {"netstack.cfg: no '=' in line 'just words', ignored"}, false},
        {"bad ttls",
         "ttl = 0\nttl = 256\nttl = nine\nttl = -1\nttl =\n", "", "", 254,
         {"netstack.cfg: ttl '0' is not 1..255, 254 used",
          "netstack.cfg: ttl '256' is not 1..255, 254 used",
          "netstack.cfg: ttl 'nine' is not 1..255, 254 used",
          "netstack.cfg: ttl '-1' is not 1..255, 254 used",
          "netstack.cfg: ttl '' is not 1..255, 254 used"},
         false},
        {"the last of a key holds", "interface = eth0\ninterface = eth9\nttl = 3\nttl = 4\n", "eth9",
         "", 4, {}, false},
        {"huge line", huge + "\ninterface = eth0\n", "eth0", "", 254,
         {"netstack.cfg: no '=' in line '" + std::string(40, 'x') + "...', ignored"}, false},
        {"binary junk with NUL bytes",
         "\x7f" "ELF\x02\x01\x00\x00=\xff\xfe\n\x00\x00\x00\ninterface = eth0\n\x01\x02\x03"s,
         "eth0", "", 254,
         {"netstack.cfg: unknown key '.elf....' ignored",
          "netstack.cfg: no '=' in line '...', ignored",
          "netstack.cfg: no '=' in line '...', ignored"},
         false},
        {"not an interface name", "interface = eth0/../x\n", "eth0/../x", "", 254, {}, true},
        {"interface name too long", "interface = abcdefghijklmnop\n", "abcdefghijklmnop", "", 254, {}, true},
        // A file saved by an editor that begins UTF-8 with a byte order mark.
        {"byte order mark", "\xEF\xBB\xBFinterface = eth0\r\nttl = 8\r\n", "eth0", "", 8, {}, false},
        {"byte order mark on a comment", "\xEF\xBB\xBF# the stack\ninterface = eth0\n", "eth0", "", 254, {},
         false},
        {"byte order mark only once", "\xEF\xBB\xBF\xEF\xBB\xBFinterface = eth0\n", "", "", 254,
         {"netstack.cfg: unknown key '...interface' ignored"}, false},
        {"max_rate", "interface = eth0\nmax_rate = 1000\n", "eth0", "", 254, {}, false, 1000},
        {"max_rate at its bounds", "max_rate = 1\n", "", "", 254, {}, false, 1},
        {"max_rate highest", "max_rate = 1000000 # a datagram a microsecond\n", "", "", 254, {}, false, 1000000},
        {"bad max_rates: no limit", "max_rate = 50\nmax_rate = 0\n", "", "", 254,
         {"netstack.cfg: max_rate '0' is not 1..1000000, no limit used"}, false, 0},
        {"max_rate beyond", "max_rate = 1000001\nmax_rate = 1e3\nmax_rate = 1,000\nmax_rate =\n", "", "",
         254,
         {"netstack.cfg: max_rate '1000001' is not 1..1000000, no limit used",
          "netstack.cfg: max_rate '1e3' is not 1..1000000, no limit used",
          "netstack.cfg: max_rate '1,000' is not 1..1000000, no limit used",
          "netstack.cfg: max_rate '' is not 1..1000000, no limit used"},
         false, 0},
        {"status_port", "status_port = 5002\n", "", "", 254, {}, false, 0, 5002},
        {"status_port 0: none", "status_port = 0\n", "", "", 254, {}, false, 0, 0},
        {"bad status_ports: 1002", "status_port = 7\nstatus_port = 65536\nstatus_port = -1\nstatus_port = x\n",
         "", "", 254,
         {"netstack.cfg: status_port '65536' is not 0..65535, 1002 used",
          "netstack.cfg: status_port '-1' is not 0..65535, 1002 used",
          "netstack.cfg: status_port 'x' is not 0..65535, 1002 used"},
         false, 0, 1002},
    };
    // clang-format on
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        NetstackConfig config = parse_netstack_config(c.text, cfg);
        EXPECT_EQ(config.path, cfg);
        // Text handed in directly counts as a found file, even when it sets nothing.
        EXPECT_TRUE(config.file_found);
        // Also checked in the rows that expect an error: the rejected name is still kept in the
        // config as it was given.
        EXPECT_EQ(config.interface, c.interface);
        EXPECT_EQ(config.my_ip, c.my_ip);
        EXPECT_EQ(config.ttl, c.ttl);
        EXPECT_EQ(config.warnings, c.warnings);
        // The error text is printed when the comparison fails, so an unexpected error shows its
        // reason.
        EXPECT_EQ(!config.error.empty(), c.error) << config.error;
        EXPECT_EQ(config.max_rate, c.max_rate);
        EXPECT_EQ(config.status_port, c.status_port);
    }
}

TEST(NetstackConfig, ReadsTheFileNamedByTheEnvironmentOrNothing)
{
    // The environment and the current directory belong to the whole process, so this test changes
    // both for everything that runs beside it and has to put the directory back.
    TempDir dir;
    const std::string path = write_netstack_config(dir.path(), "eth3", "ttl = 12\n");
    ASSERT_EQ(setenv("NETSTACK_CFG", path.c_str(), 1), 0);
    NetstackConfig found = read_netstack_config();
    EXPECT_EQ(found.path, path);
    EXPECT_TRUE(found.file_found);
    EXPECT_EQ(found.interface, "eth3");
    EXPECT_EQ(found.ttl, 12);

    // A missing file is no failure of the read: the defaults hold, file_found is false, and the
    // path is kept so that a later message can name it.
    const std::string missing = dir.file("absent.cfg");
    ASSERT_EQ(setenv("NETSTACK_CFG", missing.c_str(), 1), 0);
    NetstackConfig none = read_netstack_config();
    EXPECT_EQ(none.path, missing);
    EXPECT_FALSE(none.file_found);
    EXPECT_EQ(none.interface, "");
    EXPECT_EQ(none.ttl, 254);

    // Without the variable: netstack.cfg in the current directory.
    ASSERT_EQ(unsetenv("NETSTACK_CFG"), 0);
    // The directory to go back to, kept as an absolute path because a relative one would mean
    // something else after the chdir().
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    NetstackConfig local = read_netstack_config();
    // Back before the results are checked, and with EXPECT so that the checks still run. The
    // process would otherwise stay in a temporary directory that goes away with `dir`.
    EXPECT_EQ(chdir(here), 0);
    EXPECT_EQ(local.path, "netstack.cfg");
    EXPECT_TRUE(local.file_found);
    EXPECT_EQ(local.interface, "eth3");
}

// ---- start ------------------------------------------------------------------------

const std::string ip_failed =
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your configuration.";
// Expected both with no default route and with two of them; exactly one route gives no line. The
// status stays 0 either way, so the stack still starts.
const std::string no_gateway = "Warning: multiple or no default gateway!";

struct CheckCase {
    const char* name;
    std::string setup;   // commands run in the machine namespace: M, S stand for its name and subnet
    std::string config;  // S stands for the subnet
    // 0 when the stack can start; otherwise 3 for a missing or unusable interface, 7 for an
    // address problem and 255 for an address method that is not included.
    int status;
    // The full output in order: warnings from the config, then the fixed message, then the line
    // with the detail. The markers are filled in here as well.
    std::vector<std::string> lines;
};

std::string fill(std::string text, const TestNet& net)
{
    // Each marker is replaced by searching again from the front, so the text put in must not
    // contain the marker or the loop would not end. The 3 is the length of the marker.
    for (std::size_t at; (at = text.find("{M}")) != std::string::npos;)
        text.replace(at, 3, net.machine_ns);
    for (std::size_t at; (at = text.find("{S}")) != std::string::npos;)
        text.replace(at, 3, subnet_of(net));
    return text;
}

TEST(NetstackCheck, ReportsWhatTheInterfaceLacks)
{
    // clang-format off
    const CheckCase cases[] = {
        {"no interface key", "", "ttl = 9\n", 3,
         {"NO PACKET DRIVER FOUND.", "netstack.cfg: no interface configured"}},
        {"unknown interface", "", "interface = eth7\n", 3,
         {"NO PACKET DRIVER FOUND.", "netstack.cfg: interface eth7 does not exist"}},
        {"interface down", "ip -n {M} link set eth0 down", "interface = eth0\n", 3,
         {"NO PACKET DRIVER FOUND.", "netstack.cfg: interface eth0 is down"}},
        // A name is shown in printable text only, whatever bytes the file gave it.
        {"unknown interface with control bytes", "", "interface = .\x1b[2J\x07\n", 3,
         {"NO PACKET DRIVER FOUND.", "netstack.cfg: interface ..[2J. does not exist"}},
        {"interface with a control byte, down", "ip -n {M} link add name \"$(printf 'd\\001')\" type veth peer name d2",
         "interface = d\x01\n", 3, {"NO PACKET DRIVER FOUND.", "netstack.cfg: interface d. is down"}},
        // After the fixed message, one line with what was tried.
        {"no IPv4 address", "ip -n {M} addr flush dev eth0", "interface = eth0\n", 7,
         {ip_failed, "netstack.cfg: interface eth0 has no IPv4 address"}},
        {"my_ip not one of its addresses", "", "interface = eth0\nmy_ip = {S}9\n", 7,
         {ip_failed, "netstack.cfg: my_ip {S}9 is not an address of interface eth0 (it has {S}1)"}},
        {"my_ip not one of its two addresses", "ip -n {M} addr add {S}7/24 dev eth0",
         "interface = eth0\nmy_ip = {S}9\n", 7,
         {ip_failed, "netstack.cfg: my_ip {S}9 is not an address of interface eth0 (it has {S}1 and 1 more)"}},
        {"my_ip of another interface", "", "interface = eth0\nmy_ip = 127.0.0.1\n", 7,
         {ip_failed, "netstack.cfg: my_ip 127.0.0.1 is not an address of interface eth0 (it has {S}1)"}},
        {"my_ip not an address", "", "interface = eth0\nmy_ip = 198.18.1\n", 7,
         {ip_failed, "netstack.cfg: my_ip '198.18.1' is not an IPv4 address"}},
        {"my_ip with a NUL byte", "", "interface = eth0\nmy_ip = {S}1\0x\n"s, 7,
         {ip_failed, "netstack.cfg: my_ip '{S}1.x' is not an IPv4 address"}},
        {"dhcp", "", "interface = eth0\nmy_ip = dhcp\n", 255, {"DHCP is not included in this network stack"}},
        {"bootp", "", "interface = eth0\nmy_ip = BOOTP\n", 255,
         {"BOOTP is not included in this network stack"}},
        {"rarp", "", "interface = eth0\nmy_ip = Rarp\n", 255, {"RARP is not included in this network stack"}},
        {"warnings come first", "", "foo = 1\n", 3,
         {"netstack.cfg: unknown key 'foo' ignored", "NO PACKET DRIVER FOUND.",
          "netstack.cfg: no interface configured"}},
        {"no default gateway", "", "interface = eth0\n", 0, {no_gateway}},
        {"one default gateway", "ip -n {M} route add default via {S}2", "interface = eth0\n", 0, {}},
        {"two default gateways",
         "ip -n {M} route add default via {S}2 && ip -n {M} route add default via {S}3 metric 5",
         "interface = eth0\n", 0, {no_gateway}},
    };
    // clang-format on
    for (const CheckCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new pair for every row, because the setups take the link down, flush addresses or add
        // routes, and a later row would otherwise start from what an earlier one left.
        TestNet net = TestNet::pair();
        if (!c.setup.empty()) {
            ASSERT_EQ(run_setup_command(fill(c.setup, net)), 0);
        }
        NetstackStart start = check_in(net.machine_ns, parse_netstack_config(fill(c.config, net), cfg));
        EXPECT_EQ(start.status, c.status);
        std::vector<std::string> expected;
        for (const std::string& line : c.lines)
            expected.push_back(fill(line, net));
        EXPECT_EQ(start.lines, expected);
        // The fields are compared only for a start that succeeds. Those rows set neither my_ip nor
        // ttl, so the address is the interface's own and the time-to-live the default.
        if (c.status == 0) {
            EXPECT_NE(start.interface_index, 0u);
            EXPECT_EQ(start.my_address, host_address(net.machine_ip));
            EXPECT_EQ(start.ttl, 254);
        }
    }
}

TEST(NetstackCheck, NamesTheFileThatWasNotFound)
{
    TestNet net = TestNet::pair();
    // Built by hand with nothing but a path, as for a file that was not there. The detail line
    // must then say "not found", unlike the row above where the file was there but lacked the key.
    NetstackConfig absent;
    absent.path = "/tmp/nowhere/netstack.cfg";
    NetstackStart start = check_in(net.machine_ns, absent);
    EXPECT_EQ(start.status, 3);
    EXPECT_EQ(start.lines,
              (std::vector<std::string>{"NO PACKET DRIVER FOUND.",
                                        "/tmp/nowhere/netstack.cfg: not found, so no interface configured"}));
}

TEST(NetstackCheck, TakesAGivenSecondaryAddressTheTtlAndTheRate)
{
    TestNet net = TestNet::pair();
    // A second address on the same card. Without my_ip the check would report the first one, so
    // getting this one back shows that the key was followed.
    const std::string secondary = subnet_of(net) + "7";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + secondary + "/24 dev eth0"), 0);
    NetstackStart start = check_in(
        net.machine_ns,
        parse_netstack_config("interface = eth0\nmy_ip = " + secondary + "\nttl = 9\nmax_rate = 500\n", cfg));
    EXPECT_EQ(start.status, 0);
    EXPECT_EQ(start.my_address, host_address(secondary));
    EXPECT_EQ(start.ttl, 9);
    EXPECT_EQ(start.max_rate, 500u);
}

// netstack_start() itself: the lines on standard output, then the exit status.
TEST(NetstackStartDeathTest, PrintsAndEndsWithTheStatus)
{
    // The "fast" style forks and runs the statement straight away, while the "threadsafe" style
    // starts the test program afresh, outside the namespace entered below.
    GTEST_FLAG_SET(death_test_style, "fast");  // the child keeps this thread's namespace
    struct Case {
        std::string config;
        int status;
        // The config lies in a temporary directory whose path differs from run to run, so the
        // patterns allow any text before the file name. The ^ and $ make sure nothing else is
        // printed around the lines.
        const char* output;  // a regular expression over what is printed
    } cases[] = {
        {"ttl = 3\n", 3, "^NO PACKET DRIVER FOUND\\.\n.*netstack\\.cfg: no interface configured\n$"},
        {"interface = eth0\nmy_ip = 198.18.255.9\n", 7,
         "^All attempt \\(config-file/DHCP/BOOTP/RARP\\) to get a IP-address failed\\.\r\n"
         "Check your configuration\\.\n"
         ".*/netstack\\.cfg: my_ip 198\\.18\\.255\\.9 is not an address of interface eth0 "
         "\\(it has 198\\.18\\.[0-9]+\\.1\\)\n$"},
        {"interface = eth0\nmy_ip = dhcp\n", 255, "^DHCP is not included in this network stack\n$"},
    };
    // One pair serves all rows, as none of them changes the network.
    TestNet net = TestNet::pair();
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        const std::string path = dir.file("netstack.cfg");
        // Opened with "w", so each row replaces the config of the one before.
        FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(c.config.c_str(), f);
        std::fclose(f);
        // Set in the parent before the death test, whose child inherits the environment and reads
        // the file through it.
        ASSERT_EQ(setenv("NETSTACK_CFG", path.c_str(), 1), 0);
        // Entered before the death test, so that the forked child starts in the namespace. The
        // child ends inside the statement, and the parent alone goes on to leave.
        int previous = enter_netns(net.machine_ns);
        ASSERT_GE(previous, 0);
        // Standard output goes to standard error, where the death test looks.
        EXPECT_EXIT(
            {
                dup2(2, 1);
                netstack_start();
            },
            ::testing::ExitedWithCode(c.status), c.output);
        leave_netns(previous);
    }
    unsetenv("NETSTACK_CFG");
}

// ---- the wire form ------------------------------------------------------------------

struct WireCase {
    const char* name;
    std::string extra_config;  // S stands for the subnet
    std::string setup;         // M for the machine namespace, S for the subnet
    // What the captured frame must carry, as is `source` below; neither is an input. The first row
    // shows the default, the second a value from the config.
    int ttl;
    std::string source;  // S for the subnet
};

TEST(NetstackWire, SendsOneBroadcastFrameFieldByField)
{
    // clang-format off
    const WireCase cases[] = {
        {"defaults", "", "", 254, "{S}1"},
        {"ttl from the file", "ttl = 9\n", "", 9, "{S}1"},
        {"secondary my_ip", "my_ip = {S}7\n", "ip -n {M} addr add {S}7/24 dev eth0", 254, "{S}7"},
    };
    // clang-format on
    for (const WireCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestNet net = TestNet::pair();
        if (!c.setup.empty()) {
            ASSERT_EQ(run_setup_command(fill(c.setup, net)), 0);
        }

        // The logging PC captures every frame that reaches its eth0.
        Fd capture(socket_in_netns(net.logging_ns, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL)));
        // The capture has to be open before the sender writes, as a packet socket gets nothing
        // that passed before it was there.
        ASSERT_GE(capture.fd, 0) << std::strerror(errno);
        ifreq request{};
        std::strcpy(request.ifr_name, "eth0");
        // The index is looked up in the namespace of the socket, not of the thread. So this finds
        // the logging PC's eth0 although the thread has not entered that namespace.
        ASSERT_EQ(ioctl(capture.fd, SIOCGIFINDEX, &request), 0);
        // Ties the capture to eth0; a packet socket that is not bound to an interface would also
        // hear the others of its namespace, such as lo.
        sockaddr_ll at{};
        at.sll_family = AF_PACKET;
        at.sll_protocol = htons(ETH_P_ALL);
        at.sll_ifindex = request.ifr_ifindex;
        ASSERT_EQ(bind(capture.fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        timeval limit{3, 0};  // a safeguard only: the frame is there long before
        ASSERT_EQ(setsockopt(capture.fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);

        Endpoint sender;
        ASSERT_TRUE(open_in(net.machine_ns, fill("interface = eth0\n" + c.extra_config, net), sender.e,
                            position_port));
        ifreq hw{};
        std::strcpy(hw.ifr_name, "eth0");
        // Asked through the sender's own socket, so this is the eth0 of the machine namespace and
        // not the one that captures.
        ASSERT_EQ(ioctl(sender.e.fd, SIOCGIFHWADDR, &hw), 0);  // the machine's card address
        const unsigned char* mac = reinterpret_cast<unsigned char*>(hw.ifr_hwaddr.sa_data);

        PositionPacket packet;
        packet.position[axis_x] = 1.0f;
        EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);
        // The counter goes up with the write itself, whether or not anyone has heard the datagram.
        EXPECT_EQ(sender.e.sent, 1u);

        unsigned char frame[2048];
        ssize_t n = recv(capture.fd, frame, sizeof frame, 0);
        // 14 bytes of Ethernet, 20 of IPv4, 8 of UDP and 16 of data make 58. A longer frame passes
        // too, since short Ethernet frames may be padded.
        ASSERT_GE(n, 14 + 20 + 8 + 16) << "no frame captured: " << std::strerror(errno);

        // Ethernet II: broadcast, from the card, IPv4 (no address resolution first:
        // this is the first frame on the wire).
        EXPECT_EQ(std::vector<unsigned char>(frame, frame + 6), std::vector<unsigned char>(6, 0xff));
        EXPECT_EQ(std::vector<unsigned char>(frame + 6, frame + 12),
                  std::vector<unsigned char>(mac, mac + 6));
        // An ASSERT, because the offsets below mean nothing in a frame that is not IPv4.
        ASSERT_EQ(be16(frame + 12), 0x0800);
        // IPv4
        const unsigned char* ip = frame + 14;
        EXPECT_EQ(ip[0] >> 4, 4);
        // The header length in 32-bit words: 5 is 20 bytes, so there are no options. The UDP
        // header is looked for at ip + 20 on that ground.
        EXPECT_EQ(ip[0] & 0x0f, 5);
        EXPECT_EQ(ip[1], 0);  // type of service
        // The total length counts the IPv4 header, the UDP header and the data, 20 + 8 + 16, but
        // not the Ethernet header.
        EXPECT_EQ(be16(ip + 2), 44);
        // The two ends share one link, so no router has lowered the value and it arrives as it was
        // set.
        EXPECT_EQ(ip[8], c.ttl);
        EXPECT_EQ(ip[9], 17);
        EXPECT_EQ(be32(ip + 12), host_address(fill(c.source, net)));
        EXPECT_EQ(be32(ip + 16), 0xffffffffu);
        std::uint32_t sum = 0;  // the header checksum makes the header sum to 0xffff
        for (int i = 0; i < 20; i += 2)
            sum += be16(ip + i);
        // Folds the carries back in, as ones' complement addition asks: 0x2fffd becomes 0xfffd + 2
        // = 0xffff. The loop repeats the step because one fold can produce a new carry.
        while (sum > 0xffff)
            sum = (sum & 0xffff) + (sum >> 16);
        EXPECT_EQ(sum, 0xffffu);
        // UDP
        const unsigned char* udp = ip + 20;
        EXPECT_EQ(be16(udp + 0), 1001);
        EXPECT_EQ(be16(udp + 2), 1001);
        // The UDP length counts its own 8-byte header: 8 + 16.
        EXPECT_EQ(be16(udp + 4), 24);
        // In UDP over IPv4 a 0 here means that no checksum was computed. It comes from the
        // udp_mode_no_checksum that open_in() sets.
        EXPECT_EQ(be16(udp + 6), 0);
        // 1.0f is 0x3f800000, sent low byte first. The other twelve bytes are zero, as the rest of
        // the packet was left at its defaults.
        const unsigned char expected[16] = {0x00, 0x00, 0x80, 0x3f};
        EXPECT_EQ(std::vector<unsigned char>(udp + 8, udp + 24),
                  std::vector<unsigned char>(expected, expected + 16));
    }
}

// ---- receiving ----------------------------------------------------------------------

TEST(NetstackReceive, TakesBroadcastsAndUnicastsInOrderInOneBatch)
{
    TestNet net = TestNet::pair();
    // The datagrams below cover the three ways of addressing, limited broadcast, unicast and
    // subnet broadcast, and sizes equal to, above and below the 16 data bytes an endpoint keeps,
    // plus an empty one.
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    ASSERT_TRUE(from.ok());
    // A socket of the logging PC's own that hears the last datagram, which then
    // tells that all before it have been delivered too.
    TestBroadcaster marker(net.logging_ns, on_eth0(7777));
    ASSERT_TRUE(marker.ok());

    std::string sixteen, forty, six;
    for (int i = 0; i < 16; ++i)
        sixteen += static_cast<char>(0xa0 + i);
    for (int i = 0; i < 40; ++i)
        forty += static_cast<char>(i);
    six = "\x0a\x0b\x0c\x0d\x0e\x0f";
    {
        // Linux queues frames of a veth pair per CPU. Sending from one CPU keeps them in order,
        // and the marker's datagram can stand for all those before it only if that order holds.
        OnOneCpu pinned;
        ASSERT_TRUE(from.send(sixteen, "255.255.255.255", 1001));
        ASSERT_TRUE(from.send(forty, net.logging_ip, 1001));
        ASSERT_TRUE(from.send(six, subnet_of(net) + "255", 1001));
        // An empty datagram is still a datagram: it takes a place in the batch with length 0 and
        // must not be mistaken for the end of the queue.
        ASSERT_TRUE(from.send("", "255.255.255.255", 1001));
        ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    }
    ASSERT_TRUE(readable_within(marker.fd(), 5000));

    UdpDatagram batch[udp_receive_batch];
    // All four in one call. The "end" datagram went to the marker's port, so it is not among them.
    ASSERT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 4);
    // clang-format off
    const struct {
        std::string bytes;
        // The length as sent, which can be more than the bytes kept: the datagram of 40 bytes
        // reports 40 while `copied` is 16.
        unsigned length;
    } expected[] = {{sixteen, 16}, {forty.substr(0, 16), 40}, {six, 6}, {"", 0}};
    // clang-format on
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(batch[i].length, expected[i].length);
        EXPECT_EQ(batch[i].copied, expected[i].bytes.size());
        EXPECT_EQ(std::string(reinterpret_cast<char*>(batch[i].data), batch[i].copied), expected[i].bytes);
        EXPECT_EQ(batch[i].source, host_address(net.machine_ip));
        EXPECT_EQ(batch[i].source_port, 5555);
    }
    // With nothing queued the call returns 0 at once; this is neither an error nor a wait, and
    // drain() below relies on it.
    EXPECT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 0);
}

// The kernel's receive time of each datagram, on the wall clock, once asked for.
TEST(NetstackReceive, StampsEachDatagramWithItsArrivalOnceAskedTo)
{
    // Reads the clock that the kernel's stamps are compared with, as nanoseconds since 1970. A
    // steady clock would have another zero point and could not be compared.
    auto wall_ns = [] {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
    };
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    TestBroadcaster marker(net.logging_ns, on_eth0(7777));
    ASSERT_TRUE(from.ok() && marker.ok());
    UdpDatagram batch[udp_receive_batch];

    // Without: no time.
    ASSERT_TRUE(from.send("plain", "255.255.255.255", 1001));
    ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    ASSERT_TRUE(readable_within(marker.fd(), 5000));
    ASSERT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 1);
    // 0 is the mark for "no arrival time", not a time.
    EXPECT_EQ(batch[0].received_ns, 0u);

    ASSERT_EQ(udp_stamp_arrivals(logger.e), 0);
    // Taken before the first send, so no stamp of these datagrams can be earlier.
    const std::uint64_t before = wall_ns();
    ASSERT_TRUE(from.send("first", "255.255.255.255", 1001));
    ASSERT_TRUE(from.send("second", "255.255.255.255", 1001));
    ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    ASSERT_TRUE(readable_within(marker.fd(), 5000));
    ASSERT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 2);
    const std::uint64_t after = wall_ns();
    // (Right after the first socket asks, the kernel may switch its stamping
    // on a moment late and stamp a datagram when it is taken: so no bound
    // tighter than the take.)
    EXPECT_GE(batch[0].received_ns, before);
    EXPECT_LE(batch[0].received_ns, batch[1].received_ns);
    EXPECT_LE(batch[1].received_ns, after);
    UdpEndpoint closed;
    // An endpoint that was never opened gives a negative errno, like the other calls, and not a
    // silent success.
    EXPECT_EQ(udp_stamp_arrivals(closed), -EBADF);
}

TEST(NetstackReceive, TakesAtMostMaxAtATime)
{
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    ASSERT_TRUE(from.ok());
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(from.send(std::string(1, 'a' + i), net.logging_ip, 1001));
    std::vector<UdpDatagram> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < 3 && std::chrono::steady_clock::now() < deadline) {
        udp_wait(logger.e, nullptr, 0, 100);
        // Room for a single datagram: a udp_receive() that took more than its limit would write
        // past this array.
        UdpDatagram one[1];
        int n = udp_receive(logger.e, one, 1);
        ASSERT_GE(n, 0);
        ASSERT_LE(n, 1);
        // A wait can end with nothing to take, so 0 is accepted here and the loop goes on until
        // three have come or the time is up.
        if (n == 1) got.push_back(one[0]);
    }
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(got[i].data[0], 'a' + i);
}

TEST(NetstackReceive, TwoEndpointsOnOnePortBothGetABroadcast)
{
    TestNet net = TestNet::pair();
    // Each open_in() starts the stack again, the last time in another namespace. The endpoints
    // opened before must keep working, since each has a socket of its own.
    Endpoint first, second, sender;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", first.e, position_port, true));
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", second.e, position_port, true));
    // The stack's own sender on the machine, checksum 0: taken like any other.
    ASSERT_TRUE(open_in(net.machine_ns, "interface = eth0\n", sender.e, position_port));
    PositionPacket packet;
    // 8.625f is 0x410a0000, so its third byte on the wire is 0x0a, the code of a line feed. It is
    // checked below to show that the data pass as raw bytes and not as text.
    packet.position[axis_x] = 8.625f;
    ASSERT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);
    // A broadcast is handed to every matching socket of the port, while a unicast goes to one of
    // them; this is why the test broadcasts.
    for (UdpEndpoint* e : {&first.e, &second.e}) {
        std::vector<UdpDatagram> got = take(*e, 1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].length, 16u);
        EXPECT_EQ(std::memcmp(got[0].data, &packet, 16), 0);
        EXPECT_EQ(got[0].data[2], 0x0a);
        EXPECT_EQ(got[0].source, host_address(net.machine_ip));
        EXPECT_EQ(got[0].source_port, 1001);
    }
}

TEST(NetstackReceive, AnEndpointWithoutReceiveAreaQueuesNothing)
{
    TestNet net = TestNet::pair();
    // Two endpoints on the same port, one with a receive area and one without. The witness shows
    // that the datagrams did reach the host, without which an empty queue would prove nothing.
    Endpoint witness, mute;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", mute.e, position_port));
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", witness.e, position_port, true));
    TestBroadcaster from(net.machine_ns, on_eth0(1001));
    ASSERT_TRUE(from.ok());
    {
        OnOneCpu pinned;
        ASSERT_TRUE(from.send("first", "255.255.255.255", 1001));
        ASSERT_TRUE(from.send("second", subnet_of(net) + "255", 1001));
    }
    // Once the witness has the second, the first has been handed to both.
    std::vector<UdpDatagram> got = take(witness.e, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got.back().data), got.back().copied), "second");
    char byte;
    // Reads the socket directly, without waiting: -1 with EAGAIN means that the queue is empty,
    // where a queued datagram would have given its size.
    EXPECT_EQ(recv(mute.e.fd, &byte, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
}

// ---- opening and writing --------------------------------------------------------------

TEST(NetstackOpen, FailsWhenThePortIsHeldWithoutSharingOrTheStackIsStopped)
{
    TestNet net = TestNet::pair();
    // Holds the port before the stack tries it, and without sharing, so the bind of the endpoint
    // has to be refused.
    TestBroadcaster holder(net.logging_ns, on_eth0(1001, /*share=*/false));
    ASSERT_TRUE(holder.ok());

    // Enters the namespace itself and does not use open_in(), which would record the refused open
    // as a failure of the test.
    int previous = enter_netns(net.logging_ns);
    ASSERT_GE(previous, 0);
    ASSERT_TRUE(netstack_start_from(netstack_check(parse_netstack_config("interface = eth0\n", cfg))));
    UdpEndpoint endpoint;
    EXPECT_EQ(udp_open(endpoint, 1001, 0, 1001), -EADDRINUSE);
    EXPECT_EQ(endpoint.fd, -1);
    // After a failed open the endpoint has no descriptor but remembers the step and the port, from
    // which udp_open_failure() builds its text.
    EXPECT_EQ(endpoint.failed_step, UdpStep::bind_port);
    EXPECT_EQ(udp_open_failure(endpoint, -EADDRINUSE),
              "bind to UDP port 1001: Address already in use: another program of this host holds the "
              "port without sharing it");
    // The same endpoint object can be opened again after a failure; only the local port differs
    // from the first try.
    EXPECT_EQ(udp_open(endpoint, 1002, 0, 1001), 0);  // another port is free
    EXPECT_GE(endpoint.fd, 0);
    close_endpoint(endpoint);

    NetstackStart failed;
    // Handing over a failed start also ends the good one from above: the next udp_open() is
    // refused although the port is free.
    failed.status = netstack_no_packet_driver;
    EXPECT_FALSE(netstack_start_from(failed));
    EXPECT_EQ(udp_open(endpoint, 1002, 0, 1001), -EINVAL);
    EXPECT_EQ(endpoint.fd, -1);
    // -EINVAL from a stack that is not started gets a sentence of its own, not the system's
    // "Invalid argument".
    EXPECT_EQ(udp_open_failure(endpoint, -EINVAL), "open UDP port 1002: the network stack is not started");
    leave_netns(previous);
}

TEST(NetstackWrite, ReturnsTheErrorWithoutWaitingWhenTheLinkIsDown)
{
    TestNet net = TestNet::pair();
    Endpoint sender;
    ASSERT_TRUE(open_in(net.machine_ns, "interface = eth0\n", sender.e, position_port));
    PositionPacket packet;
    EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);
    // Taking the link down removes its routes, hence "network unreachable" from the writes that
    // follow.
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " link set eth0 down"), 0);
    EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), -ENETUNREACH);
    // A second write gives the same error straight away: the first failure neither blocks the
    // endpoint nor is passed over in silence.
    EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), -ENETUNREACH);
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " link set eth0 up"), 0);
    // The same endpoint sends again once the link is back, with no need to open it anew.
    EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);
    // Four writes in all: the first and the last sent, the two between them failed. A failed write
    // is not counted as sent.
    EXPECT_EQ(sender.e.sent, 2u);
    EXPECT_EQ(sender.e.send_errors, 2u);
    // Still holds the old error after a later write succeeded, so it tells the last failure and
    // not the present state.
    EXPECT_EQ(sender.e.last_send_error, -ENETUNREACH);
}

TEST(NetstackWrite, SendsUnicastToAGivenPeer)
{
    TestNet net = TestNet::pair();
    Endpoint logger, sender;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    ASSERT_TRUE(open_in(net.machine_ns, "interface = eth0\n", sender.e, position_port, false,
                        host_address(net.logging_ip)));
    // Any bytes can be written, not only a position packet. The peer's address was given to
    // open_in() in host byte order.
    ASSERT_EQ(udp_write(sender.e, "abc", 3), 0);
    std::vector<UdpDatagram> got = take(logger.e, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].length, 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got[0].data), 3), "abc");
}

TEST(NetstackWait, ReturnsForAReadableExtraDescriptor)
{
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Written before the wait begins, so the pipe is already readable and the wait ends at once.
    ASSERT_EQ(write(pipe_fds[1], "k", 1), 1);
    // Entries of -1 are passed over, so a caller can leave places for descriptors it does not
    // have. The pipe sits between two of them to show that the list is read to its end.
    const int extra[3] = {-1, pipe_fds[0], -1};
    udp_wait(logger.e, extra, 3, -1);  // no limit: only the pipe can end it
    UdpDatagram batch[4];
    // The wait ended for the pipe, not for a datagram, so there is nothing to take; callers must
    // expect a wait that yields none.
    EXPECT_EQ(udp_receive(logger.e, batch, 4), 0);
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

// ---- a sender beside receivers ---------------------------------------------------------

// A unicast goes to one socket of the port only, the newest that matches it. An
// endpoint that sends must never be that one, before its first write as after it.
TEST(NetstackOpen, ASendingEndpointNeverTakesAUnicastMeantForAReceiverBesideIt)
{
    // clang-format off
    const struct {
        const char* name;
        std::string extra_config;  // S stands for the subnet
        std::string setup;         // M for the machine namespace, S for the subnet
        // Covers both states of the sending endpoint, as its first write might change which
        // datagrams its socket matches.
        bool write_first;
    } cases[] = {
        {"before its first write", "", "", false},
        {"after a write", "", "", true},
        {"writing from a secondary my_ip", "my_ip = {S}7\n", "ip -n {M} addr add {S}7/24 dev eth0", true},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TestNet net = TestNet::pair();
        if (!c.setup.empty()) {
            ASSERT_EQ(run_setup_command(fill(c.setup, net)), 0);
        }
        // Both live in the machine namespace on the same port. The order of the two opens is the
        // point of the test, because the kernel would favour the newer socket.
        Endpoint receiver, sender;
        ASSERT_TRUE(open_in(net.machine_ns, "interface = eth0\n", receiver.e, position_port, true));
        // Opened last: the newest socket of the port.
        ASSERT_TRUE(open_in(net.machine_ns, fill("interface = eth0\n" + c.extra_config, net), sender.e,
                            position_port));
        PositionPacket packet;
        if (c.write_first) {
            ASSERT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);
        }
        TestBroadcaster from(net.logging_ns, on_eth0(5555));
        ASSERT_TRUE(from.ok());
        // Bound in the machine namespace this time, as that is where the unicast goes.
        TestBroadcaster marker(net.machine_ns, on_eth0(7777));
        ASSERT_TRUE(marker.ok());
        {
            OnOneCpu pinned;
            ASSERT_TRUE(from.send("unicast", net.machine_ip, 1001));
            ASSERT_TRUE(from.send("end", net.machine_ip, 7777));
        }
        ASSERT_TRUE(readable_within(marker.fd(), 5000));
        UdpDatagram batch[udp_receive_batch];
        // The number taken is not fixed here, so the batch is searched for the unicast instead of
        // being compared with a count of 1.
        const int taken = udp_receive(receiver.e, batch, udp_receive_batch);
        bool found = false;
        for (int i = 0; i < taken; ++i)
            found |= std::string(reinterpret_cast<char*>(batch[i].data), batch[i].copied) == "unicast";
        EXPECT_TRUE(found) << taken << " datagrams taken, none the unicast";
    }
}

TEST(NetstackOpen, AFailedOpenSaysWhatWasTriedAndWhy)
{
    // clang-format off
    const struct {
        // The step chooses the advice, not the error alone: a refused port bind names
        // cap_net_bind_service, a refused bind to the interface cap_net_raw.
        UdpStep step;
        int error;
        const char* line;
    } cases[] = {
        {UdpStep::bind_port, -EACCES,
         "bind to UDP port 1001: Permission denied: run as root or give the program cap_net_bind_service"},
        {UdpStep::bind_port, -EADDRINUSE,
         "bind to UDP port 1001: Address already in use: another program of this host holds the port "
         "without sharing it"},
        {UdpStep::socket, -EMFILE, "create a UDP socket: Too many open files"},
        {UdpStep::bind_device, -EPERM,
         "bind UDP port 1001 to interface eth0: Operation not permitted: run as root or give the program "
         "cap_net_raw"},
        {UdpStep::connect, -ENETUNREACH,
         "connect UDP port 1001 to 255.255.255.255 port 1001: Network is unreachable"},
        {UdpStep::ttl, -EINVAL, "set time-to-live 254 (IP_TTL): Invalid argument"},
        {UdpStep::start, -EINVAL, "open UDP port 1001: the network stack is not started"},
    };
    // clang-format on
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // No socket is opened. The fields that a failed udp_open() leaves behind are filled in by
        // hand, which lets the test reach errors that are hard to provoke, such as running out of
        // descriptors.
        UdpEndpoint endpoint;
        endpoint.local_port = 1001;
        endpoint.remote_ip = 0xffffffffu;
        endpoint.remote_port = 1001;
        endpoint.interface_index = 2;
        std::strcpy(endpoint.interface, "eth0");
        // The time-to-live is not set here; the 254 in the expected line is the endpoint's own
        // default.
        endpoint.failed_step = c.step;
        EXPECT_EQ(udp_open_failure(endpoint, c.error), c.line);
    }
}

// ---- what a receiving endpoint takes ---------------------------------------------------

TEST(NetstackReceive, AReceivingEndpointHearsOnlyTheStacksInterface)
{
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    TestBroadcaster local(net.logging_ns);
    ASSERT_TRUE(local.ok());
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    ASSERT_TRUE(from.ok());
    TestBroadcaster marker(net.logging_ns, on_eth0(7777));
    ASSERT_TRUE(marker.ok());
    {
        OnOneCpu pinned;
        // Sent first, so that it would stand at the front of the batch if the endpoint heard lo.
        // The port is right, and just the interface is wrong.
        ASSERT_TRUE(local.send("by lo", "127.0.0.1", 1001));
        ASSERT_TRUE(from.send("by eth0", net.logging_ip, 1001));
        ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    }
    ASSERT_TRUE(readable_within(marker.fd(), 5000));
    UdpDatagram batch[udp_receive_batch];
    ASSERT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(batch[0].data), batch[0].copied), "by eth0");
}

// Sends `count` numbered 16-byte datagrams to the logging PC, then a marker to
// a socket of its own; returns once the marker has arrived, and with it all before.
void flood(const TestNet& net, int count)
{
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    // An ASSERT in a helper ends the helper only: the failure is recorded, and the calling test
    // goes on with its next line.
    ASSERT_TRUE(from.ok());
    TestBroadcaster marker(net.logging_ns, on_eth0(7777));
    ASSERT_TRUE(marker.ok());
    OnOneCpu pinned;
    for (int i = 0; i < count; ++i) {
        std::string bytes(16, '\0');
        // The number goes into the first four bytes, in the byte order of this machine; the other
        // twelve stay zero.
        std::memcpy(bytes.data(), &i, sizeof i);
        ASSERT_TRUE(from.send(bytes, net.logging_ip, 1001));
    }
    // Goes to a socket with a queue of its own, so it gets through even when the endpoint under
    // test is full and drops.
    ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    ASSERT_TRUE(readable_within(marker.fd(), 5000));
}

// Takes every datagram waiting; returns how many.
std::uint64_t drain(UdpEndpoint& endpoint)
{
    // Stops at the first call that returns 0 or an error. An error is not reported, so it shows up
    // as datagrams missing from the count.
    std::uint64_t taken = 0;
    UdpDatagram batch[udp_receive_batch];
    for (int n; (n = udp_receive(endpoint, batch, udp_receive_batch)) > 0;)
        taken += static_cast<std::uint64_t>(n);
    return taken;
}

TEST(NetstackReceive, CountsTheDatagramsTheKernelDroppedForWantOfRoom)
{
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port));
    // Asked for directly, as open_in() would give 1 MiB, which could hold the whole flood without
    // a drop.
    ASSERT_EQ(udp_enable_receive(logger.e, 4096), 0);  // room for a few datagrams only
    std::uint64_t sent = 0, taken = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        // Nothing is taken while the 200 arrive, so the small area overflows and the kernel drops
        // the rest.
        flood(net, 200);
        sent += 200;
        taken += drain(logger.e);
        // Makes sure that something was dropped. Without it the comparison below could pass as 0
        // equal to 0.
        ASSERT_LT(taken, sent) << "the area held every datagram: nothing to count";
        // The kernel tells its count with the next datagram it queues.
        flood(net, 1);
        sent += 1;
        taken += drain(logger.e);
        // Whatever was sent and not taken was dropped. If 5 of the 200 were kept, and then the one
        // after them, this is 201 - 6 = 195. The second round shows that the count runs on and
        // does not start again.
        EXPECT_EQ(udp_kernel_drops(logger.e), sent - taken);
    }
}

// The receivers' way: the kernel tells nothing with the datagrams, and a read
// of the socket's own counter gives every drop, also those after the last
// datagram taken.
TEST(NetstackReceive, ReadsTheDropsFromTheSocketWhenTheyAreNotTold)
{
    TestNet net = TestNet::pair();
    Endpoint logger;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port));
    ASSERT_EQ(udp_enable_receive(logger.e, 4096), 0);  // room for a few datagrams only
    // From here on the drops do not come with the datagrams, so the stored count changes only when
    // it is read from the socket.
    ASSERT_EQ(udp_read_drops_only(logger.e), 0);
    // read_before is the stored count after the last reading, 0 at first. It must stay unchanged
    // through the next flood and drain.
    std::uint64_t sent = 0, taken = 0, read_before = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        flood(net, 200);
        sent += 200;
        taken += drain(logger.e);
        ASSERT_LT(taken, sent) << "the area held every datagram: nothing to count";
        flood(net, 1);
        sent += 1;
        taken += drain(logger.e);
        EXPECT_EQ(udp_kernel_drops(logger.e), read_before) << "told with a datagram";
        // Asks the socket itself. The reading also updates the stored count, as the next line
        // checks, so the order of these three comparisons matters.
        EXPECT_EQ(udp_read_kernel_drops(logger.e), sent - taken);
        EXPECT_EQ(udp_kernel_drops(logger.e), sent - taken);
        read_before = sent - taken;
    }
}

// Takes a capability out of this thread's effective set for as long as it lives.
class WithoutCapability {
public:
    // capability -1: none.
    explicit WithoutCapability(int capability)
    {
        // With -1, or if the present sets cannot be read, nothing is changed and dropped() stays
        // false, so the destructor has nothing to undo.
        if (capability < 0 || syscall(SYS_capget, &header_, saved_) != 0) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        // The sets are split into words of 32 capabilities. CAP_NET_ADMIN is number 12, so this
        // clears bit 12 of the first word.
        lowered[capability / 32].effective &= ~(1u << (capability % 32));
        // Only the effective set is lowered. The permitted set keeps the capability, and that is
        // what allows the destructor to raise it again.
        dropped_ = syscall(SYS_capset, &header_, lowered) == 0;
    }
    ~WithoutCapability()
    {
        if (dropped_) syscall(SYS_capset, &header_, saved_);
    }
    bool dropped() const { return dropped_; }

private:
    // The 0 is the process id and stands for the calling thread, so the object has to be destroyed
    // on the thread that made it.
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    // Two elements, because version 3 of the interface passes 64 capabilities as two halves; with
    // one, capget would write past the end.
    __user_cap_data_struct saved_[2] = {};
    bool dropped_ = false;
};

std::size_t receive_area_limit()
{
    // Stays 0 when the file cannot be opened or does not begin with a number, and the caller
    // checks for that.
    std::size_t limit = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re")) {
        if (std::fscanf(f, "%zu", &limit) != 1) limit = 0;
        std::fclose(f);
    }
    return limit;
}

TEST(NetstackReceive, SaysWhatGivesTheWholeReceiveAreaWhenTheKernelGrantsLess)
{
    const std::size_t limit = receive_area_limit();
    ASSERT_GT(limit, 0u);
    // Above the limit for a plain request, so the two rows must differ. With a limit of 212992
    // this asks for 278528: the area is 557056 with the capability and 425984 without it.
    const std::size_t asked = limit + 65536;  // more than the kernel grants without CAP_NET_ADMIN
    const std::string rest = " of the " + std::to_string(asked) + " bytes asked (net.core.rmem_max is " +
                             std::to_string(limit) + "); for the full area give the program CAP_NET_ADMIN " +
                             "or set net.core.rmem_max to " + std::to_string(asked) + " or more";
    // clang-format off
    const struct {
        const char* name;
        bool net_admin;
        std::size_t area;  // as the kernel accounts it: twice what it grants
        // Empty when the whole area was granted, so the text itself tells whether there is
        // anything to report.
        std::string shortfall;
    } cases[] = {
        {"with CAP_NET_ADMIN", true, 2 * asked, ""},
        {"without", false, 2 * limit, "Receive area: the kernel granted " + std::to_string(limit) + rest},
    };
    // clang-format on
    TestNet net = TestNet::pair();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint logger;
        ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port));
        {
            // Lowered just around the request for the area, as opening the endpoint and entering
            // the namespace come before it and need privileges of their own.
            WithoutCapability lowered(c.net_admin ? -1 : CAP_NET_ADMIN);
            // Fails the row if the capability could not be lowered, since the request would then
            // be granted in full and the shortfall never arise.
            ASSERT_EQ(lowered.dropped(), !c.net_admin);
            ASSERT_EQ(udp_enable_receive(logger.e, asked), 0);
        }
        EXPECT_EQ(udp_receive_area(logger.e), c.area);
        EXPECT_EQ(udp_receive_area_shortfall(logger.e), c.shortfall);
    }
}

// ---- the rate ----------------------------------------------------------------------------

TEST(NetstackWrite, MaxRateHoldsBackWritesThatComeTooSoon)
{
    TestNet net = TestNet::pair();
    Endpoint logger, sender;
    ASSERT_TRUE(open_in(net.logging_ns, "interface = eth0\n", logger.e, position_port, true));
    ASSERT_TRUE(open_in(net.machine_ns, "interface = eth0\nmax_rate = 1\n", sender.e, position_port));
    // max_rate is kept as the time between two datagrams: 1 a second gives 1,000,000,000 ns.
    EXPECT_EQ(sender.e.send_interval_ns, 1'000'000'000u);
    PositionPacket packet;
    // A held write also returns 0, so the caller cannot tell it from a sent one by the result; the
    // two counters below do.
    for (float x : {1.0f, 2.0f, 3.0f}) {
        packet.position[axis_x] = x;
        EXPECT_EQ(udp_write(sender.e, &packet, sizeof packet), 0);  // a second apart at the least
    }
    EXPECT_EQ(sender.e.sent, 1u);
    EXPECT_EQ(sender.e.held, 2u);
    TestBroadcaster marker(net.logging_ns, on_eth0(7777));
    ASSERT_TRUE(marker.ok());
    TestBroadcaster from(net.machine_ns, on_eth0(5555));
    ASSERT_TRUE(from.ok());
    ASSERT_TRUE(from.send("end", net.logging_ip, 7777));
    ASSERT_TRUE(readable_within(marker.fd(), 5000));
    UdpDatagram batch[udp_receive_batch];
    // One datagram and no more: held writes are dropped, not queued to go out later.
    ASSERT_EQ(udp_receive(logger.e, batch, udp_receive_batch), 1);
    float x = 0;
    // Copied out, since the received bytes need not be aligned for a float. The value is that of
    // the first write, not of the newest.
    std::memcpy(&x, batch[0].data, sizeof x);
    EXPECT_EQ(x, 1.0f);
}

// The max_rate schedule over a clock the test moves: a sender that sleeps
// until each datagram is due and wakes `late_ns(wake)` after it (a busy
// machine), each pass taking 2 µs, for `seconds` seconds.
struct LatePace {
    const char* name;
    std::uint32_t max_rate;
    // Given the number of the wake-up, counted from 0, and returns how many nanoseconds late it
    // comes, so a row can be late at chosen ones only.
    std::function<std::uint64_t(std::uint64_t wake)> late_ns;
    int seconds;
    // 0 unless a row stalls for longer than the schedule makes up; the 200 ms stall at 1000 a
    // second costs 200.
    int lost = 0;  // datagrams of the run that are not made up
};

std::vector<std::uint64_t> send_times(const LatePace& c, std::uint64_t start_ns)
{
    // No socket is needed: udp_rate_allows() is given the time and works on the fields of the
    // endpoint, so the run takes no real time and gives the same result each time.
    UdpEndpoint e;
    e.send_interval_ns = 1'000'000'000ull / c.max_rate;
    // The first datagram is due at the very start, so it goes out without a sleep before it.
    e.next_send_ns = start_ns;
    std::vector<std::uint64_t> sent;
    std::uint64_t now = start_ns;
    std::uint64_t wakes = 0;
    const std::uint64_t end_ns = start_ns + static_cast<std::uint64_t>(c.seconds) * 1'000'000'000u;
    while (now < end_ns) {
        // Sleeps only when the next datagram is not due yet. If it is due at start + 1 ms and the
        // wake-up comes 50 µs late, the clock moves to start + 1.05 ms. A sender that is behind
        // skips the sleep, which uses up no wake-up number, and catches up at one pass every 2 µs.
        if (now < e.next_send_ns) now = e.next_send_ns + c.late_ns(wakes++);  // the sleep
        // The time is checked again because the sleep may have carried the clock past the end of
        // the run; such a datagram is not counted.
        if (udp_rate_allows(e, now) && now < end_ns) sent.push_back(now);
        now += 2'000;  // the pass: read the card, write
    }
    return sent;
}

TEST(NetstackRate, LateWakeUpsAreMadeUpWithoutGoingAheadOfTheRate)
{
    constexpr std::uint64_t ms = 1'000'000;
    const LatePace cases[] = {
        {"woken 50 us late", 1000, [](std::uint64_t) { return 50'000ull; }, 4},
        {"every tenth wake-up 5 ms late", 1000, [](std::uint64_t w) { return w % 10 == 3 ? 5 * ms : 50'000; }, 4},
        {"every third wake-up 8 ms late", 1000, [](std::uint64_t w) { return w % 3 == 0 ? 8 * ms : 50'000; }, 10},
        {"one wake-up 15 ms late", 1000, [](std::uint64_t w) { return w == 400 ? 15 * ms : 50'000; }, 4},
        {"every wake-up 3 ms late", 1000, [](std::uint64_t) { return 3 * ms; }, 4},
        {"max_rate 100, woken 8 ms late at times", 100, [](std::uint64_t w) { return w % 4 == 1 ? 8 * ms : 200'000; },
         4},
        // Stopped for 200 ms: not made up (a restart from then), and no burst of 200 after it.
        {"a stall of 200 ms", 1000, [](std::uint64_t w) { return w == 1500 ? 200 * ms : 50'000; }, 4, 200},
    };
    const std::uint64_t start = 1'000'000'000;
    for (const LatePace& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::uint64_t> sent = send_times(c, start);
        // In nanoseconds: 1,000,000 for 1000 a second and 10,000,000 for 100 a second, the same
        // division as in send_times().
        const std::uint64_t interval = 1'000'000'000ull / c.max_rate;
        // The rate over the run: max_rate, within 0.1 % (the stall's run less
        // what it lost). A run that ends in a late wake-up is short by what
        // that one holds up, made up just after.
        const double rate = static_cast<double>(sent.size()) / c.seconds;
        // Without a stall, 1000 a second may be off by 1, so 4 s must give 3996 to 4004 datagrams.
        // The stall's run loses 200 in 4 s and is held to 1000 - 50 = 950 a second.
        EXPECT_NEAR(rate, c.max_rate - static_cast<double>(c.lost) / c.seconds, c.max_rate * 0.001) << sent.size();
        // Never ahead of the schedule: the k-th datagram not before k intervals.
        for (std::size_t k = 0; k < sent.size(); ++k)
            ASSERT_GE(sent[k] - start, k * interval) << "datagram " << k;
        // Any second, wherever it begins, holds at most max_rate and what
        // udp_rate_catch_up_ns makes up.
        const std::size_t most = c.max_rate + udp_rate_catch_up_ns / interval;
        // A sliding window: the times ascend, so b never has to move back, and b - a is the number
        // of datagrams in the second that begins with datagram a. Windows that begin at a datagram
        // are enough, because one that begins between two holds no more than the one beginning at
        // the next.
        for (std::size_t a = 0, b = 0; a < sent.size(); ++a) {
            while (b < sent.size() && sent[b] < sent[a] + 1'000'000'000u) ++b;
            ASSERT_LE(b - a, most) << "the second from datagram " << a;
        }
    }
}

}  // namespace
