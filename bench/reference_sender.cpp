// SPDX-License-Identifier: MIT
// reference_sender INTERFACE SECONDS [plain|connected|plain-timed|connected-timed]
//
// The least a position sender can do: one 16-byte broadcast to
// 255.255.255.255:1001 from port 1001, in a tight loop, for SECONDS seconds
// (at most 60). The socket is set up as the network stack's udp_open and
// udp_set_mode set it up (SO_REUSEADDR, SO_BROADCAST, SO_BINDTODEVICE, IP_TTL
// 254, the drop-everything receive filter, SO_NO_CHECK, bound to 0.0.0.0:1001),
// and the sends are the stack's, so that possend's rate divided by this one is
// what the rest of its pass costs:
//   plain      sendmsg to 255.255.255.255:1001 with an IP_PKTINFO control
//              message (interface and source address) and MSG_DONTWAIT, as
//              udp_write sends when the configured source is not the one the
//              kernel picks. The kernel looks the route up for every datagram.
//   connected  the socket connected to 255.255.255.255:1001 and a plain send()
//              with MSG_DONTWAIT, as udp_write sends when the kernel picks the
//              configured source (the interface's first address). The kernel
//              keeps the route in the socket.
// With -timed every send is timed as well. Prints "sent N failed M" at the end,
// timed also "slow N slow_ms T": how many sends took over 500 us, and how long
// they took together.
//
// Run it only inside a network namespace made for the benchmark.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/filter.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "reference_sender: cannot %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The interface's first IPv4 address, network byte order.
in_addr interface_address(const char* interface)
{
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) fail("list the interfaces");
    in_addr found{};
    bool have = false;
    for (ifaddrs* a = all; a && !have; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET && std::strcmp(a->ifa_name, interface) == 0) {
            found = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
            have = true;
        }
    }
    freeifaddrs(all);
    if (!have) {
        std::fprintf(stderr, "reference_sender: %s has no IPv4 address\n", interface);
        std::exit(1);
    }
    return found;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(
            stderr,
            "usage: reference_sender INTERFACE SECONDS [plain|connected|plain-timed|connected-timed]\n");
        return 2;
    }
    const char* interface = argv[1];
    double seconds = std::atof(argv[2]);
    if (!(seconds > 0)) seconds = 1;
    if (seconds > 60) seconds = 60;
    const std::string mode = argc == 4 ? argv[3] : "plain";
    if (mode != "plain" && mode != "connected" && mode != "plain-timed" && mode != "connected-timed") {
        std::fprintf(stderr, "reference_sender: unknown mode %s\n", mode.c_str());
        return 2;
    }
    const bool connected = mode.rfind("connected", 0) == 0;
    const bool timed = mode.size() > 6 && mode.compare(mode.size() - 6, 6, "-timed") == 0;

    const unsigned index = if_nametoindex(interface);
    if (index == 0) fail("find the interface");
    const in_addr source = interface_address(interface);

    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) fail("open a socket");
    const int on = 1;
    const int ttl = 254;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("set SO_REUSEADDR");
    if (setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) fail("set SO_BROADCAST");
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface,
                   static_cast<socklen_t>(std::strlen(interface))) != 0)
        fail("set SO_BINDTODEVICE");
    if (setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) fail("set IP_TTL");
    // Our own broadcasts come back to this port: keep none of them.
    sock_filter drop_all[1] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, drop_all};
    if (setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) != 0)
        fail("attach the receive filter");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(1001);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind port 1001");
    if (setsockopt(fd, SOL_SOCKET, SO_NO_CHECK, &on, sizeof on) != 0) fail("set SO_NO_CHECK");

    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    destination.sin_port = htons(1001);
    if (connected && connect(fd, reinterpret_cast<sockaddr*>(&destination), sizeof destination) != 0)
        fail("connect to 255.255.255.255:1001");
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr shape{};
    shape.msg_control = control;
    shape.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&shape);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(index);
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);

    float payload[4] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::uint64_t sent = 0, failed = 0, slow = 0;
    double slow_seconds = 0;
    auto send_one = [&]() {
        ssize_t n;
        if (connected) {
            n = send(fd, payload, sizeof payload, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            iovec part{payload, sizeof payload};
            msghdr message{};
            message.msg_name = &destination;
            message.msg_namelen = sizeof destination;
            message.msg_iov = &part;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            n = sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
        }
        if (n == static_cast<ssize_t>(sizeof payload))
            ++sent;
        else
            ++failed;
    };
    const double end = now_seconds() + seconds;
    for (;;) {
        if (timed) {
            for (int i = 0; i < 1024; ++i) {
                const double start = now_seconds();
                send_one();
                const double took = now_seconds() - start;
                if (took > 500e-6) {
                    ++slow;
                    slow_seconds += took;
                }
            }
        } else {
            for (int i = 0; i < 1024; ++i)
                send_one();
        }
        if (now_seconds() >= end) break;
    }
    std::printf("sent %llu failed %llu", static_cast<unsigned long long>(sent),
                static_cast<unsigned long long>(failed));
    if (timed)
        std::printf(" slow %llu slow_ms %.1f", static_cast<unsigned long long>(slow), slow_seconds * 1e3);
    std::printf("\n");
    close(fd);
    return 0;
}
