// SPDX-License-Identifier: MIT
// posweb's pusher: when to send the WebSocket clients their views. Each gets
// its view when it shows something new, at most --rate times a second, and
// at least every heartbeat; one view and one JSON text for all clients that
// follow the same sender.
#pragma once

#include "tools/posweb/net.h"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>

class AskedSenders;
class ReceiveIntake;
class WebSocketSession;
struct Clients;

// Every WebSocket client gets the view at least this often.
inline constexpr std::uint64_t push_heartbeat_us = 500'000;

class Pusher {
public:
    Pusher(net::io_context& loop, ReceiveIntake& intake, AskedSenders& asked, Clients& clients,
           std::uint64_t interval_us);

    // Datagrams came at now: a push one interval after the last.
    void datagrams_came(std::uint64_t now);
    // A new WebSocket client gets its view at once.
    void welcome(WebSocketSession& session);
    void stop();

private:
    void schedule(std::uint64_t due_us);
    void push();

    ReceiveIntake& intake_;
    AskedSenders& asked_;
    Clients& clients_;
    std::uint64_t interval_us_;  // between two pushes to one client
    net::steady_timer timer_;
    bool armed_ = false;
    std::uint64_t due_us_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t last_push_us_ = 0;
    bool datagrams_since_push_ = false;
    bool stopped_ = false;
};
