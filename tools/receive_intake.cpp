// SPDX-License-Identifier: MIT
// The receive loop of port 1001 on an io_context (see receive_intake.h).
#include "tools/receive_intake.h"

#include <chrono>
#include <string>
#include <utility>

namespace net = boost::asio;
using error_code = boost::system::error_code;

ReceiveIntake::ReceiveIntake(net::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us,
                             std::function<void(const Drained&)> on_drained)
    : receiver_(receiver),
      hold_most_us_(hold_most_us),
      on_drained_(std::move(on_drained)),
      udp_(loop),
      hold_timer_(loop)
{
}

ReceiveIntake::~ReceiveIntake()
{
    if (udp_.is_open()) udp_.release();
}

bool ReceiveIntake::start(std::string& reason)
{
    error_code ec;
    udp_.assign(receiver_.fd(), ec);
    if (ec) {
        reason = ec.message();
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

void ReceiveIntake::drain_now()
{
    if (stopped_) return;
    const Drained drained = receiver_.drain();
    if (drained.error != 0) stop();
    if (drained.taken > 0 || drained.error != 0 || drained.link_changed) on_drained_(drained);
}

void ReceiveIntake::on_readable()
{
    if (stopped_) return;
    const Drained drained = receiver_.drain();
    if (drained.error != 0) stop();
    if (drained.taken > 0 || drained.error != 0 || drained.link_changed) on_drained_(drained);
    if (stopped_) return;
    const std::uint64_t hold_us = drained.more ? 0 : receiver_.hold_us(hold_most_us_);
    if (hold_us == 0) {
        arm();
        return;
    }
    // While the datagrams wait in the receive area the loop does not watch
    // the socket at all: its poll would wake for every datagram.
    udp_.release();
    hold_timer_.expires_after(std::chrono::microseconds(hold_us));
    hold_timer_.async_wait([this](error_code ec) {
        if (!ec) arm();
    });
}
