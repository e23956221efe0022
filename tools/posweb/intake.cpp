// SPDX-License-Identifier: MIT
// posweb's intake of port 1001 (see intake.h).

#include "tools/posweb/intake.h"

#include "base/failure.h"
#include "platform/clock.h"

#include <chrono>
#include <cstdio>
#include <utility>

Intake::Intake(net::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us)
    : loop_(loop), receiver_(receiver), hold_most_us_(hold_most_us), udp_(loop), hold_timer_(loop)
{
}

Intake::~Intake()
{
    // The endpoint keeps its descriptor; the loop only watched it.
    if (udp_.is_open()) udp_.release();
}

bool Intake::start(std::function<void(std::uint64_t)> on_datagrams, std::function<void()> on_failure)
{
    on_datagrams_ = std::move(on_datagrams);
    on_failure_ = std::move(on_failure);
    if (!watch_port()) return false;
    arm();
    return true;
}

void Intake::stop()
{
    if (stopped_) return;
    stopped_ = true;
    error_code ignored;
    udp_.cancel(ignored);
    hold_timer_.cancel();
}

bool Intake::watch_port()
{
    error_code ec;
    udp_.assign(receiver_.fd(), ec);
    if (!ec) return true;
    const std::string message = "posweb: " + cannot("watch UDP port " + std::to_string(position_port), ec.value());
    std::fprintf(stderr, "%s\n", message.c_str());
    stopped_ = true;
    if (on_failure_) on_failure_();
    return false;
}

void Intake::arm()
{
    if (stopped_) return;
    // Watched again after a hold; datagrams already waiting end the wait at once.
    if (!udp_.is_open() && !watch_port()) return;
    udp_.async_wait(net::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec) on_readable();
    });
}

void Intake::on_readable()
{
    if (drain() || stopped_) return arm();
    // The datagrams that come meanwhile may wait in the kernel for as long as
    // its receive area holds them (a push interval at the most, a fraction of
    // it when they come fast): one wakeup then, not one a datagram. While they
    // wait, the loop does not watch the socket at all, since the loop's poll
    // would wake for every datagram whether anything waits for it or not.
    const std::uint64_t hold_us = receiver_.hold_us(hold_most_us_);
    if (hold_us == 0) return arm();
    udp_.release();
    hold_timer_.expires_after(std::chrono::microseconds(hold_us));
    hold_timer_.async_wait([this](error_code ec) {
        if (!ec) arm();
    });
}

bool Intake::drain()
{
    if (stopped_) return false;
    const Drained drained = receiver_.drain();
    if (drained.error != 0) {
        std::fprintf(stderr, "%s\n", receiver_.failure_text(drained.error).c_str());
        stop();
        if (on_failure_) on_failure_();
        return false;
    }
    const std::uint64_t now = monotonic_microseconds();
    if (receiver_.outside_report(now, report_)) std::fprintf(stderr, "%s\n", report_.c_str());
    if (receiver_.link_report(report_)) std::fprintf(stderr, "%s\n", report_.c_str());
    if (drained.taken > 0) asked_.note(receiver_.feed(), now);
    // New datagrams, or the interface changed (the reason beside NO SIGNAL): a push.
    if ((drained.taken > 0 || drained.link_changed) && on_datagrams_) on_datagrams_(now);
    return drained.more;
}

std::uint64_t Intake::catch_up()
{
    drain();
    return monotonic_microseconds();
}
