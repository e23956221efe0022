// SPDX-License-Identifier: MIT
// posweb's listening socket: accepts connections and admits each as an HTTP
// session, or as one answered 503 when its address (--max-per-client) or the
// server (--max-clients) holds as many as it may. An address at its limit
// gets its new connection in place of its idle one that has waited longest;
// when none is idle, the new one waits unread (a few of them, briefly) for one
// of the address's connections to finish its answer and give way.
#pragma once

#include "tools/posweb/net.h"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <deque>
#include <string>

struct SharedState;

class Listener {
public:
    explicit Listener(SharedState& state);

    // Opens, binds and listens on `at`. False, with the system's reason.
    bool open(const tcp::endpoint& at, std::string& reason);
    tcp::endpoint local_endpoint() const;
    // Accepts connections until close().
    void run();
    void close();
    // A connection from `address` gave up its place or became idle: one of
    // its waiting connections may take the place (looked at from the loop).
    void place_may_free(const net::ip::address& address);

private:
    struct Waiting {
        tcp::socket socket;
        net::ip::address address;
        std::chrono::steady_clock::time_point until;
    };

    void accept();
    // Lets a connection from an address at its limit wait; false when as
    // many wait as may.
    bool wait_for_place(tcp::socket& socket, const net::ip::address& address);
    void admit_waiting();
    void refuse_expired();
    void refuse(tcp::socket socket, const net::ip::address& address, const char* refusal);

    SharedState& state_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::deque<Waiting> waiting_;    // oldest first
    net::steady_timer wait_timer_;   // the oldest waiting one's end
    net::steady_timer admit_timer_;  // a look at the waiting ones, soon
    bool admit_pending_ = false;
};
