// SPDX-License-Identifier: MIT
// The network stack: UDP over kernel sockets.
//
// Two levels. The upper one is what the programs call (configuration, start,
// open, set mode, write, enable receive, receive, wait): it keeps the state of
// the stack and of each endpoint and speaks host byte order. The lower one, in
// the namespace `kernel` at the end of the file, is all that touches the
// kernel: sockets, socket options, netlink, /proc and the clock, and the
// reading of a dotted quad into the kernel's address. Its calls return 0 (or
// a count, a descriptor) or a negative errno, or what their declaration at
// the top of the file says; addresses and ports change byte order only
// there, where they cross into or out of the kernel's structures. The upper
// level holds no socket call and no kernel structure.
#include "platform/netstack.h"

#include "base/failure.h"
#include "platform/text_file.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// ---- the lower level, declared here and defined at the end of the file ------

namespace kernel {

// The configuration file's bytes, at most `most` of them; 0 or -errno.
int read_file(const std::string& path, std::size_t most, std::string& text);

// The interface's index (0: none such), its flags (IFF_UP, ...) or -errno,
// its name by index (false: none such).
unsigned interface_index(const std::string& name);
int interface_flags(const std::string& name);
bool interface_name(unsigned index, char (&name)[IF_NAMESIZE]);
// Its IPv4 addresses, primary first, in host byte order: how many, or -errno.
// With `prefix`, each address's prefix length (the subnet's) goes there too.
int interface_addresses(unsigned index, std::uint32_t* out, int max, std::uint8_t* prefix = nullptr);
// Default routes in the routing table of the calling thread's namespace.
int default_route_count();
// net.core.rmem_max, or 0 when it cannot be read.
std::size_t receive_area_limit();
// The UDP InCsumErrors of the calling thread's namespace (/proc/net/snmp):
// true and the count, or false when it cannot be read.
bool checksum_errors(std::uint64_t& count);

// A UDP socket: its descriptor, or -errno.
int udp_socket();
void close_socket(int fd);
// Each step of setting an endpoint up: 0 or -errno.
int share_port(int fd);
int allow_broadcast(int fd);
int bind_to_device(int fd, const char* interface);
int set_ttl(int fd, int ttl);
int attach_drop_filter(int fd);
int detach_drop_filter(int fd);
int bind_port(int fd, std::uint16_t port);
int connect_to(int fd, std::uint32_t ip, std::uint16_t port);
int unconnect(int fd);
int local_address(int fd, std::uint32_t& ip);
int set_no_checksum(int fd, bool on);
int set_receive_area(int fd, std::size_t bytes);
int count_drops(int fd, std::uint32_t& counter_now);
int stamp_arrivals(int fd);
int read_drop_counter(int fd, std::uint32_t& counter_now);
// The receive area as the kernel accounts it, or 0.
std::size_t receive_area(int fd);

// Sends one datagram, on a connected socket as it stands, or to ip:port with
// the source address and the interface fixed: 0 or -errno.
int send_connected(int fd, const void* data, std::size_t len);
int send_from(int fd, const void* data, std::size_t len, std::uint32_t ip, std::uint16_t port,
              std::uint32_t source, unsigned interface_index);
// Takes up to max datagrams without waiting: how many, or -errno. `drops` is
// updated with the kernel's drop counter where a datagram carries it.
int receive(int fd, UdpDatagram* out, int max, std::uint32_t& drops, bool& drops_seen, bool stamped);
// Waits for any of the descriptors to become readable: 0 or -errno (a signal is no error).
int wait_readable(const int* fds, int count, int timeout_ms);

// The monotonic clock in nanoseconds, read through the vDSO; false when it cannot be read.
bool monotonic_ns(std::uint64_t& ns);

// A dotted quad into an address in host byte order; false for anything else.
bool parse_address(const std::string& text, std::uint32_t& ip);

}  // namespace kernel

// ---- the stack's state for the run ----------------------------------------

struct StackState {
    bool started = false;
    unsigned interface_index = 0;
    std::uint32_t my_address = 0;  // host byte order
    int ttl = netstack_default_ttl;
    std::uint32_t max_rate = 0;  // datagrams a second; 0: no limit
};

StackState stack;

constexpr std::uint32_t limited_broadcast = 0xffffffffu;  // 255.255.255.255, host byte order

// ---- text helpers for the configuration and the messages --------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The most of a piece of the file (or of a name) that a message shows,
// whatever bytes it held (shown_text).
constexpr std::size_t shown_most = 40;

// A whole decimal number in [low, high]; false for anything else.
bool parse_int(std::string_view s, int low, int high, int& value)
{
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    value = v;
    return true;
}

// Dotted quad of a host-order address.
std::string dotted(std::uint32_t ip)
{
    char text[16];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", ip >> 24, ip >> 16 & 0xff, ip >> 8 & 0xff, ip & 0xff);
    return text;
}

std::string reason(int error) { return std::strerror(error < 0 ? -error : error); }

}  // namespace

// ---- configuration -------------------------------------------------------

NetstackConfig parse_netstack_config(std::string_view text, const std::string& path)
{
    NetstackConfig config;
    config.path = path;
    config.file_found = true;
    // Editors on Windows may begin a UTF-8 file with a byte order mark.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) text.remove_prefix(byte_order_mark.size());
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        std::string line;
        line.reserve(std::min<std::size_t>(raw.size(), 256));
        for (char c : raw)
            if (c != '\r') line += c;
        std::string_view rest(line);
        std::size_t hash = rest.find('#');
        if (hash != std::string_view::npos) rest = rest.substr(0, hash);
        rest = trim(rest);
        if (rest.empty()) continue;

        const std::string where = path + ": ";
        std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) {
            config.warnings.push_back(where + "no '=' in line '" + shown_text(rest, shown_most) +
                                      "', ignored");
            continue;
        }
        const std::string key = lower(trim(rest.substr(0, equals)));
        const std::string_view value = trim(rest.substr(equals + 1));
        if (key == "interface") {
            config.interface = std::string(value);
            config.error.clear();
            if (value.size() >= IFNAMSIZ || value.find_first_of("/ \t") != std::string_view::npos ||
                value.find('\0') != std::string_view::npos || value == "." || value == "..")
                config.error = "'" + shown_text(value, shown_most) + "' is not an interface name";
        } else if (key == "my_ip") {
            config.my_ip = std::string(value);
        } else if (key == "ttl") {
            int ttl = 0;
            if (parse_int(value, 1, 255, ttl)) {
                config.ttl = ttl;
            } else {
                config.ttl = netstack_default_ttl;
                config.warnings.push_back(where + "ttl '" + shown_text(value, shown_most) +
                                          "' is not 1..255, " + std::to_string(netstack_default_ttl) +
                                          " used");
            }
        } else if (key == "max_rate") {
            int rate = 0;
            if (parse_int(value, 1, static_cast<int>(netstack_max_rate_highest), rate)) {
                config.max_rate = static_cast<std::uint32_t>(rate);
            } else {
                config.max_rate = 0;
                config.warnings.push_back(where + "max_rate '" + shown_text(value, shown_most) +
                                          "' is not 1.." + std::to_string(netstack_max_rate_highest) +
                                          ", no limit used");
            }
        } else {
            config.warnings.push_back(where + "unknown key '" + shown_text(key, shown_most) + "' ignored");
        }
    }
    return config;
}

NetstackConfig read_netstack_config()
{
    const char* env = std::getenv("NETSTACK_CFG");
    const std::string path = env && *env ? env : "netstack.cfg";

    NetstackConfig absent;
    absent.path = path;
    // A config file is a few lines; anything past the first mebibyte is not one.
    constexpr std::size_t most = text_file_limit;
    static_assert(most == std::size_t{1} << 20, "the warning of a longer file names 1 MiB");
    std::string text;
    const int error = kernel::read_file(path, most, text);
    if (error == -ENOENT) return absent;
    if (error != 0) {
        absent.read_error = reason(error);
        return absent;
    }
    const bool cut = text.size() >= most;
    if (cut) text.resize(most);
    NetstackConfig config = parse_netstack_config(text, path);
    if (cut) config.warnings.push_back(path + ": longer than 1 MiB, the rest ignored");
    return config;
}

// ---- start ---------------------------------------------------------------

NetstackStart netstack_check(const NetstackConfig& config)
{
    NetstackStart start;
    start.lines = config.warnings;
    start.ttl = config.ttl;
    start.max_rate = config.max_rate;
    auto no_driver = [&](const std::string& why) {
        start.status = netstack_no_packet_driver;
        start.lines.push_back("NO PACKET DRIVER FOUND.");
        start.lines.push_back(config.path + ": " + why);
        return start;
    };
    auto no_address = [&](const std::string& why) {
        start.status = netstack_no_ip_address;
        start.lines.push_back(netstack_address_failed);
        start.lines.push_back(config.path + ": " + why);
        return start;
    };

    // The card and its driver: the configured interface, present and up.
    if (!config.read_error.empty()) return no_driver("cannot read: " + config.read_error);
    if (!config.file_found) return no_driver("not found, so no interface configured");
    if (!config.error.empty()) return no_driver(config.error);
    if (config.interface.empty()) return no_driver("no interface configured");
    const std::string name = shown_text(config.interface, shown_most);  // as the messages show it
    const unsigned index = kernel::interface_index(config.interface);
    if (index == 0) return no_driver("interface " + name + " does not exist");
    const int flags = kernel::interface_flags(config.interface);
    if (flags < 0) return no_driver("cannot read the state of interface " + name + ": " + reason(flags));
    if (!(flags & IFF_UP)) return no_driver("interface " + name + " is down");

    // This host's own address.
    const std::string method = lower(config.my_ip);
    static const struct {
        const char* word;
        const char* name;
    } methods[] = {{"dhcp", "DHCP"}, {"bootp", "BOOTP"}, {"rarp", "RARP"}};
    for (const auto& m : methods) {
        if (method == m.word) {
            start.status = netstack_method_missing;
            start.lines.push_back(std::string(m.name) + " is not included in this network stack");
            return start;
        }
    }
    std::uint32_t addresses[64];  // host byte order
    const int count = kernel::interface_addresses(index, addresses, 64);
    if (count < 0)
        return no_address("cannot list the IPv4 addresses of interface " + name + ": " + reason(count));
    if (count == 0) return no_address("interface " + name + " has no IPv4 address");
    std::uint32_t chosen = addresses[0];
    if (!config.my_ip.empty()) {
        if (!kernel::parse_address(config.my_ip, chosen))
            return no_address("my_ip '" + shown_text(config.my_ip, shown_most) + "' is not an IPv4 address");
        if (std::find(addresses, addresses + count, chosen) == addresses + count) {
            std::string has = dotted(addresses[0]);
            if (count > 1) has += " and " + std::to_string(count - 1) + " more";
            return no_address("my_ip " + dotted(chosen) + " is not an address of interface " + name +
                              " (it has " + has + ")");
        }
    }

    if (kernel::default_route_count() != 1) start.lines.push_back("Warning: multiple or no default gateway!");
    start.interface_index = index;
    start.my_address = chosen;
    return start;
}

bool netstack_start_from(const NetstackStart& checked)
{
    if (checked.status != 0 || checked.interface_index == 0) {
        stack = StackState{};
        return false;
    }
    stack.started = true;
    stack.interface_index = checked.interface_index;
    stack.my_address = checked.my_address;
    stack.ttl = checked.ttl;
    stack.max_rate = checked.max_rate;
    return true;
}

void netstack_start()
{
    const NetstackStart checked = netstack_check(read_netstack_config());
    std::string text;
    for (const std::string& line : checked.lines)
        text += line + "\n";
    // A start that fails says why in its last line (netstack_check).
    if (checked.status != 0) fail(checked.status, std::string_view(text).substr(0, text.size() - 1));
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    netstack_start_from(checked);
}

// ---- UDP endpoints -------------------------------------------------------

int udp_open(UdpEndpoint& endpoint, std::uint16_t local_port, std::uint32_t remote_ip,
             std::uint16_t remote_port)
{
    endpoint = UdpEndpoint{};
    endpoint.local_port = local_port;
    endpoint.remote_ip = remote_ip == 0 ? limited_broadcast : remote_ip;
    endpoint.remote_port = remote_port;
    auto fail = [&endpoint](UdpStep step, int error, int fd = -1) {
        if (fd >= 0) kernel::close_socket(fd);
        endpoint.fd = -1;
        endpoint.failed_step = step;
        return error;
    };
    if (!stack.started) return fail(UdpStep::start, -EINVAL);
    endpoint.interface_index = stack.interface_index;
    endpoint.local_ip = stack.my_address;
    endpoint.ttl = static_cast<std::uint8_t>(stack.ttl);
    endpoint.send_interval_ns = stack.max_rate ? 1'000'000'000ull / stack.max_rate : 0;
    static_assert(sizeof endpoint.interface == IF_NAMESIZE);
    if (!kernel::interface_name(stack.interface_index, endpoint.interface))
        return fail(UdpStep::interface, -ENODEV);

    const int fd = kernel::udp_socket();
    if (fd < 0) return fail(UdpStep::socket, fd);
    // Sharing the port with other programs on this host. Not SO_REUSEPORT: that
    // would spread unicast datagrams over the sharers instead of giving each to
    // the newest.
    if (const int error = kernel::share_port(fd); error != 0) return fail(UdpStep::share_port, error, fd);
    if (const int error = kernel::allow_broadcast(fd); error != 0) return fail(UdpStep::broadcast, error, fd);
    // The stack drives this interface and no other, default route or not.
    if (const int error = kernel::bind_to_device(fd, endpoint.interface); error != 0)
        return fail(UdpStep::bind_device, error, fd);
    if (const int error = kernel::set_ttl(fd, stack.ttl); error != 0) return fail(UdpStep::ttl, error, fd);
    // Until a receive area is given nothing that arrives is kept.
    if (const int error = kernel::attach_drop_filter(fd); error != 0)
        return fail(UdpStep::drop_filter, error, fd);
    if (const int error = kernel::bind_port(fd, local_port); error != 0)
        return fail(UdpStep::bind_port, error, fd);
    // Connected at once: a connected socket matches only datagrams from its
    // remote, and none come from 255.255.255.255, so the kernel never picks
    // this endpoint for a unicast that arrives for a receiver beside it.
    if (const int error = kernel::connect_to(fd, endpoint.remote_ip, remote_port); error != 0)
        return fail(UdpStep::connect, error, fd);
    endpoint.flags = udp_flag_connected;
    // The kernel picks the interface's first address as the source of what a
    // connected socket sends. When that is my_ip, a write is a plain send()
    // and the kernel keeps the route; otherwise every write names the source.
    std::uint32_t source = 0;
    if (kernel::local_address(fd, source) == 0 && source == stack.my_address)
        endpoint.flags |= udp_flag_plain_send;
    endpoint.fd = fd;
    return 0;
}

std::string udp_open_failure(const UdpEndpoint& endpoint, int error)
{
    const std::string port = "UDP port " + std::to_string(endpoint.local_port);
    const std::string device = endpoint.interface[0] ? shown_text(endpoint.interface, shown_most)
                                                     : "#" + std::to_string(endpoint.interface_index);
    std::string tried;
    switch (endpoint.failed_step) {
    case UdpStep::none:
        tried = "open " + port;
        break;
    case UdpStep::start:
        return "open " + port + ": the network stack is not started";
    case UdpStep::interface:
        tried = "find the stack's interface " + device;
        break;
    case UdpStep::socket:
        tried = "create a UDP socket";
        break;
    case UdpStep::share_port:
        tried = "share " + port + " with other programs (SO_REUSEADDR)";
        break;
    case UdpStep::broadcast:
        tried = "allow broadcasts on " + port + " (SO_BROADCAST)";
        break;
    case UdpStep::bind_device:
        tried = "bind " + port + " to interface " + device;
        break;
    case UdpStep::ttl:
        tried = "set time-to-live " + std::to_string(endpoint.ttl) + " (IP_TTL)";
        break;
    case UdpStep::drop_filter:
        tried = "attach a socket filter to " + port;
        break;
    case UdpStep::bind_port:
        tried = "bind to " + port;
        break;
    case UdpStep::connect:
        tried = "connect " + port + " to " + dotted(endpoint.remote_ip) + " port " +
                std::to_string(endpoint.remote_port);
        break;
    }
    std::string line = tried + ": " + reason(error);
    if (endpoint.failed_step == UdpStep::bind_port && (error == -EACCES || error == -EPERM))
        line += ": run as root or give the program cap_net_bind_service";
    else if (endpoint.failed_step == UdpStep::bind_port && error == -EADDRINUSE)
        line += ": another program of this host holds the port without sharing it";
    else if (endpoint.failed_step == UdpStep::bind_device && error == -EPERM)
        line += ": run as root or give the program cap_net_raw";
    return line;
}

int udp_set_mode(UdpEndpoint& endpoint, int mode)
{
    if (endpoint.fd < 0) return -EBADF;
    const bool no_checksum = mode == udp_mode_no_checksum;
    if (const int error = kernel::set_no_checksum(endpoint.fd, no_checksum); error != 0) return error;
    endpoint.flags = static_cast<std::uint8_t>(no_checksum ? endpoint.flags | udp_flag_no_checksum
                                                           : endpoint.flags & ~udp_flag_no_checksum);
    return 0;
}

int udp_write(UdpEndpoint& endpoint, const void* data, std::size_t len)
{
    if (endpoint.send_interval_ns != 0) {
        // At most max_rate datagrams a second, on a schedule of one every
        // interval: the next is due an interval after this one was due, so
        // that the time a pass takes does not add up to a lower rate. A pass
        // that comes late (the sender held up for a moment) sends, and the
        // passes after it send the datagrams still due, one each, as long as
        // the schedule is no more than udp_rate_catch_up_ns (or one interval)
        // behind; further behind, the schedule starts again from now and the
        // time lost is not made up. (A clock that cannot be read holds nothing back.)
        std::uint64_t now = 0;
        if (kernel::monotonic_ns(now)) {
            if (now < endpoint.next_send_ns) {
                ++endpoint.held;
                return 0;
            }
            const std::uint64_t behind = now - endpoint.next_send_ns;
            const bool on_schedule = behind < std::max(endpoint.send_interval_ns, udp_rate_catch_up_ns);
            endpoint.next_send_ns = (on_schedule ? endpoint.next_send_ns : now) + endpoint.send_interval_ns;
        }
    }
    const int error = endpoint.flags & udp_flag_plain_send
                          ? kernel::send_connected(endpoint.fd, data, len)
                          : kernel::send_from(endpoint.fd, data, len, endpoint.remote_ip,
                                              endpoint.remote_port, endpoint.local_ip,
                                              endpoint.interface_index);
    if (error != 0) {
        ++endpoint.send_errors;
        endpoint.last_send_error = error;
        return error;
    }
    ++endpoint.sent;
    return 0;
}

int udp_enable_receive(UdpEndpoint& endpoint, std::size_t bytes)
{
    if (endpoint.fd < 0) return -EBADF;
    const int fd = endpoint.fd;
    const std::size_t asked = std::min<std::size_t>(bytes, 0x3fffffff);
    if (const int error = kernel::detach_drop_filter(fd); error != 0) return error;
    if (const int error = kernel::set_receive_area(fd, asked); error != 0) return error;
    // The kernel's drop counter as it stands: what it counted before (nothing,
    // the socket being connected) is not this area's loss.
    std::uint32_t drops = 0;
    if (const int error = kernel::count_drops(fd, drops); error != 0) return error;
    // Unconnected, to hear every sender. Unconnecting also loosens the socket
    // from its interface, so it is bound to it again.
    if (const int error = kernel::unconnect(fd); error != 0) return error;
    endpoint.flags = static_cast<std::uint8_t>(endpoint.flags & ~(udp_flag_connected | udp_flag_plain_send));
    if (const int error = kernel::bind_to_device(fd, endpoint.interface); error != 0) return error;
    endpoint.flags |= udp_flag_receiving;
    endpoint.receive_area_asked = asked;
    endpoint.drop_counter = drops;
    endpoint.kernel_drops = 0;
    std::uint64_t bad_checksums = 0;
    endpoint.checksum_errors_known = kernel::checksum_errors(bad_checksums);
    endpoint.checksum_errors_seen = bad_checksums;
    endpoint.checksum_drops = 0;
    return 0;
}

int udp_stamp_arrivals(UdpEndpoint& endpoint)
{
    if (endpoint.fd < 0) return -EBADF;
    if (const int error = kernel::stamp_arrivals(endpoint.fd); error != 0) return error;
    endpoint.flags |= udp_flag_stamped;
    return 0;
}

std::size_t udp_receive_area(const UdpEndpoint& endpoint)
{
    return endpoint.fd < 0 ? 0 : kernel::receive_area(endpoint.fd);
}

std::string udp_receive_area_shortfall(const UdpEndpoint& endpoint)
{
    const std::size_t asked = endpoint.receive_area_asked;
    // The kernel doubles what it grants for its own bookkeeping.
    const std::size_t granted = udp_receive_area(endpoint) / 2;
    if (asked == 0 || granted >= asked) return "";
    std::string line = "Receive area: the kernel granted " + std::to_string(granted) + " of the " +
                       std::to_string(asked) + " bytes asked";
    if (const std::size_t limit = kernel::receive_area_limit(); limit != 0)
        line += " (net.core.rmem_max is " + std::to_string(limit) + ")";
    return line + "; for the full area give the program CAP_NET_ADMIN or set net.core.rmem_max to " +
           std::to_string(asked) + " or more";
}

int udp_receive(UdpEndpoint& endpoint, UdpDatagram* out, int max)
{
    if (endpoint.fd < 0) return -EBADF;
    if (max <= 0) return 0;
    std::uint32_t counter = endpoint.drop_counter;
    bool seen = false;
    const int taken = kernel::receive(endpoint.fd, out, std::min(max, udp_receive_batch), counter, seen,
                                      (endpoint.flags & udp_flag_stamped) != 0);
    // The counter runs on modulo 2^32; a step back (never seen) would not be a loss.
    const std::uint32_t step = counter - endpoint.drop_counter;
    if (seen && step < 0x80000000u) {
        endpoint.kernel_drops += step;
        endpoint.drop_counter = counter;
    }
    return taken;
}

std::uint64_t udp_kernel_drops(const UdpEndpoint& endpoint)
{
    return endpoint.kernel_drops + endpoint.checksum_drops;
}

std::uint64_t udp_read_kernel_drops(UdpEndpoint& endpoint)
{
    std::uint32_t counter = 0;
    if (endpoint.fd >= 0 && (endpoint.flags & udp_flag_receiving) != 0 &&
        kernel::read_drop_counter(endpoint.fd, counter) == 0) {
        const std::uint32_t step = counter - endpoint.drop_counter;
        if (step < 0x80000000u) {
            endpoint.kernel_drops += step;
            endpoint.drop_counter = counter;
        }
    }
    std::uint64_t bad_checksums = 0;
    if (endpoint.checksum_errors_known && kernel::checksum_errors(bad_checksums) &&
        bad_checksums > endpoint.checksum_errors_seen) {
        endpoint.checksum_drops += bad_checksums - endpoint.checksum_errors_seen;
        endpoint.checksum_errors_seen = bad_checksums;
    }
    return endpoint.kernel_drops + endpoint.checksum_drops;
}

int udp_wait(UdpEndpoint& endpoint, const int* extra_fds, int extra_count, int timeout_ms,
             bool wake_for_datagrams)
{
    int watched[1 + udp_wait_max_extra];
    int count = 0;
    if (endpoint.fd >= 0 && wake_for_datagrams) watched[count++] = endpoint.fd;
    for (int i = 0; i < extra_count && i < udp_wait_max_extra; ++i)
        if (extra_fds[i] >= 0) watched[count++] = extra_fds[i];
    return kernel::wait_readable(watched, count, timeout_ms);
}

// ---- the lower level: everything that touches the kernel ----------------------

namespace {
namespace kernel {

int failure() { return errno ? -errno : -EIO; }

// Closes fd and returns result (a count, or an error taken before the close).
int close_after(int fd, int result)
{
    close(fd);
    return result;
}

int read_file(const std::string& path, std::size_t most, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure();
    char buffer[4096];
    while (text.size() < most) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_after(fd, failure());
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}

unsigned interface_index(const std::string& name) { return if_nametoindex(name.c_str()); }

bool interface_name(unsigned index, char (&name)[IF_NAMESIZE])
{
    return index != 0 && if_indextoname(index, name) != nullptr;
}

int interface_flags(const std::string& name)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return failure();
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return close_after(fd, failure());
    close(fd);
    return request.ifr_flags & 0xffff;
}

int interface_addresses(unsigned index, std::uint32_t* out, int max, std::uint8_t* prefix)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return failure();
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    if (send(fd, &request, sizeof request, 0) < 0) return close_after(fd, failure());
    int count = 0;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return close_after(fd, failure());
        }
        if (n == 0) break;
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length); h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE) return close_after(fd, count);
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                return close_after(fd, err->error ? err->error : -EIO);
            }
            if (h->nlmsg_type != RTM_NEWADDR) continue;
            auto* a = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
            if (a->ifa_family != AF_INET || a->ifa_index != index) continue;
            const void* local = nullptr;
            const void* address = nullptr;
            int rest = static_cast<int>(IFA_PAYLOAD(h));
            for (auto* r = IFA_RTA(a); RTA_OK(r, rest); r = RTA_NEXT(r, rest)) {
                if (RTA_PAYLOAD(r) < 4) continue;
                if (r->rta_type == IFA_LOCAL) local = RTA_DATA(r);
                if (r->rta_type == IFA_ADDRESS) address = RTA_DATA(r);
            }
            const void* chosen = local ? local : address;  // IFA_ADDRESS is the peer on point-to-point links
            if (chosen && count < max) {
                std::uint32_t network_order;
                std::memcpy(&network_order, chosen, 4);
                if (prefix) prefix[count] = a->ifa_prefixlen;
                out[count++] = ntohl(network_order);
            }
        }
    }
    return close_after(fd, count);
}

int default_route_count()
{
    FILE* f = std::fopen("/proc/thread-self/net/route", "re");
    if (!f) f = std::fopen("/proc/net/route", "re");
    if (!f) return 0;
    int count = 0;
    char line[512];
    bool header = true;
    while (std::fgets(line, sizeof line, f)) {
        if (header) {
            header = false;
            continue;
        }
        char name[64];
        unsigned long destination = 1, gateway = 0, flags = 0, mask = 1;
        int refcnt = 0, use = 0, metric = 0;
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        if (std::sscanf(line, "%63s %lx %lx %lx %d %d %d %lx", name, &destination, &gateway, &flags, &refcnt,
                        &use, &metric, &mask) == 8 &&
            destination == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */))
            ++count;
    }
    std::fclose(f);
    return count;
}

bool checksum_errors(std::uint64_t& count)
{
    std::string text;
    if (read_file("/proc/thread-self/net/snmp", 16384, text) != 0) return false;
    // Two lines "Udp: ..." : the names, then the values, in the same order.
    const std::size_t names = text.find("\nUdp: ");
    if (names == std::string::npos) return false;
    const std::size_t values = text.find("\nUdp: ", names + 1);
    if (values == std::string::npos) return false;
    const std::string name_line = text.substr(names + 6, text.find('\n', names + 1) - names - 6);
    const std::string value_line = text.substr(values + 6, text.find('\n', values + 1) - values - 6);
    std::size_t field = 0, at = 0;
    for (std::size_t start = 0; start <= name_line.size(); ++field) {
        std::size_t end = name_line.find(' ', start);
        if (end == std::string::npos) end = name_line.size();
        if (name_line.compare(start, end - start, "InCsumErrors") == 0) break;
        start = end + 1;
        if (end == name_line.size()) return false;
    }
    for (std::size_t i = 0; i < field; ++i) {
        at = value_line.find(' ', at);
        if (at == std::string::npos) return false;
        ++at;
    }
    char* end = nullptr;
    count = std::strtoull(value_line.c_str() + at, &end, 10);
    return end != value_line.c_str() + at;
}

std::size_t receive_area_limit()
{
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re");
    if (!f) return 0;
    unsigned long long limit = 0;
    const bool read = std::fscanf(f, "%llu", &limit) == 1;
    std::fclose(f);
    return read ? static_cast<std::size_t>(limit) : 0;
}

int udp_socket()
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd >= 0 ? fd : failure();
}

void close_socket(int fd) { close(fd); }

int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : failure();
}

int share_port(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int allow_broadcast(int fd) { return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1); }

int bind_to_device(int fd, const char* interface)
{
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface,
                      static_cast<socklen_t>(std::strlen(interface))) == 0
               ? 0
               : failure();
}

int set_ttl(int fd, int ttl) { return set_int_option(fd, IPPROTO_IP, IP_TTL, ttl); }

int attach_drop_filter(int fd)
{
    // One classic BPF instruction, "ret 0": keep no bytes of anything.
    sock_filter drop_all[1] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, drop_all};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : failure();
}

int detach_drop_filter(int fd)
{
    // The kernel ignores the value but wants one of an int's size; ENOENT: none attached.
    const int error = set_int_option(fd, SOL_SOCKET, SO_DETACH_FILTER, 0);
    return error == -ENOENT ? 0 : error;
}

sockaddr_in socket_address(std::uint32_t ip, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

int bind_port(int fd, std::uint16_t port)
{
    const sockaddr_in local = socket_address(INADDR_ANY, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : failure();
}

int connect_to(int fd, std::uint32_t ip, std::uint16_t port)
{
    const sockaddr_in remote = socket_address(ip, port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 ? 0 : failure();
}

int unconnect(int fd)
{
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    return connect(fd, &none, sizeof none) == 0 ? 0 : failure();
}

int local_address(int fd, std::uint32_t& ip)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return failure();
    ip = ntohl(local.sin_addr.s_addr);
    return 0;
}

int set_no_checksum(int fd, bool on)
{
    // SO_NO_CHECK: the checksum field of datagrams sent is 0.
    return set_int_option(fd, SOL_SOCKET, SO_NO_CHECK, on ? 1 : 0);
}

int set_receive_area(int fd, std::size_t bytes)
{
    const int size = static_cast<int>(bytes);
    // Beyond net.core.rmem_max, with CAP_NET_ADMIN.
    if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, size) == 0) return 0;
    // Without it: as much as rmem_max allows.
    return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, size);
}

int count_drops(int fd, std::uint32_t& counter_now)
{
    // Every datagram queued after a drop carries the kernel's drop counter.
    if (const int error = set_int_option(fd, SOL_SOCKET, SO_RXQ_OVFL, 1); error != 0) return error;
    return read_drop_counter(fd, counter_now);
}

int read_drop_counter(int fd, std::uint32_t& counter_now)
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    counter_now = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return failure();
    if (length > SK_MEMINFO_DROPS * sizeof memory[0]) counter_now = memory[SK_MEMINFO_DROPS];
    return 0;
}

int stamp_arrivals(int fd)
{
    // Every datagram taken carries the time the kernel received it.
    return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

// The wall clock now, for a datagram that came without its time stamp.
std::uint64_t realtime_ns()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::size_t receive_area(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

int sent_whole(ssize_t sent, std::size_t len)
{
    if (sent < 0) return failure();
    return static_cast<std::size_t>(sent) == len ? 0 : -EMSGSIZE;
}

int send_connected(int fd, const void* data, std::size_t len)
{
    return sent_whole(send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL), len);
}

int send_from(int fd, const void* data, std::size_t len, std::uint32_t ip, std::uint16_t port,
              std::uint32_t source, unsigned interface_index)
{
    sockaddr_in destination = socket_address(ip, port);
    // One IP_PKTINFO control message: the source address and the outgoing interface.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    iovec payload{const_cast<void*>(data), len};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface_index);
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sent_whole(sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL), len);
}

int receive(int fd, UdpDatagram* out, int max, std::uint32_t& drops, bool& drops_seen, bool stamped)
{
    mmsghdr messages[udp_receive_batch];
    iovec buffers[udp_receive_batch];
    sockaddr_in sources[udp_receive_batch];
    alignas(cmsghdr) unsigned char
        control[udp_receive_batch][CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
    for (int i = 0; i < max; ++i) {
        buffers[i] = {out[i].data, sizeof out[i].data};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = control[i];
        messages[i].msg_hdr.msg_controllen = sizeof control[i];
    }
    // MSG_TRUNC: each msg_len is the datagram's real payload length, also when
    // only its first 16 bytes fit.
    const int taken = recvmmsg(fd, messages, static_cast<unsigned>(max), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : failure();
    for (int i = 0; i < taken; ++i) {
        const unsigned length = messages[i].msg_len;
        out[i].length = length;
        out[i].copied = std::min<unsigned>(length, sizeof out[i].data);
        out[i].source = ntohl(sources[i].sin_addr.s_addr);
        out[i].source_port = ntohs(sources[i].sin_port);
        out[i].received_ns = 0;
        msghdr& header = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                drops_seen = true;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                out[i].received_ns = static_cast<std::uint64_t>(stamp.tv_sec) * 1'000'000'000ull +
                                     static_cast<std::uint64_t>(stamp.tv_nsec);
            }
        }
        if (stamped && out[i].received_ns == 0) out[i].received_ns = realtime_ns();
    }
    return taken;
}

int wait_readable(const int* fds, int count, int timeout_ms)
{
    pollfd watched[1 + udp_wait_max_extra];
    for (int i = 0; i < count; ++i)
        watched[i] = {fds[i], POLLIN, 0};
    // EINTR: a signal arrived; the caller looks at what it means.
    if (poll(watched, static_cast<nfds_t>(count), timeout_ms) < 0 && errno != EINTR) return failure();
    return 0;
}

bool monotonic_ns(std::uint64_t& ns)
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
    return true;
}

bool parse_address(const std::string& text, std::uint32_t& ip)
{
    in_addr a{};
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    ip = ntohl(a.s_addr);
    return true;
}

}  // namespace kernel
}  // namespace

// ---- the receiving interface's subnets --------------------------------------

int udp_interface_subnets(const UdpEndpoint& endpoint, Ipv4Subnet* out, int max)
{
    if (endpoint.fd < 0) return -EBADF;
    std::uint32_t addresses[udp_most_subnets];
    std::uint8_t prefix[udp_most_subnets];
    const int found = kernel::interface_addresses(endpoint.interface_index, addresses, udp_most_subnets, prefix);
    if (found < 0) return found;
    const int count = std::min({found, max, udp_most_subnets});
    for (int i = 0; i < count; ++i) {
        const unsigned bits = std::min<unsigned>(prefix[i], 32);
        out[i].mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
        out[i].address = addresses[i] & out[i].mask;
    }
    return count;
}

bool ipv4_on_subnets(std::uint32_t source, const Ipv4Subnet* subnets, int count)
{
    for (int i = 0; i < count; ++i)
        if ((source & subnets[i].mask) == (subnets[i].address & subnets[i].mask)) return true;
    return false;
}

// ---- sampling in the kernel ---------------------------------------------------

int udp_sample_sources(UdpEndpoint& endpoint, unsigned one_in, const std::uint32_t* sampled, int count)
{
    if (endpoint.fd < 0) return -EBADF;
    // ld [source address]; jeq each sampled source -> sample; keep. sample:
    // ld random; and one_in - 1; jeq 0 -> keep; drop. Jumps count the
    // instructions they skip.
    count = std::clamp(count, 0, udp_sample_most_sources);
    if (one_in <= 1) count = 0;
    sock_filter code[udp_sample_most_sources + 8];
    int n = 0;
    constexpr std::uint32_t keep = 0xffffffffu;  // the whole datagram
    if (count == 0) {
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
    } else {
        const int sample = count + 2;  // the index of "ld random"
        code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12));
        for (int i = 0; i < count; ++i, ++n)
            code[n] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sampled[i], static_cast<std::uint8_t>(sample - n - 1), 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
        code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM));
        code[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, one_in - 1);
        code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
    }
    const sock_fprog program{static_cast<unsigned short>(n), code};
    return setsockopt(endpoint.fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0
                                                                                             : kernel::failure();
}
