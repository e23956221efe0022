// SPDX-License-Identifier: MIT
// A small HTTP server of GET /metrics alone (Boost.Beast), for a tool whose
// main service is not HTTP (posmtc --metrics): one request per connection,
// at most metrics_most_connections at once (a further one is closed), a
// request of at most 8 KiB that must be complete within
// metrics_request_seconds, the answer
// made by the tool when it is asked for. Other paths get 404, other methods 405.
// stop() closes the listening socket and every connection at once.
// As posweb, it answers only a Host header that a page of another site cannot
// arrange (host_allowed: an IP literal, localhost, this machine's names or
// `allowed_hosts`): another name gets 421, none (HTTP/1.1) or two get 400.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

inline constexpr int metrics_most_connections = 4;
inline constexpr int metrics_poll_ms = 20;
// The time a connection has for its request and the answer.
inline constexpr int metrics_request_seconds = 10;

class MetricsServer {
public:
    MetricsServer(boost::asio::io_context& loop, std::function<std::string()> metrics,
                  const std::vector<std::string>& allowed_hosts = {});
    ~MetricsServer();
    MetricsServer(const MetricsServer&) = delete;
    MetricsServer& operator=(const MetricsServer&) = delete;

    bool listen(const boost::asio::ip::tcp::endpoint& at, std::string& reason);
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    void stop();

    // For a tool whose loop is its own poll (posmqtt), running the io_context
    // with poll() after each wait: the listening socket to wake for, and
    // whether a connection is under way (its socket is the io_context's: the
    // caller looks again within metrics_poll_ms meanwhile).
    int listening_fd();
    bool busy() const;

    struct Parts;

private:
    std::shared_ptr<Parts> parts_;
};
