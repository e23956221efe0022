// SPDX-License-Identifier: MIT
// bare_receiver INTERFACE SECONDS
//
// The cheapest way to take every datagram of UDP port 1001: the port shared
// as the receivers share it, a receive area of 8 MiB, and once every 16 ms a
// poll, then recvmmsg in batches of 1024 until nothing waits. Nothing is done
// with the datagrams but count them. Prints "ready" once it receives, and at
// the end (after at most 120 s) "datagrams N". The bench's reference for
// what a receiver must cost at least; run it only inside a network
// namespace made for the benchmark.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int batch = 1024;
constexpr long period_ns = 16'000'000;

int fail(const char* what)
{
    std::perror(what);
    return 1;
}

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: bare_receiver INTERFACE SECONDS\n");
        return 2;
    }
    const int seconds = std::clamp(std::atoi(argv[2]), 1, 120);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail("socket");
    const int on = 1, area = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &area, sizeof area) != 0) return fail("SO_RCVBUFFORCE");
    if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, argv[1], std::strlen(argv[1]) + 1) != 0)
        return fail("SO_BINDTODEVICE");
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return fail("bind");

    static unsigned char bytes[batch][64];
    static iovec iov[batch];
    static mmsghdr messages[batch];
    for (int i = 0; i < batch; ++i) {
        iov[i] = {bytes[i], sizeof bytes[i]};
        messages[i].msg_hdr.msg_iov = &iov[i];
        messages[i].msg_hdr.msg_iovlen = 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::uint64_t datagrams = 0;
    const std::int64_t end = now_ns() + std::int64_t{seconds} * 1'000'000'000;
    std::int64_t wake = now_ns();
    while (wake < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) < 0) return fail("poll");
        for (;;) {
            const int n = recvmmsg(fd, messages, batch, MSG_DONTWAIT, nullptr);
            if (n <= 0) break;
            datagrams += static_cast<unsigned>(n);
            if (n < batch) break;
        }
        wake = std::max(wake + period_ns, now_ns());
        const timespec at{static_cast<time_t>(wake / 1'000'000'000), static_cast<long>(wake % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
    }
    std::printf("datagrams %llu\n", static_cast<unsigned long long>(datagrams));
    return 0;
}
