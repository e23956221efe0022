// SPDX-License-Identifier: MIT
// posweb's server: one event loop (an io_context run by one thread) for the
// position datagrams coming in on port 1001, the timers, and every HTTP and
// WebSocket connection. No thread per client and no call that blocks the loop;
// a client that is slow or idle is dropped without slowing the others.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class PositionReceiver;

struct ServerSettings {
    boost::asio::ip::tcp::endpoint listen;  // where the HTTP server listens
    int rate = 30;                          // most pushes a second to each WebSocket client
    int max_clients = 64;                   // connections at once; 503 beyond
    int max_per_client = 8;                 // connections at once from one address; 503 beyond
    std::vector<std::string> host_names;    // names a Host header may give besides literals and localhost
};

class WebServer {
public:
    // The receiver (its endpoint open) lives as long as the server; the
    // endpoint's descriptor stays the endpoint's.
    WebServer(boost::asio::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Opens the listening socket. False, with the system's reason, when it
    // cannot (the port in use, an address not on this host, ...).
    bool listen(std::string& reason);
    // Where it listens (the port the system chose for port 0).
    boost::asio::ip::tcp::endpoint local_endpoint() const;

    // Starts taking datagrams, accepting connections and pushing views.
    void start();
    // Stops accepting, closes every connection (WebSocket clients get a close
    // frame) and lets the loop's run() return once they are gone, after two
    // seconds at the most. Safe to repeat.
    void stop();
    // Called once when the server begins to stop, by stop() or by itself: the
    // place to let go of whatever else keeps the loop running.
    void on_stopping(std::function<void()> hook);

    // 0, or 1 once receiving on port 1001 failed (the server then stops by
    // itself, with a message on standard error).
    int status() const;

private:
    struct Parts;  // the shared state and the listener (server.cpp)
    std::unique_ptr<Parts> parts_;
};
