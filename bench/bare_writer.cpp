// SPDX-License-Identifier: MIT
// bare_writer ADDRESS PORT CLIENTS SECONDS
//
// The cheapest way to send posweb's frames to its WebSocket clients: accepts
// CLIENTS WebSocket clients (the handshake by Boost.Beast), then 30 times a
// second builds one text frame of a view's JSON (its X moving) and writes it
// to every client, one write() each (TCP_NODELAY, as posweb), waiting in epoll between the frames for
// what the clients send (read and dropped). Ends after SECONDS (at most 120)
// from the last client's handshake. The bench's reference for what posweb's
// pushes must cost at least; run it only inside a network namespace made for
// the benchmark.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <sys/epoll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace net = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

constexpr long period_ns = 1'000'000'000 / 30;

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

// A view as posweb writes it, its X the frame's number.
std::string frame_of(std::uint64_t n)
{
    const std::string json = "{\"source\":\"198.18.0.1\",\"x\":" + std::to_string(n % 100000) +
                             ".5,\"y\":-3.175,\"z\":0.5,\"w\":2.052,\"age_ms\":0,\"rate\":149512,"
                             "\"state\":\"live\",\"others\":[],\"outside_subnet\":0}";
    std::string frame;
    frame += static_cast<char>(0x81);  // FIN, text
    if (json.size() < 126) {
        frame += static_cast<char>(json.size());
    } else {
        frame += static_cast<char>(126);
        frame += static_cast<char>(json.size() >> 8);
        frame += static_cast<char>(json.size() & 0xff);
    }
    return frame + json;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: bare_writer ADDRESS PORT CLIENTS SECONDS\n");
        return 2;
    }
    const int clients = std::clamp(std::atoi(argv[3]), 1, 2000);
    const int seconds = std::clamp(std::atoi(argv[4]), 1, 120);
    net::io_context io;
    tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address(argv[1]),
                                             static_cast<unsigned short>(std::atoi(argv[2]))));
    std::printf("listening\n");
    std::fflush(stdout);
    const int poller = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    while (static_cast<int>(fds.size()) < clients) {
        websocket::stream<tcp::socket> ws(acceptor.accept());
        ws.accept();
        ws.next_layer().set_option(tcp::no_delay(true));  // as posweb sends: each frame at once
        const int fd = ws.next_layer().release();
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.fd = fd;
        epoll_ctl(poller, EPOLL_CTL_ADD, fd, &e);
        fds.push_back(fd);
    }
    const std::int64_t end = now_ns() + std::int64_t{seconds} * 1'000'000'000;
    std::int64_t due = now_ns();
    std::uint64_t frames = 0;
    std::vector<epoll_event> events(fds.size());
    char scratch[4096];
    while (due < end) {
        const std::string frame = frame_of(frames++);
        for (int fd : fds)
            if (write(fd, frame.data(), frame.size()) < 0) {
                // A full or closed client only misses this frame.
            }
        due += period_ns;
        for (std::int64_t left = due - now_ns(); left > 0; left = due - now_ns()) {
            const int n = epoll_wait(poller, events.data(), static_cast<int>(events.size()),
                                     static_cast<int>((left + 999'999) / 1'000'000));
            for (int i = 0; i < n; ++i)
                if (read(events[i].data.fd, scratch, sizeof scratch) <= 0) {
                    epoll_ctl(poller, EPOLL_CTL_DEL, events[i].data.fd, nullptr);
                }
        }
    }
    std::printf("frames %llu clients %zu\n", static_cast<unsigned long long>(frames), fds.size());
    return 0;
}
