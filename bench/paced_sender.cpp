// SPDX-License-Identifier: MIT
// paced_sender INTERFACE RATE SECONDS
//
// One machine of a shop, as posmqtt sees it: 16-byte position datagrams from
// port 1001 to 255.255.255.255:1001 out of INTERFACE, RATE a second (sent in
// bursts every millisecond) for SECONDS seconds (at most 120), X moving by a
// step in every one, so that every datagram carries a new position. Prints
// "sent N" at the end. Costs little CPU itself, so that 64 of them fit on a
// machine beside the receiver measured.
//
// Run it only inside a network namespace made for the benchmark.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: paced_sender INTERFACE RATE SECONDS\n");
        return 2;
    }
    const char* interface = argv[1];
    const long rate = std::atol(argv[2]);
    const double seconds = std::atof(argv[3]);
    if (rate < 1 || rate > 1'000'000 || !(seconds > 0 && seconds <= 120)) {
        std::fprintf(stderr, "paced_sender: RATE 1 to 1000000, SECONDS up to 120\n");
        return 2;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
        setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface, static_cast<socklen_t>(std::strlen(interface))) !=
            0) {
        std::perror("paced_sender: socket");
        return 1;
    }
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1001);
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("paced_sender: bind or connect");
        return 1;
    }
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const std::uint64_t ticks = static_cast<std::uint64_t>(seconds * 1000);
    std::uint64_t sent = 0;
    float position[4] = {0.0f, 1.0f, 2.0f, 3.0f};
    for (std::uint64_t tick = 0; tick < ticks; ++tick) {
        // The datagrams due by the end of this millisecond.
        const std::uint64_t due = (tick + 1) * static_cast<std::uint64_t>(rate) / 1000;
        for (; sent < due; ++sent) {
            position[0] += 0.0001f;
            if (send(fd, position, sizeof position, MSG_DONTWAIT) < 0) break;
        }
        next.tv_nsec += 1'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    std::printf("sent %llu\n", static_cast<unsigned long long>(sent));
    return 0;
}
