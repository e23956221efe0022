// SPDX-License-Identifier: MIT
// One WebSocket client of posweb: gets the JSON of its view when it changes,
// at most --rate times a second, and at least every heartbeat; dropped when
// it stops reading.
#pragma once

#include "platform/clock.h"
#include "platform/tcp_progress.h"
#include "tools/posweb/net.h"
#include "tools/posweb/shared_state.h"
#include "tools/posweb/web_view.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

// A WebSocket client that sends nothing for this long gets a ping...
inline constexpr std::uint64_t websocket_ping_after_us = 5'000'000;
// ...and one that answers nothing, not even the ping, for this long is
// dropped: it has stopped reading. The connection is reset rather than closed,
// so that what the kernel still holds for it goes at once.
inline constexpr std::uint64_t websocket_silence_limit_us = 10'000'000;
// A WebSocket client that has taken none of what was sent to it for this long
// is dropped too, whatever it sends (pongs alone are no sign of reading).
inline constexpr std::uint64_t websocket_unread_limit_us = 10'000'000;
// How often the kernel is asked what a client took of what was sent to it.
inline constexpr std::uint64_t websocket_progress_check_us = 1'000'000;
// The opening and closing handshakes of a WebSocket.
inline constexpr auto websocket_handshake_limit = std::chrono::seconds(10);
// What a WebSocket client may send in one message (the page sends nothing).
inline constexpr std::size_t websocket_message_limit = 1024;

// One WebSocket client: gets the JSON of its view when it changes, at most
// --rate times a second, and at least every heartbeat. At most one message
// waits behind the one being written: a newer view replaces it, so a slow
// client only ever misses views, and never holds up the loop.
class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(SharedState& server, tcp::socket socket, const net::ip::address& address,
                     std::optional<std::uint32_t> from)
        : Connection(server.clients, address), server_(server), ws_(std::move(socket)), from_(from)
    {
        hold_place(*clients_, address_);
    }

    ~WebSocketSession() override
    {
        leave();
        give_up_place(*clients_, address_);
    }

    void run(http::request<http::string_body> req)
    {
        beast::get_lowest_layer(ws_).expires_never();  // the stream's own timeouts apply
        websocket::stream_base::timeout limits{};
        limits.handshake_timeout = websocket_handshake_limit;
        limits.idle_timeout = websocket::stream_base::none();
        limits.keep_alive_pings = false;
        ws_.set_option(limits);
        // A pong (or anything else) from the client shows that it reads.
        ws_.control_callback(
            [this](websocket::frame_type, beast::string_view) { last_heard_us_ = monotonic_microseconds(); });
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set(http::field::server, "posweb"); }));
        ws_.read_message_max(websocket_message_limit);
        ws_.text(true);
        ws_.async_accept(req, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
    }

    void stop() override
    {
        if (closing_) return;
        closing_ = true;
        leave();
        if (!open_) {
            beast::get_lowest_layer(ws_).close();
            return;
        }
        ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](error_code) {
            beast::get_lowest_layer(self->ws_).close();
        });
    }

    const std::optional<std::uint32_t>& from() const { return from_; }
    bool sent_any() const { return sent_any_; }
    const WebView& last_view() const { return last_; }
    std::uint64_t last_sent_us() const { return last_sent_us_; }

    // Pings a client that has said nothing for a while; drops one that has
    // not answered for longer (returns false then).
    bool check_alive(std::uint64_t now)
    {
        const std::uint64_t silent = now > last_heard_us_ ? now - last_heard_us_ : 0;
        if (silent >= websocket_silence_limit_us || unread_for(now) >= websocket_unread_limit_us) {
            drop();
            return false;
        }
        if (silent >= websocket_ping_after_us && !pinging_ && !closing_) {
            pinging_ = true;
            ws_.async_ping({}, [self = shared_from_this()](error_code) { self->pinging_ = false; });
        }
        return true;
    }

    // Sends the view (its JSON in `json`), or keeps it to send after the
    // message being written, in place of any kept before.
    void push(const std::shared_ptr<const std::string>& json, const WebView& view, std::uint64_t now)
    {
        last_ = view;
        last_sent_us_ = now;
        sent_any_ = true;
        if (writing_) {
            waiting_ = json;
            return;
        }
        write(json);
    }

private:
    // How long the client has taken nothing of what was sent to it: the
    // kernel's acknowledged count stands still while bytes wait for it.
    std::uint64_t unread_for(std::uint64_t now)
    {
        // Asked of the kernel once a second at the most: two system calls a
        // client at every push would cost more than the push.
        if (!open_) return 0;
        if (now - last_progress_check_us_ < websocket_progress_check_us) return now - last_read_us_;
        last_progress_check_us_ = now;
        TcpSendProgress progress;
        const int fd = static_cast<int>(beast::get_lowest_layer(ws_).socket().native_handle());
        if (!tcp_send_progress(fd, progress)) return 0;
        if (progress.queued == 0 || progress.acknowledged != acknowledged_) {
            acknowledged_ = progress.acknowledged;
            last_read_us_ = now;
        }
        return now > last_read_us_ ? now - last_read_us_ : 0;
    }

    void on_accept(error_code ec)
    {
        if (ec || closing_) return;
        open_ = true;
        last_heard_us_ = monotonic_microseconds();
        last_read_us_ = last_heard_us_;
        clients_->sockets.push_back(this);
        joined_ = true;
        server_.welcome(*this);
        read();
    }

    // Whatever the client sends is read and dropped; the reading is also what
    // answers its pings and notices its close.
    void read()
    {
        ws_.async_read(incoming_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) {
                self->leave();
                return;
            }
            self->last_heard_us_ = monotonic_microseconds();
            self->incoming_.consume(self->incoming_.size());
            self->read();
        });
    }

    void write(std::shared_ptr<const std::string> json)
    {
        writing_ = std::move(json);
        ws_.async_write(net::buffer(*writing_), [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_.reset();
            if (ec) {
                self->leave();
                return;
            }
            if (self->waiting_ && !self->closing_) self->write(std::move(self->waiting_));
            self->waiting_.reset();
        });
    }

    void drop()
    {
        closing_ = true;
        leave();
        error_code ignored;
        tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
        socket.set_option(net::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    }

    void leave()
    {
        if (!joined_) return;
        joined_ = false;
        auto& sockets = clients_->sockets;
        sockets.erase(std::remove(sockets.begin(), sockets.end(), this), sockets.end());
    }

    SharedState& server_;
    websocket::stream<beast::tcp_stream> ws_;
    std::optional<std::uint32_t> from_;
    std::uint64_t acknowledged_ = 0;
    std::uint64_t last_progress_check_us_ = 0;
    std::uint64_t last_read_us_ = 0;
    beast::flat_buffer incoming_;
    std::shared_ptr<const std::string> writing_;
    std::shared_ptr<const std::string> waiting_;
    WebView last_;
    std::uint64_t last_sent_us_ = 0;
    std::uint64_t last_heard_us_ = 0;
    bool pinging_ = false;
    bool sent_any_ = false;
    bool joined_ = false;
    bool open_ = false;
    bool closing_ = false;
};

// Takes over the socket of an HTTP session whose request asked for an upgrade.
void start_websocket_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                             std::optional<std::uint32_t> from, http::request<http::string_body> request);
