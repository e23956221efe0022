// SPDX-License-Identifier: MIT
// posweb's intake of port 1001: the receiver's socket watched on the loop, and
// the one place where what waits there is drained into the feed. Everything
// that shows a view (the pusher, /api/positions) gets it from here, the feed
// brought up to date first.
#pragma once

#include "receiver/position_receiver.h"
#include "tools/posweb/net.h"
#include "tools/posweb/web_view.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class Intake {
public:
    // hold_most_us: the longest datagrams may wait in the receive area
    // between two looks (a push interval).
    Intake(net::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us);
    ~Intake();
    Intake(const Intake&) = delete;
    Intake& operator=(const Intake&) = delete;

    // Starts watching the socket: on_datagrams(now) after a drain that took
    // some; on_failure() once, after its message on standard error, when the
    // socket cannot be watched or received on. False when it cannot start.
    bool start(std::function<void(std::uint64_t)> on_datagrams, std::function<void()> on_failure);
    void stop();

    // Takes everything waiting on the socket into the feed, before views are
    // made of it; returns the time after.
    std::uint64_t catch_up();
    // The view of the feed's selected sender, or of the ?from= one.
    WebView view_for(const std::optional<std::uint32_t>& from, std::uint64_t now)
    {
        return ::view_for(receiver_.feed(), asked_, from, now);
    }
    std::uint64_t next_change_us(std::uint64_t now) const { return receiver_.next_change_us(now); }
    PositionReceiver& receiver() { return receiver_; }

private:
    bool watch_port();
    void arm();
    void on_readable();
    bool drain();  // the one drain; true when more may wait than it took

    net::io_context& loop_;
    PositionReceiver& receiver_;
    std::uint64_t hold_most_us_;
    net::posix::stream_descriptor udp_;
    net::steady_timer hold_timer_;
    AskedSenders asked_;
    std::function<void(std::uint64_t)> on_datagrams_;
    std::function<void()> on_failure_;
    std::string report_;  // the line about datagrams from outside the subnet
    bool stopped_ = false;
};
