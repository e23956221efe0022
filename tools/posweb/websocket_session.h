// SPDX-License-Identifier: MIT
// One WebSocket client of posweb: gets the JSON of its view when it changes,
// at most --rate times a second, and at least every heartbeat; dropped when
// it stops reading or stops acknowledging what it is shown.
#pragma once

#include "tools/posweb/net.h"
#include "tools/posweb/shared_state.h"
#include "tools/posweb/web_view.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A WebSocket client acknowledges the views it has shown (any message: the
// page sends "ack" about once a second); one that has acknowledged nothing for
// this long is dropped, whatever its kernel takes in for it. The connection is
// reset rather than closed, so that what the kernel still holds for it goes
// at once.
inline constexpr std::uint64_t websocket_ack_limit_us = 10'000'000;
// A WebSocket client that has taken none of what was sent to it for this long
// is dropped too, whatever it sends (pongs alone are no sign of reading).
inline constexpr std::uint64_t websocket_unread_limit_us = 10'000'000;
// How often the kernel is asked what a client took of what was sent to it.
inline constexpr std::uint64_t websocket_progress_check_us = 1'000'000;
// The opening and closing handshakes of a WebSocket.
inline constexpr auto websocket_handshake_limit = std::chrono::seconds(10);
// What a WebSocket client may send in one message (the page sends "ack").
inline constexpr std::size_t websocket_message_limit = 1024;

// A view's JSON as one WebSocket text frame (unmasked, as a server sends it),
// built once for every client that follows the same sender.
struct ViewFrame {
    std::string bytes;        // the frame's header, then the JSON
    std::size_t header = 0;   // the header's length
};
std::shared_ptr<const ViewFrame> view_frame(const WebView& view);

// One WebSocket client: gets the JSON of its view when it changes, at most
// --rate times a second, and at least every heartbeat. At most one message
// waits behind the one being written: a newer view replaces it, so a slow
// client only ever misses views, and never holds up the loop.
class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(SharedState& server, tcp::socket socket, const net::ip::address& address,
                     std::optional<std::uint32_t> from);
    ~WebSocketSession() override;

    void run(http::request<http::string_body> req);
    void stop() override;

    const std::optional<std::uint32_t>& from() const { return from_; }
    bool sent_any() const { return sent_any_; }
    const WebView& last_view() const { return last_; }
    std::uint64_t last_sent_us() const { return last_sent_us_; }

    // Drops a client that has acknowledged nothing, or taken nothing of what
    // was sent to it, for too long (returns false then).
    bool check_alive(std::uint64_t now);
    // Sends the view (its frame in `frame`), or keeps it to send after the
    // message being written, in place of any kept before.
    void push(const std::shared_ptr<const ViewFrame>& frame, const WebView& view, std::uint64_t now);

private:
    // How long the client has taken nothing of what was sent to it: the
    // kernel's acknowledged count stands still while bytes wait for it.
    std::uint64_t unread_for(std::uint64_t now);
    void on_accept(error_code ec);
    void read();
    void write(std::shared_ptr<const ViewFrame> frame);
    bool write_at_once(const std::shared_ptr<const ViewFrame>& frame);
    void written(error_code ec);
    void drop();
    void leave();

    SharedState& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::optional<std::uint32_t> from_;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t last_progress_check_us_ = 0;
    std::uint64_t last_read_us_ = 0;
    beast::flat_buffer incoming_;
    std::shared_ptr<const ViewFrame> writing_;
    std::shared_ptr<const ViewFrame> waiting_;
    bool past_beast_ = false;    // writing_ is the rest of a frame written past Beast
    bool client_pinged_ = false;  // from then on every frame goes through Beast
    WebView last_;
    std::uint64_t last_sent_us_ = 0;
    std::uint64_t last_ack_us_ = 0;
    bool sent_any_ = false;
    bool joined_ = false;
    bool open_ = false;
    bool closing_ = false;
};

// Takes over the socket of an HTTP session whose request asked for an upgrade.
void start_websocket_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                             std::optional<std::uint32_t> from, http::request<http::string_body> request);
