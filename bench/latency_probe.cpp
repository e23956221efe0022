// SPDX-License-Identifier: MIT
// latency_probe NETNS INTERFACE ENCODER_FILE CHANGES [spin|wait]
//
// How long a change of an encoder takes to reach the wire: CHANGES times (1 to
// 100000), the probe writes a new X edge count into the simulated card's
// encoder file (pwrite, as a program feeding the card would), notes the time
// (CLOCK_MONOTONIC), and receives the position datagrams until one carries an
// X other than the one before the change. The sender must run with an X dead
// band of 0, so that every count change shows. Between two changes the probe
// rests a random 100-500 us, so that the changes fall anywhere in the sender's
// pass.
//
// The receiving socket is made inside the network namespace NETNS (under
// /run/netns), bound to port 1001 on INTERFACE. "spin" (the default) receives
// without ever sleeping, so that the figures are the sender's and the link's,
// not the time the scheduler takes to wake the probe; "wait" sleeps in poll()
// between datagrams, as a logger does.
//
// Prints one line:
//   changes N missed M p50_us A p90_us B p99_us C max_us D link_p50_us E link_p99_us F
// A change not seen within a second counts as missed. The link figures are the
// part of the latency until the datagram entered the logging namespace's
// receive queue (the kernel's receive timestamp, SO_TIMESTAMPNS, taken in the
// sender's send call on veth): what possend took to see the change and send
// it. The rest is the kernel's delivery and the probe's receive.
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "latency_probe: cannot %s: %s\n", what, std::strerror(errno));
    std::exit(1);
}

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

constexpr int batch = 256;

std::int64_t realtime_ns()
{
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

struct Receiver {
    int fd = -1;
    bool wait = false;
    unsigned char data[batch][16];
    alignas(cmsghdr) unsigned char control[batch][CMSG_SPACE(sizeof(timespec))];
    iovec parts[batch];
    mmsghdr messages[batch];

    // The kernel's receive time (CLOCK_REALTIME) of datagram i of the last
    // take(), or 0.
    std::int64_t stamp(int i)
    {
        msghdr& h = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec t{};
                std::memcpy(&t, CMSG_DATA(c), sizeof t);
                return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
            }
        }
        return 0;
    }

    // Takes what waits (in wait mode, first sleeps up to timeout_ms for it).
    // Returns how many datagrams were taken; their X values go to xs.
    int take(float* xs, int timeout_ms)
    {
        if (wait) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, timeout_ms) <= 0) return 0;
        }
        for (int i = 0; i < batch; ++i) {
            parts[i] = {data[i], sizeof data[i]};
            messages[i] = {};
            messages[i].msg_hdr.msg_iov = &parts[i];
            messages[i].msg_hdr.msg_iovlen = 1;
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
        const int n = recvmmsg(fd, messages, batch, MSG_DONTWAIT, nullptr);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
            fail("receive");
        }
        for (int i = 0; i < n; ++i)
            std::memcpy(&xs[i], data[i], sizeof(float));
        return n;
    }
};

std::int64_t percentile(const std::vector<std::int64_t>& sorted, double p)
{
    if (sorted.empty()) return 0;
    std::size_t rank = static_cast<std::size_t>(p * static_cast<double>(sorted.size()) + 0.999999);
    if (rank < 1) rank = 1;
    if (rank > sorted.size()) rank = sorted.size();
    return sorted[rank - 1];
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: latency_probe NETNS INTERFACE ENCODER_FILE CHANGES [spin|wait]\n");
        return 2;
    }
    const std::string netns = std::string("/run/netns/") + argv[1];
    const char* interface = argv[2];
    const char* encoder_path = argv[3];
    int changes = std::atoi(argv[4]);
    changes = std::clamp(changes, 1, 100000);
    Receiver receiver;
    receiver.wait = argc == 6 && std::strcmp(argv[5], "wait") == 0;

    const int ns = open(netns.c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0) fail("open the network namespace");
    if (setns(ns, CLONE_NEWNET) != 0) fail("enter the network namespace");
    close(ns);

    receiver.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (receiver.fd < 0) fail("open a socket");
    const int on = 1;
    const int area = 4 << 20;
    if (setsockopt(receiver.fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail("set SO_REUSEADDR");
    if (setsockopt(receiver.fd, SOL_SOCKET, SO_BINDTODEVICE, interface,
                   static_cast<socklen_t>(std::strlen(interface))) != 0)
        fail("set SO_BINDTODEVICE");
    if (setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUFFORCE, &area, sizeof area) != 0)
        (void)setsockopt(receiver.fd, SOL_SOCKET, SO_RCVBUF, &area, sizeof area);
    if (setsockopt(receiver.fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0) fail("set SO_TIMESTAMPNS");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(1001);
    if (bind(receiver.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) fail("bind port 1001");

    const int encoders = open(encoder_path, O_RDWR | O_CLOEXEC);
    if (encoders < 0) fail("open the encoder file");

    static float xs[batch];
    float last_x = 0;
    bool have = false;
    const std::int64_t first_deadline = now_ns() + 5'000'000'000;
    while (!have) {
        const int n = receiver.take(xs, 100);
        if (n > 0) {
            last_x = xs[n - 1];
            have = true;
        } else if (now_ns() > first_deadline) {
            std::fprintf(stderr, "latency_probe: no position datagram within 5 s\n");
            return 1;
        }
    }

    std::vector<std::int64_t> samples, link_samples;
    samples.reserve(static_cast<std::size_t>(changes));
    link_samples.reserve(static_cast<std::size_t>(changes));
    int missed = 0;
    std::uint32_t random = 12345;
    for (int i = 0; i < changes; ++i) {
        // Whatever waits still shows the X from before this change.
        for (int n; (n = receiver.take(xs, 0)) > 0;)
            last_x = xs[n - 1];

        const std::int32_t count = (i % 2 == 0 ? 1 : -1) * (1000 + i);
        unsigned char le[4];
        for (int b = 0; b < 4; ++b)
            le[b] = static_cast<unsigned char>(static_cast<std::uint32_t>(count) >> (8 * b));
        const std::int64_t start = now_ns();
        const std::int64_t start_real = realtime_ns();
        if (pwrite(encoders, le, 4, 0) != 4) fail("write the encoder file");

        bool seen = false;
        while (!seen) {
            const int n = receiver.take(xs, 1000);
            for (int k = 0; k < n; ++k) {
                if (xs[k] != last_x) {
                    samples.push_back(now_ns() - start);
                    const std::int64_t stamp = receiver.stamp(k);
                    if (stamp != 0) link_samples.push_back(stamp - start_real);
                    last_x = xs[n - 1];
                    seen = true;
                    break;
                }
            }
            if (!seen && now_ns() - start > 1'000'000'000) {
                ++missed;
                break;
            }
        }

        random = random * 1103515245u + 12345u;
        const long rest_us = 100 + static_cast<long>((random >> 16) % 401);
        timespec rest{0, rest_us * 1000};
        nanosleep(&rest, nullptr);
    }

    std::sort(samples.begin(), samples.end());
    std::sort(link_samples.begin(), link_samples.end());
    auto us = [](std::int64_t ns) { return static_cast<double>(ns) / 1000.0; };
    std::printf(
        "changes %d missed %d p50_us %.1f p90_us %.1f p99_us %.1f max_us %.1f "
        "link_p50_us %.1f link_p99_us %.1f\n",
        changes, missed, us(percentile(samples, 0.50)), us(percentile(samples, 0.90)),
        us(percentile(samples, 0.99)), us(samples.empty() ? 0 : samples.back()),
        us(percentile(link_samples, 0.50)), us(percentile(link_samples, 0.99)));
    return missed == 0 ? 0 : 3;
}
