// SPDX-License-Identifier: MIT
// The position datagrams on the wire, as a receiver of the test takes them:
// a socket on port 1001 inside a test namespace, and the datagram decoded.
#pragma once

#include "tests/e2e/timeouts.h"
#include "tests/support/test_broadcaster.h"

#include <gtest/gtest.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sched.h>
#include <ostream>
#include <string>
#include <string_view>

namespace e2e {

// One datagram as it arrived.
struct Positions {
    float x = 0, y = 0, z = 0, w = 0;  // decoded from little-endian bytes; 0 unless 16 bytes came
    std::array<unsigned char, 16> bytes{};
    std::size_t length = 0;    // payload length on the wire
    std::uint32_t source = 0;  // host byte order
    std::uint16_t source_port = 0;
};
std::ostream& operator<<(std::ostream& out, const Positions& p);

// Decodes an IEEE-754 single from four little-endian bytes.
float float_from_le(const unsigned char* bytes);

// A UDP socket on port 1001 inside a test namespace, bound to INADDR_ANY with
// SO_REUSEADDR, so that it takes the sender's broadcasts.
class PositionReceiver {
public:
    explicit PositionReceiver(const std::string& netns);
    ~PositionReceiver();
    PositionReceiver(const PositionReceiver&) = delete;
    PositionReceiver& operator=(const PositionReceiver&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The oldest datagram waiting, or the next to arrive.
    std::optional<Positions> next(Timeout timeout = default_timeout);
    // Takes everything waiting and returns the newest; waits for one when none waits.
    std::optional<Positions> latest(Timeout timeout = default_timeout);
    // Takes datagrams, oldest first, until one satisfies `done`; stores it in
    // *found. The failure message shows the last one seen.
    ::testing::AssertionResult wait_for(const std::function<bool(const Positions&)>& done,
                                        std::string_view what, Positions* found = nullptr,
                                        Timeout timeout = default_timeout);
    // True when nothing is waiting and nothing arrives within the window. Only
    // for showing that a sender sends nothing at all.
    bool nothing_within(Timeout window);
    // Datagrams waiting now, taken and counted.
    std::size_t discard_waiting();

    std::size_t received() const { return received_; }
    const std::optional<Positions>& last() const { return last_; }

private:
    std::optional<Positions> take(int wait_ms);  // -1 waits without end

    int fd_ = -1;
    std::size_t received_ = 0;
    std::optional<Positions> last_;
};

// True when a and b differ by at most a few units in the last place of a float.
bool float_near(float a, float b);

// Takes datagrams on port 1001 in a namespace (beside other sockets of the
// port) with the kernel's time of arrival of each.
class TimedReceiver {
public:
    explicit TimedReceiver(const std::string& ns);
    ~TimedReceiver();
    TimedReceiver(const TimedReceiver&) = delete;
    TimedReceiver& operator=(const TimedReceiver&) = delete;
    bool ok() const { return ok_; }

    // The next datagram's arrival in nanoseconds and its X; false after the safeguard's 10 s.
    bool next(std::int64_t& at_ns, float& x);
    // Drops what waits now.
    void discard_waiting();

private:
    int fd_ = -1;
    bool ok_ = false;
};

// One datagram of any port as it arrived, whole (up to 2048 bytes), with the
// kernel's time of arrival.
struct Arrival {
    std::string payload;
    std::int64_t at_ns = 0;  // CLOCK_REALTIME, the kernel's stamp
    std::uint16_t source_port = 0;
};

// Takes datagrams on one UDP port in a namespace (beside other sockets of the
// port), each with its kernel stamp: the status datagrams of port 1002, or the
// positions of port 1001 when their order against the statuses matters.
class StampedReceiver {
public:
    StampedReceiver(const std::string& ns, std::uint16_t port);
    ~StampedReceiver();
    StampedReceiver(const StampedReceiver&) = delete;
    StampedReceiver& operator=(const StampedReceiver&) = delete;
    bool ok() const { return fd_ >= 0; }

    // The oldest datagram waiting, or the next to arrive within the timeout.
    std::optional<Arrival> next(Timeout timeout = default_timeout);
    // Takes datagrams, oldest first, until one satisfies `done` (stored in
    // *found); how many were taken, that one included, in *taken.
    ::testing::AssertionResult wait_for(const std::function<bool(const Arrival&)>& done, std::string_view what,
                                        Arrival* found = nullptr, int* taken = nullptr,
                                        Timeout timeout = default_timeout);

private:
    int fd_ = -1;
};

// What a test sends over the veth pair does not reach the sockets of the other
// namespace when the send returns: the kernel queues it on the sending CPU's
// backlog and delivers it from there in its own time, later still on a busy
// machine, where a program stopped under a flood may go on before the flood's
// tail has reached its socket. A DeliveryMark keeps the thread that makes it
// on the CPU it is on until it ends, so that what the thread sends meanwhile
// queues in order on one backlog; reached() sends a datagram of its own behind
// it to a socket of its own in the receiving namespace and waits for it: by
// then every datagram sent before it is in its socket's receive area, or
// counted among that socket's drops.
class DeliveryMark {
public:
    // receiving_ip: an address of receiving_ns, where the datagrams go.
    DeliveryMark(const std::string& receiving_ns, const std::string& receiving_ip);
    ~DeliveryMark();  // the thread's CPUs again as they were
    DeliveryMark(const DeliveryMark&) = delete;
    DeliveryMark& operator=(const DeliveryMark&) = delete;

    bool ok() const { return fd_ >= 0 && pinned_; }
    // Sends the mark from `from` (the socket of the datagrams before it) and
    // waits for it.
    ::testing::AssertionResult reached(TestBroadcaster& from, Timeout timeout = default_timeout);

private:
    int fd_ = -1;
    std::string ip_;
    std::uint16_t port_ = 0;
    bool pinned_ = false;
    cpu_set_t cpus_before_{};
};

}  // namespace e2e
