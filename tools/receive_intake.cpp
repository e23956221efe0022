// SPDX-License-Identifier: MIT
// The intake of port 1001 on an io_context (see receive_intake.h).
#include "tools/receive_intake.h"

#include "base/failure.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <utility>

namespace net = boost::asio;
using error_code = boost::system::error_code;

ReceiveIntake::ReceiveIntake(net::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us,
                             std::string tool, std::function<void(const Drained&, std::uint64_t)> on_drained)
    : receiver_(receiver),
      hold_most_us_(hold_most_us),
      tool_(std::move(tool)),
      on_drained_(std::move(on_drained)),
      udp_(loop),
      hold_timer_(loop)
{
}

ReceiveIntake::~ReceiveIntake()
{
    if (udp_.is_open()) udp_.release();
}

bool ReceiveIntake::start()
{
    error_code ec;
    udp_.assign(receiver_.fd(), ec);
    if (ec) {
        const std::string message =
            tool_ + ": " + cannot("watch UDP port " + std::to_string(position_port), ec.value());
        std::fprintf(stderr, "%s\n", message.c_str());
        stopped_ = true;
        return false;
    }
    arm();
    return true;
}

void ReceiveIntake::stop()
{
    stopped_ = true;
    error_code ignored;
    if (udp_.is_open()) udp_.cancel(ignored);
    hold_timer_.cancel();
}

void ReceiveIntake::arm()
{
    if (stopped_) return;
    // Watched again after a hold; datagrams already waiting end the wait at once.
    if (!udp_.is_open()) {
        error_code ec;
        udp_.assign(receiver_.fd(), ec);
        if (ec) {
            // Cannot happen for a descriptor watched before; try again shortly.
            hold_timer_.expires_after(std::chrono::milliseconds(100));
            hold_timer_.async_wait([this](error_code timer_ec) {
                if (!timer_ec) arm();
            });
            return;
        }
    }
    udp_.async_wait(net::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec) on_readable();
    });
}

bool ReceiveIntake::drain()
{
    if (stopped_) return false;
    const Drained drained = receiver_.drain();
    if (drained.error != 0) {
        std::fprintf(stderr, "%s\n", receiver_.failure_text(drained.error).c_str());
        stop();
    }
    const std::uint64_t now = monotonic_microseconds();
    if (drained.error == 0) {
        if (receiver_.outside_report(now, report_)) std::fprintf(stderr, "%s\n", report_.c_str());
        if (receiver_.link_report(report_)) std::fprintf(stderr, "%s\n", report_.c_str());
    }
    // New datagrams, the interface changed (the reason beside NO SIGNAL), or the end.
    if (drained.taken > 0 || drained.error != 0 || drained.link_changed) on_drained_(drained, now);
    return drained.more;
}

std::uint64_t ReceiveIntake::catch_up()
{
    drain();
    return monotonic_microseconds();
}

void ReceiveIntake::on_readable()
{
    if (drain() || stopped_) {
        arm();
        return;
    }
    // The datagrams that come meanwhile may wait in the kernel for as long as
    // its receive area holds them (hold_most_us at the most, a fraction of it
    // when they come fast): one wakeup then, not one a datagram. While they
    // wait, the loop does not watch the socket at all, since the loop's poll
    // would wake for every datagram whether anything waits for it or not.
    const std::uint64_t hold_us = receiver_.hold_us(hold_most_us_);
    if (hold_us == 0) {
        arm();
        return;
    }
    udp_.release();
    hold_timer_.expires_after(std::chrono::microseconds(hold_us));
    hold_timer_.async_wait([this](error_code ec) {
        if (!ec) arm();
    });
}
