// SPDX-License-Identifier: MIT
#include "tests/e2e/datagrams.h"

#include "tests/support/test_netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace e2e {

// Receives UDP datagrams inside a test's network namespaces and turns them into values to check:
// four floats, payload text or a kernel receive time. The constructors open and bind the sockets;
// a single read then polls with a time limit and takes one datagram off the queue, so what one
// call has read is gone for the next. The longer waits are loops over such single reads against a
// deadline. A separate mark, sent after other traffic from the same thread, shows by its arrival
// that the earlier traffic has been delivered. A descriptor of -1 stands for no socket.
float float_from_le(const unsigned char* bytes)
{
    // Assembled by shifts, so the result does not depend on the host's byte order: 00 00 80 3f
    // gives 0x3f800000, which is 1.0f.
    std::uint32_t v = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
                      std::uint32_t(bytes[3]) << 24;
    return std::bit_cast<float>(v);
}

bool float_near(float a, float b)
{
    // Needed for equal infinities, whose difference is NaN and would fail the comparison below.
    if (a == b) return true;
    float scale = std::max(std::fabs(a), std::fabs(b));
    // The tolerance grows with the larger magnitude: near 100 it is about 0.00005. Zero is
    // therefore near only to zero, and a NaN is near to nothing.
    return std::fabs(a - b) <= 4 * FLT_EPSILON * scale;
}

std::ostream& operator<<(std::ostream& out, const Positions& p)
{
    char text[160];
    std::snprintf(text, sizeof text, "X=%.7g Y=%.7g Z=%.7g W=%.7g (%zu bytes from port %u)", double(p.x),
                  double(p.y), double(p.z), double(p.w), p.length, unsigned(p.source_port));
    return out << text;
}

PositionReceiver::PositionReceiver(const std::string& netns)
{
    fd_ = socket_in_netns(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open a UDP socket in " << netns << ": " << std::strerror(errno);
        return;
    }
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // SO_REUSEADDR has to be set before bind; on Linux it lets several UDP sockets that all set it
    // share the port.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // Reported before close, which could overwrite errno.
        ADD_FAILURE() << "cannot bind UDP port 1001 in " << netns << ": " << std::strerror(errno);
        close(fd_);
        fd_ = -1;
    }
}

PositionReceiver::~PositionReceiver()
{
    if (fd_ >= 0) close(fd_);
}

// Takes the oldest waiting datagram, waiting up to wait_ms for one; 0 only looks. An interrupted
// poll starts again with the full wait. Empty means no socket, a timeout or a failed read.
std::optional<Positions> PositionReceiver::take(int wait_ms)
{
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    // Much larger than the 16 bytes expected, so an oversized datagram shows its real length (up
    // to 2048) instead of passing for a 16-byte one.
    unsigned char buffer[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // On Linux, poll can report a datagram that is then dropped for a bad checksum; MSG_DONTWAIT
    // keeps the read from blocking past the time limit in that case.
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from),
                         &from_len);
    if (n < 0) return std::nullopt;
    Positions positions;
    positions.length = static_cast<std::size_t>(n);
    std::memcpy(positions.bytes.data(), buffer, std::min<std::size_t>(positions.length, 16));
    // Only a datagram of exactly 16 bytes is decoded; for another length, x to w keep their
    // initial values and length and bytes tell what came.
    if (positions.length == 16) {
        positions.x = float_from_le(buffer);
        positions.y = float_from_le(buffer + 4);
        positions.z = float_from_le(buffer + 8);
        positions.w = float_from_le(buffer + 12);
    }
    positions.source = ntohl(from.sin_addr.s_addr);
    positions.source_port = ntohs(from.sin_port);
    // The count and the last datagram feed the failure message of wait_for.
    ++received_;
    last_ = positions;
    return positions;
}

std::optional<Positions> PositionReceiver::next(Timeout timeout)
{
    return take(static_cast<int>(timeout.count()));
}

// Empties the queue and returns the last datagram found there; only if nothing was queued does it
// wait for a new one.
std::optional<Positions> PositionReceiver::latest(Timeout timeout)
{
    std::optional<Positions> newest;
    while (auto p = take(0))
        newest = p;
    if (newest) return newest;
    return take(static_cast<int>(timeout.count()));
}

::testing::AssertionResult PositionReceiver::wait_for(const std::function<bool(const Positions&)>& done,
                                                      std::string_view what, Positions* found,
                                                      Timeout timeout)
{
    // Without a socket take returns at once, so the loop below would spin until the deadline.
    if (fd_ < 0) return ::testing::AssertionFailure() << "the receiver has no socket";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t before = received_;
    for (;;) {
        auto p = take(remaining_ms(deadline));
        if (p && done(*p)) {
            if (found) *found = *p;
            return ::testing::AssertionSuccess();
        }
        // Only an empty read past the deadline ends the wait. A datagram that does not match goes
        // round again, and an empty read before the deadline, such as a dropped datagram, is tried
        // again.
        if (!p && std::chrono::steady_clock::now() >= deadline) break;
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no datagram with " << what << " within " << timeout.count() << " ms; " << received_ - before
            << " received meanwhile";
    if (last_) failure << ", the last: " << *last_;
    return failure;
}

bool PositionReceiver::nothing_within(Timeout window)
{
    // Without a socket the answer is false, so a receiver that failed to open cannot pass for
    // silence. A datagram that does arrive is consumed.
    if (fd_ < 0) return false;
    return !take(static_cast<int>(window.count()));
}

std::size_t PositionReceiver::discard_waiting()
{
    std::size_t count = 0;
    while (take(0))
        ++count;
    return count;
}

TimedReceiver::TimedReceiver(const std::string& ns)
{
    fd_ = socket_in_netns(ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    // Stops at the first step that fails and records it in ok_ without failing the test.
    // SO_TIMESTAMPNS has the kernel attach its receive time to each datagram, so the reader's own
    // wake-up delay does not enter the measurement.
    ok_ = fd_ >= 0 && ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0 &&
          ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0 &&
          ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
}

TimedReceiver::~TimedReceiver()
{
    if (fd_ >= 0) ::close(fd_);
}

// Waits up to 10 seconds; at_ns and x are written only when it returns true.
bool TimedReceiver::next(std::int64_t& at_ns, float& x)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    // Zero-filled, so bytes missing from a short datagram decode as 0; whatever exceeds 16 bytes
    // is cut off.
    unsigned char data[16] = {};
    // The CMSG macros read headers in place, hence the alignment; CMSG_SPACE counts header and
    // padding besides the timespec.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{data, sizeof data};
    msghdr m{};
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    if (::recvmsg(fd_, &m, 0) < 0) return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            // Widened before multiplying, so the product is 64-bit: 2 s and 5 ns give 2000000005.
            at_ns = std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
            x = float_from_le(data);
            return true;
        }
    }
    return false;
}

StampedReceiver::StampedReceiver(const std::string& ns, std::uint16_t port)
{
    fd_ = socket_in_netns(ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (fd_ >= 0 && (::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
                     ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) != 0 ||
                     ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)) {
        ADD_FAILURE() << "cannot bind UDP port " << port << " in " << ns << ": " << std::strerror(errno);
        ::close(fd_);
        // poll ignores a negative descriptor, so next then waits out its timeout and returns
        // nothing, and the destructor does not close twice.
        fd_ = -1;
    }
}

StampedReceiver::~StampedReceiver()
{
    if (fd_ >= 0) ::close(fd_);
}

std::optional<Arrival> StampedReceiver::next(Timeout timeout)
{
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready != 1) return std::nullopt;
    char data[2048];
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(timespec))];
    iovec part{data, sizeof data};
    sockaddr_in from{};
    msghdr m{};
    m.msg_name = &from;
    m.msg_namelen = sizeof from;
    m.msg_iov = &part;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(fd_, &m, MSG_DONTWAIT);
    if (n < 0) return std::nullopt;
    Arrival a;
    // Copied by length, so zero bytes in the payload are kept.
    a.payload.assign(data, static_cast<std::size_t>(n));
    a.source_port = ntohs(from.sin_port);
    // If no timestamp came with the datagram it is still returned, with at_ns as Arrival
    // initialises it.
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c; c = CMSG_NXTHDR(&m, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            std::memcpy(&t, CMSG_DATA(c), sizeof t);
            a.at_ns = std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
    return a;
}

::testing::AssertionResult StampedReceiver::wait_for(const std::function<bool(const Arrival&)>& done,
                                                     std::string_view what, Arrival* found, int* taken,
                                                     Timeout timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int count = 0;
    std::optional<Arrival> last;
    // The first empty read ends the wait, whether by timeout or a failed receive. Datagrams that
    // do not match are consumed, and taken includes the matching one: a match on the third gives
    // 3.
    while (std::optional<Arrival> a = next(Timeout(remaining_ms(deadline)))) {
        ++count;
        last = a;
        if (done(*a)) {
            if (found) *found = *a;
            if (taken) *taken = count;
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure() << "no datagram " << what << " after " << count << " taken; the last: "
                                         << (last ? last->payload : std::string("none"));
}

void TimedReceiver::discard_waiting()
{
    unsigned char byte;
    // One byte is enough, because recv drops the rest of a datagram. An empty datagram returns 0,
    // so only a negative result means the queue is drained.
    while (::recv(fd_, &byte, 1, MSG_DONTWAIT) >= 0) {
    }
}

// Keeps the calling thread on its present CPU for the object's lifetime. Linux queues packets from
// virtual links per CPU, so a thread that moved between sends could see its mark overtake earlier
// datagrams.
DeliveryMark::DeliveryMark(const std::string& receiving_ns, const std::string& receiving_ip) : ip_(receiving_ip)
{
    if (sched_getaffinity(0, sizeof cpus_before_, &cpus_before_) != 0) {
        ADD_FAILURE() << "cannot read the thread's CPUs: " << std::strerror(errno);
        return;
    }
    const int cpu = sched_getcpu();
    cpu_set_t one;
    CPU_ZERO(&one);
    if (cpu >= 0) CPU_SET(cpu, &one);
    if (cpu < 0 || sched_setaffinity(0, sizeof one, &one) != 0) {
        ADD_FAILURE() << "cannot keep the thread on one CPU: " << std::strerror(errno);
        return;
    }
    // Set before the socket is tried, so the destructor restores the CPUs even if the steps below
    // fail.
    pinned_ = true;
    fd_ = socket_in_netns(receiving_ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    socklen_t length = sizeof local;
    // Port 0 lets the kernel choose a free port, which getsockname then reads back for reached to
    // send to.
    if (fd_ < 0 || inet_pton(AF_INET, receiving_ip.c_str(), &local.sin_addr) != 1 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
        ADD_FAILURE() << "cannot open the mark's socket at " << receiving_ip << " in " << receiving_ns << ": "
                      << std::strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        return;
    }
    port_ = ntohs(local.sin_port);
}

// Affinity belongs to the calling thread, so the object must be destroyed on the thread that
// created it.
DeliveryMark::~DeliveryMark()
{
    if (fd_ >= 0) close(fd_);
    if (pinned_) sched_setaffinity(0, sizeof cpus_before_, &cpus_before_);
}

::testing::AssertionResult DeliveryMark::reached(TestBroadcaster& from, Timeout timeout)
{
    if (!ok()) return ::testing::AssertionFailure() << "the delivery mark is not set up";
    // Goes to the mark's own address and port, so it does not turn up among the datagrams under
    // test.
    if (auto sent = from.send(std::string_view("mark"), ip_, port_); !sent) return sent;
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (ready != 1)
        return ::testing::AssertionFailure() << "the delivery mark did not arrive within " << timeout.count()
                                             << " ms";
    // Larger than the mark, so a longer datagram is noticed: "marks" would return 5 and be
    // refused.
    char text[8];
    const ssize_t got = ::recv(fd_, text, sizeof text, 0);
    if (got != 4 || std::memcmp(text, "mark", 4) != 0)
        return ::testing::AssertionFailure() << "the mark's socket took something else";
    return ::testing::AssertionSuccess();
}

}  // namespace e2e
