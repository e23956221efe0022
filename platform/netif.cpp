// SPDX-License-Identifier: MIT
// The stack's interface: the configuration checked against the interfaces of
// the namespace, the stack started on it, and its subnets. The calls on the
// kernel that ask about the interface (netlink, ioctl, the routing table) are
// at the end of the file.
#include "platform/netstack.h"

#include "base/failure.h"
#include "platform/ipv4_text.h"
#include "platform/netstack_private.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

namespace kernel = netstack_kernel;

constexpr std::size_t shown_most = netstack_shown_most;

// Zero-initialised and not started until netstack_start_from takes over an accepted check. Nothing
// else in this file writes to it, and code elsewhere gets a const view through netstack_state.
NetstackState stack;

}  // namespace

const NetstackState& netstack_state() { return stack; }

// ---- start ---------------------------------------------------------------

NetstackStart netstack_check(const NetstackConfig& config)
{
    NetstackStart start;
    start.lines = config.warnings;
    start.ttl = config.ttl;
    start.max_rate = config.max_rate;
    start.status_port = config.status_port;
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
    if (flags < 0) return no_driver("cannot read the state of interface " + name + ": " + netstack_reason(flags));
    if (!(flags & IFF_UP)) return no_driver("interface " + name + " is down");

    // This host's own address.
    const std::string method = netstack_lower(config.my_ip);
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
        return no_address("cannot list the IPv4 addresses of interface " + name + ": " + netstack_reason(count));
    if (count == 0) return no_address("interface " + name + " has no IPv4 address");
    std::uint32_t chosen = addresses[0];
    if (!config.my_ip.empty()) {
        if (!kernel::parse_address(config.my_ip, chosen))
            return no_address("my_ip '" + shown_text(config.my_ip, shown_most) + "' is not an IPv4 address");
        if (std::find(addresses, addresses + count, chosen) == addresses + count) {
            std::string has = ipv4_text(addresses[0]);
            if (count > 1) has += " and " + std::to_string(count - 1) + " more";
            return no_address("my_ip " + ipv4_text(chosen) + " is not an address of interface " + name +
                              " (it has " + has + ")");
        }
    }

    if (kernel::default_route_count() != 1) start.lines.push_back("Warning: multiple or no default gateway!");
    start.interface_index = index;
    start.my_address = chosen;
    start.my_ip_set = !config.my_ip.empty();
    return start;
}

bool netstack_start_from(const NetstackStart& checked)
{
    if (checked.status != 0 || checked.interface_index == 0) {
        stack = NetstackState{};
        return false;
    }
    stack.started = true;
    stack.interface_index = checked.interface_index;
    stack.my_address = checked.my_address;
    stack.my_ip_set = checked.my_ip_set;
    stack.ttl = checked.ttl;
    stack.max_rate = checked.max_rate;
    stack.status_port = checked.status_port;
    return true;
}

std::uint16_t netstack_status_port() { return stack.status_port; }
std::uint32_t netstack_max_rate() { return stack.max_rate; }

void netstack_start()
{
    const NetstackStart checked = netstack_check(read_netstack_config());
    // Every failing path of netstack_check adds at least one line, so on failure the text is not
    // empty and cutting its final newline by size() - 1 cannot wrap around.
    std::string text;
    for (const std::string& line : checked.lines)
        text += line + "\n";
    // A start that fails says why in its last line (netstack_check).
    if (checked.status != 0) fail(checked.status, std::string_view(text).substr(0, text.size() - 1));
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    netstack_start_from(checked);
}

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

// The subnet's address is masked here too, so an entry with host bits still set matches correctly.
// A mask of 0 matches every source; an empty list matches none.
bool ipv4_on_subnets(std::uint32_t source, const Ipv4Subnet* subnets, int count)
{
    for (int i = 0; i < count; ++i)
        if ((source & subnets[i].mask) == (subnets[i].address & subnets[i].mask)) return true;
    return false;
}

// ---- the lower level: the interface's calls on the kernel ----------------------

namespace netstack_kernel {

unsigned interface_index(const std::string& name) { return if_nametoindex(name.c_str()); }

bool interface_name(unsigned index, char (&name)[IF_NAMESIZE])
{
    return index != 0 && if_indextoname(index, name) != nullptr;
}

// Returns the flags as a non-negative number, or -errno. The socket is only a handle for the
// ioctl; no netlink message is sent on it.
int interface_flags(const std::string& name)
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return failure();
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) return close_after(fd, failure());
    close(fd);
    // ifr_flags is a signed short. With the top bit set, 0x8043 would widen to -32701 and look
    // like an errno to the caller; the mask makes it 32835.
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
        const long n = read_retrying(fd, buffer, sizeof buffer);
        if (n < 0) return close_after(fd, static_cast<int>(n));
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

bool parse_address(const std::string& text, std::uint32_t& ip)
{
    in_addr a{};
    if (text.find('\0') != std::string::npos || inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
    ip = ntohl(a.s_addr);
    return true;
}

}  // namespace netstack_kernel
