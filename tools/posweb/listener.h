// SPDX-License-Identifier: MIT
// posweb's listening socket: accepts connections and admits each as an HTTP
// session, or as one answered 503 when its address (--max-per-client) or the
// server (--max-clients) holds as many as it may. An address at its limit
// gets its new connection in place of its idle one that has waited longest.
#pragma once

#include "tools/posweb/net.h"

#include <boost/asio/steady_timer.hpp>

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

private:
    void accept();

    SharedState& state_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
};
