// SPDX-License-Identifier: MIT
// Clients of posweb for the end-to-end tests, each on a socket made inside a
// test namespace: raw HTTP/1.1 over TCP (for malformed requests too), a
// WebSocket client, curl, and a sender of position datagrams that repeats
// itself for a bounded time. Every wait has a deadline only as a safeguard.
#pragma once

#include "tests/e2e/harness.h"
#include "tools/posweb/net.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

namespace posweb_test {

using Clock = std::chrono::steady_clock;

// One HTTP response as a client read it.
struct Reply {
    int status = 0;                              // 0: none came
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string error;  // why none came
    std::string header(const std::string& name) const;
};

// A TCP connection from inside the namespace to ip:port (from the address
// `from` of the namespace, when given).
class HttpConnection {
public:
    HttpConnection(const std::string& netns, const std::string& ip, std::uint16_t port,
                   const std::string& from = "");
    bool connected() const { return connected_; }

    // Writes the bytes as they are.
    bool send(const std::string& bytes);
    // Reads one response (for a HEAD request: its headers alone).
    Reply read(bool head = false, e2e::Timeout timeout = e2e::default_timeout);
    // A GET (or another method) with a Host header, keeping the connection.
    Reply request(const std::string& target, const std::string& method = "GET",
                  const std::string& extra_headers = "");
    // True when the server closes the connection (end of stream or a reset)
    // before anything more arrives.
    bool closed_by_server(e2e::Timeout timeout = e2e::default_timeout);
    int fd() { return static_cast<int>(stream_.socket().native_handle()); }
    void close();

private:
    net::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::string host_;
    bool connected_ = false;
};

// A WebSocket client of /ws.
class WebSocketClient {
public:
    // origin: the Origin header to send; empty sends none (as a program would).
    // receive_buffer: the socket's receive area in bytes before connecting (0:
    // the system's default).
    WebSocketClient(const std::string& netns, const std::string& ip, std::uint16_t port,
                    const std::string& target = "/ws", const std::string& origin = "",
                    int receive_buffer = 0);
    bool open() const { return open_; }
    // The status of the server's answer to the upgrade (101 when it took it).
    int handshake_status() const { return handshake_status_; }
    const std::string& error() const { return error_; }

    // The next message, or nullopt when the connection ended or the deadline passed.
    std::optional<std::string> next(e2e::Timeout timeout = e2e::default_timeout);
    // Reads messages until one satisfies `done`; stores it in *found.
    ::testing::AssertionResult wait_for(const std::function<bool(const std::string&)>& done,
                                        const std::string& what, std::string* found = nullptr,
                                        e2e::Timeout timeout = e2e::default_timeout);
    // How the connection ended after the last next(): the close frame's code
    // (0 when the connection ended without one).
    int close_code() const { return close_code_; }
    int fd() { return static_cast<int>(beast::get_lowest_layer(ws_).socket().native_handle()); }
    std::size_t received() const { return received_; }
    // Reads on without ever acknowledging a view (next() acknowledges them
    // about once a second, as the page does).
    void never_acknowledge() { acks_ = false; }
    // Sends a ping; its pong is taken by the next reads.
    bool ping();

private:
    net::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    bool open_ = false;
    int handshake_status_ = 0;
    int close_code_ = 0;
    std::string error_;
    std::string last_;
    std::size_t received_ = 0;
    bool acks_ = true;
    Clock::time_point last_ack_{};
};

// curl run inside the namespace with these arguments; its standard output.
std::string curl(const std::string& netns, const std::string& arguments);

// Position datagrams from one address of the machine namespace to the
// broadcast address, every `period`, until destroyed or after `most`
// datagrams, whichever comes first. The payload may change while it runs.
class RepeatingSender {
public:
    RepeatingSender(const std::string& netns, const std::string& address,
                    std::chrono::milliseconds period = std::chrono::milliseconds(5), int most = 6000);
    ~RepeatingSender();
    RepeatingSender(const RepeatingSender&) = delete;
    RepeatingSender& operator=(const RepeatingSender&) = delete;
    void set_positions(float x, float y, float z, float w);
    // Datagrams sent so far.
    int sent() const { return sent_; }

private:
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<std::uint64_t> payload_[2];
    std::thread thread_;
};

// ---- the JSON of a view --------------------------------------------------------

// The raw text of the value of "key" in a one-line JSON object without
// blanks, as posweb writes it (a number, null, a string with its quotes, an
// array); empty when the key is missing.
std::string json_value(const std::string& json, const std::string& key);
// The shortest text that reads back as this float, or null for NaN and
// infinities: what the view must carry for a position.
std::string json_float(float value);
// True when the text is one well-formed JSON object with exactly the keys of
// a view, each of its kind.
::testing::AssertionResult is_view_json(const std::string& json);

}  // namespace posweb_test
