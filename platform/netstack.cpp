// The network stack: UDP over kernel sockets.
//
// Two levels. The upper one is what the programs call (start, open, set mode,
// write, poll, enable receive, receive, wait) and speaks host byte order. The
// lower one, in the anonymous namespace below, is all that touches the kernel:
// sockets, socket options, netlink and /proc. Addresses and ports change byte
// order only where they cross between the two, and every field says which
// order it holds.
#include "platform/netstack.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// ---- the stack's state for the run ----------------------------------------

struct StackState {
    bool started = false;
    unsigned interface_index = 0;
    std::uint32_t my_address = 0;  // host byte order
    int ttl = 254;
};

StackState stack;

// What udp_open prepares inside UdpEndpoint::send_state.
struct SendState {
    sockaddr_in destination;  // network byte order inside, as the kernel takes it
    // One IP_PKTINFO control message: source address and outgoing interface.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))];
    // Settled at the first write: whether the socket is connected to the
    // destination with the configured source address, so that a plain send()
    // does (the kernel then keeps the route instead of looking it up for every
    // datagram).
    bool settled;
    bool connected;
};
static_assert(sizeof(SendState) <= sizeof(UdpEndpoint::send_state));
static_assert(alignof(SendState) <= 8);

SendState& send_state(UdpEndpoint& endpoint) {
    return *std::launder(reinterpret_cast<SendState*>(endpoint.send_state));
}

// ---- text helpers for the configuration -------------------------------------

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A piece of the file as it may be shown in a message: printable ASCII only (other bytes become dots),
// and not too long, whatever bytes the file held.
std::string shown(std::string_view s) {
    constexpr std::size_t most = 40;
    std::string out;
    for (std::size_t i = 0; i < s.size() && i < most; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        out += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    if (s.size() > most) out += "...";
    return out;
}

// A whole decimal number in [low, high]; false for anything else.
bool parse_int(std::string_view s, int low, int high, int& value) {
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

// ---- the lower level: what the kernel says about the interface ----------------

// The IPv4 addresses of the interface, primary first, as the kernel lists them;
// each in network byte order. Returns how many, or -1 with errno set.
int interface_addresses(unsigned index, std::uint32_t* out, int max) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    struct {
        nlmsghdr header;
        ifaddrmsg body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = RTM_GETADDR;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.ifa_family = AF_INET;
    if (send(fd, &request, sizeof request, 0) < 0) {
        int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    int count = 0;
    alignas(nlmsghdr) char buffer[16384];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            close(fd);
            errno = e;
            return -1;
        }
        if (n == 0) break;
        int length = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, length);
             h = NLMSG_NEXT(h, length)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return count;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                auto* err = static_cast<nlmsgerr*>(NLMSG_DATA(h));
                close(fd);
                errno = err->error ? -err->error : EIO;
                return -1;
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
            if (chosen && count < max) std::memcpy(&out[count++], chosen, 4);
        }
    }
    close(fd);
    return count;
}

// The interface's flags (IFF_UP, ...), or -1 with errno set.
int interface_flags(const std::string& name) {
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return -1;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    int result = ioctl(fd, SIOCGIFFLAGS, &request);
    int e = errno;
    close(fd);
    if (result != 0) {
        errno = e;
        return -1;
    }
    return request.ifr_flags & 0xffff;
}

// Default routes in the routing table of the calling thread's namespace.
int default_route_count() {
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
        if (std::sscanf(line, "%63s %lx %lx %lx %d %d %d %lx", name, &destination, &gateway,
                        &flags, &refcnt, &use, &metric, &mask) == 8 &&
            destination == 0 && mask == 0 && (flags & 0x1 /* RTF_UP */))
            ++count;
    }
    std::fclose(f);
    return count;
}

const char* const ip_address_failed =
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\n"
    "Check your configuration.";

}  // namespace

// ---- configuration -------------------------------------------------------

NetstackConfig parse_netstack_config(std::string_view text, const std::string& path) {
    NetstackConfig config;
    config.path = path;
    config.file_found = true;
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
            config.warnings.push_back(where + "no '=' in line '" + shown(rest) + "', ignored");
            continue;
        }
        const std::string key = lower(trim(rest.substr(0, equals)));
        const std::string_view value = trim(rest.substr(equals + 1));
        if (key == "interface") {
            config.interface = std::string(value);
            config.error.clear();
            if (value.size() >= IFNAMSIZ || value.find_first_of("/ \t") != std::string_view::npos ||
                value.find('\0') != std::string_view::npos || value == "." || value == "..")
                config.error = "'" + shown(value) + "' is not an interface name";
        } else if (key == "my_ip") {
            config.my_ip = std::string(value);
        } else if (key == "ttl") {
            int ttl = 0;
            if (parse_int(value, 1, 255, ttl)) {
                config.ttl = ttl;
            } else {
                config.ttl = 254;
                config.warnings.push_back(where + "ttl '" + shown(value) +
                                          "' is not 1..255, 254 used");
            }
        } else {
            config.warnings.push_back(where + "unknown key '" + shown(key) + "' ignored");
        }
    }
    return config;
}

NetstackConfig read_netstack_config() {
    const char* env = std::getenv("NETSTACK_CFG");
    const std::string path = env && *env ? env : "netstack.cfg";

    NetstackConfig absent;
    absent.path = path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) absent.read_error = std::strerror(errno);
        return absent;
    }
    // A config file is a few lines; anything past the first mebibyte is not one.
    constexpr std::size_t most = 1u << 20;
    std::string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            absent.read_error = std::strerror(errno);
            close(fd);
            return absent;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() >= most) break;
    }
    close(fd);
    bool cut = text.size() >= most;
    if (cut) text.resize(most);
    NetstackConfig config = parse_netstack_config(text, path);
    if (cut) config.warnings.push_back(path + ": longer than 1 MiB, the rest ignored");
    return config;
}

// ---- start ---------------------------------------------------------------

NetstackStart netstack_check(const NetstackConfig& config) {
    NetstackStart start;
    start.lines = config.warnings;
    start.ttl = config.ttl;
    auto no_driver = [&](const std::string& why) {
        start.status = netstack_no_packet_driver;
        start.lines.push_back("NO PACKET DRIVER FOUND.");
        start.lines.push_back(config.path + ": " + why);
        return start;
    };
    auto no_address = [&]() {
        start.status = netstack_no_ip_address;
        start.lines.push_back(ip_address_failed);
        return start;
    };

    // The card and its driver: the configured interface, present and up.
    if (!config.read_error.empty()) return no_driver("cannot read: " + config.read_error);
    if (!config.file_found) return no_driver("not found, so no interface configured");
    if (!config.error.empty()) return no_driver(config.error);
    if (config.interface.empty()) return no_driver("no interface configured");
    const std::string name = shown(config.interface);  // as the messages show it
    const unsigned index = if_nametoindex(config.interface.c_str());
    if (index == 0) return no_driver("interface " + name + " does not exist");
    const int flags = interface_flags(config.interface);
    if (flags < 0)
        return no_driver("cannot read the state of interface " + name + ": " + std::strerror(errno));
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
    std::uint32_t addresses[64];  // network byte order
    const int count = interface_addresses(index, addresses, 64);
    if (count <= 0) return no_address();
    std::uint32_t chosen = addresses[0];  // network byte order
    if (!config.my_ip.empty()) {
        in_addr wanted{};
        if (config.my_ip.find('\0') != std::string::npos ||
            inet_pton(AF_INET, config.my_ip.c_str(), &wanted) != 1)
            return no_address();
        if (std::find(addresses, addresses + count, wanted.s_addr) == addresses + count)
            return no_address();
        chosen = wanted.s_addr;
    }

    if (default_route_count() != 1) start.lines.push_back("Warning: multiple or no default gateway!");
    start.interface_index = index;
    start.my_address = ntohl(chosen);
    return start;
}

bool netstack_start_from(const NetstackStart& checked) {
    if (checked.status != 0 || checked.interface_index == 0) {
        stack = StackState{};
        return false;
    }
    stack.started = true;
    stack.interface_index = checked.interface_index;
    stack.my_address = checked.my_address;
    stack.ttl = checked.ttl;
    return true;
}

void netstack_start() {
    const NetstackStart checked = netstack_check(read_netstack_config());
    for (const std::string& line : checked.lines) {
        std::fputs(line.c_str(), stdout);
        std::fputs("\n", stdout);
    }
    std::fflush(stdout);
    if (checked.status != 0) std::exit(checked.status);
    netstack_start_from(checked);
}

// ---- UDP endpoints -------------------------------------------------------

bool udp_open(UdpEndpoint& endpoint, std::uint16_t local_port, std::uint32_t remote_ip,
              std::uint16_t remote_port) {
    endpoint.fd = -1;
    if (!stack.started) {
        errno = EINVAL;
        return false;
    }
    char interface[IF_NAMESIZE];
    if (!if_indextoname(stack.interface_index, interface)) return false;

    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    auto fail = [fd]() {
        int e = errno;
        close(fd);
        errno = e;
        return false;
    };
    const int on = 1;
    const int ttl = stack.ttl;
    // Sharing the port with other programs on this host. Not SO_REUSEPORT: that
    // would spread unicast datagrams over the sharers instead of giving each all.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return fail();
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return fail();
    // The stack drives this interface and no other, default route or not.
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface,
                   static_cast<socklen_t>(std::strlen(interface))) != 0)
        return fail();
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return fail();
    // Until a receive area is enabled everything that arrives is dropped by the
    // kernel: one classic BPF instruction, "ret 0" (keep no bytes).
    sock_filter drop_all[1] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, drop_all};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0) return fail();

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(local_port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail();

    SendState& state = *new (endpoint.send_state) SendState{};
    state.destination.sin_family = AF_INET;
    state.destination.sin_addr.s_addr = htonl(remote_ip == 0 ? INADDR_BROADCAST : remote_ip);
    state.destination.sin_port = htons(remote_port);
    msghdr shape{};
    shape.msg_control = state.control;
    shape.msg_controllen = sizeof state.control;
    cmsghdr* c = CMSG_FIRSTHDR(&shape);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(stack.interface_index);
    info.ipi_spec_dst.s_addr = htonl(stack.my_address);  // the source address of every datagram
    std::memcpy(CMSG_DATA(c), &info, sizeof info);

    endpoint.fd = fd;
    return true;
}

void udp_close(UdpEndpoint& endpoint) {
    if (endpoint.fd >= 0) close(endpoint.fd);
    endpoint.fd = -1;
}

void udp_set_mode(UdpEndpoint& endpoint, int mode) {
    // SO_NO_CHECK: the checksum field of datagrams sent is 0. The kernel refuses
    // it only for a descriptor that is not a UDP socket, which udp_open rules out.
    const int no_check = mode == udp_mode_no_checksum ? 1 : 0;
    (void)setsockopt(endpoint.fd, SOL_SOCKET, SO_NO_CHECK, &no_check, sizeof no_check);
}

namespace {

// Connects the socket to the destination, and keeps the connection for the
// writes when the kernel then picks the configured source address. Otherwise
// (a my_ip that is not the interface's first address) every write carries the
// control message that sets it. Done at the first write, not at the open: a
// socket that receives (the logger's) must stay unconnected to hear every sender.
void settle_send(int fd, SendState& state) {
    state.settled = true;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&state.destination), sizeof state.destination) != 0)
        return;
    sockaddr_in source{};
    socklen_t length = sizeof source;
    state.connected = getsockname(fd, reinterpret_cast<sockaddr*>(&source), &length) == 0 &&
                      source.sin_addr.s_addr == htonl(stack.my_address);
}

}  // namespace

int udp_write(UdpEndpoint& endpoint, const void* data, std::size_t len) {
    SendState& state = send_state(endpoint);
    if (!state.settled) settle_send(endpoint.fd, state);
    if (state.connected) {
        const ssize_t sent = send(endpoint.fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent >= 0 && static_cast<std::size_t>(sent) == len ? static_cast<int>(len) : 0;
    }
    iovec payload{const_cast<void*>(data), len};
    msghdr message{};
    message.msg_name = &state.destination;
    message.msg_namelen = sizeof state.destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = state.control;
    message.msg_controllen = sizeof state.control;
    const ssize_t sent = sendmsg(endpoint.fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    return sent >= 0 && static_cast<std::size_t>(sent) == len ? static_cast<int>(len) : 0;
}

void netstack_poll() {
    // The kernel services the interface on its own.
}

int udp_enable_receive(UdpEndpoint& endpoint, std::size_t bytes) {
    // The kernel ignores the value but wants one of an int's size.
    const int unused = 0;
    if (setsockopt(endpoint.fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused) != 0 &&
        errno != ENOENT)
        return 1;
    // The kernel doubles what it is given for its bookkeeping.
    const int size = static_cast<int>(std::min<std::size_t>(bytes, 0x3fffffff));
    if (setsockopt(endpoint.fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) == 0) return 0;
    // Without privilege: as much as the system's rmem_max allows.
    if (setsockopt(endpoint.fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) == 0) return 0;
    return 1;
}

std::size_t udp_receive_area(const UdpEndpoint& endpoint) {
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(endpoint.fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

int udp_receive(UdpEndpoint& endpoint, UdpDatagram* out, int max) {
    if (max <= 0) return 0;
    if (max > udp_receive_batch) max = udp_receive_batch;
    mmsghdr messages[udp_receive_batch];
    iovec buffers[udp_receive_batch];
    sockaddr_in sources[udp_receive_batch];  // network byte order
    for (int i = 0; i < max; ++i) {
        buffers[i] = {out[i].data, sizeof out[i].data};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    // MSG_TRUNC: each msg_len is the datagram's real payload length, also when
    // only its first 16 bytes fit.
    const int taken = recvmmsg(endpoint.fd, messages, static_cast<unsigned>(max),
                               MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    for (int i = 0; i < taken; ++i) {
        const unsigned length = messages[i].msg_len;
        out[i].length = length;
        out[i].copied = std::min<unsigned>(length, sizeof out[i].data);
        out[i].source = ntohl(sources[i].sin_addr.s_addr);
        out[i].source_port = ntohs(sources[i].sin_port);
    }
    return taken;
}

void udp_wait(UdpEndpoint& endpoint, const int* extra_fds, int extra_count, int timeout_ms,
              bool wake_for_datagrams) {
    pollfd watched[1 + udp_wait_max_extra];
    nfds_t count = 0;
    if (endpoint.fd >= 0 && wake_for_datagrams) watched[count++] = {endpoint.fd, POLLIN, 0};
    for (int i = 0; i < extra_count && i < udp_wait_max_extra; ++i)
        if (extra_fds[i] >= 0) watched[count++] = {extra_fds[i], POLLIN, 0};
    // EINTR: a signal arrived; the caller looks at what it means.
    (void)poll(watched, count, timeout_ms);
}
