// SPDX-License-Identifier: MIT
// One WebSocket client of posweb (see websocket_session.h).

#include "tools/posweb/websocket_session.h"

#include "platform/clock.h"
#include "platform/tcp_progress.h"
#include "tools/posweb/pusher.h"

#include <algorithm>
#include <utility>

WebSocketSession::WebSocketSession(SharedState& server, tcp::socket socket, const net::ip::address& address,
                                   std::optional<std::uint32_t> from)
    : Connection(server.clients, address), server_(server), ws_(std::move(socket)), from_(from)
{
    hold_place(*clients_, address_);
}

WebSocketSession::~WebSocketSession()
{
    leave();
    give_up_place(*clients_, address_);
}

void WebSocketSession::run(http::request<http::string_body> req)
{
    beast::get_lowest_layer(ws_).expires_never();  // the stream's own timeouts apply
    websocket::stream_base::timeout limits{};
    limits.handshake_timeout = websocket_handshake_limit;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    // Beast answers a ping with a pong of its own, which a frame written past
    // it must never cut in two: a client that pings gets Beast's writes only.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind == websocket::frame_type::ping) client_pinged_ = true;
    });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "posweb"); }));
    ws_.read_message_max(websocket_message_limit);
    ws_.text(true);
    ws_.async_accept(req, beast::bind_front_handler(&WebSocketSession::on_accept, shared_from_this()));
}

void WebSocketSession::stop()
{
    if (closing_) return;
    closing_ = true;
    leave();
    // Without a close frame when part of a frame written past Beast is still
    // on its way: the two must not be mixed.
    if (!open_ || past_beast_) {
        beast::get_lowest_layer(ws_).close();
        return;
    }
    ws_.async_close(websocket::close_code::going_away, [self = shared_from_this()](error_code) {
        beast::get_lowest_layer(self->ws_).close();
    });
}

bool WebSocketSession::check_alive(std::uint64_t now)
{
    const std::uint64_t unacknowledged = now > last_ack_us_ ? now - last_ack_us_ : 0;
    if (unacknowledged >= websocket_ack_limit_us || unread_for(now) >= websocket_unread_limit_us) {
        drop();
        return false;
    }
    return true;
}

std::shared_ptr<const ViewFrame> view_frame(const WebView& view)
{
    std::string json;
    append_view_json(json, view);
    auto frame = std::make_shared<ViewFrame>();
    frame->bytes += static_cast<char>(0x81);  // the whole message, text
    if (json.size() < 126) {
        frame->bytes += static_cast<char>(json.size());
    } else {  // a view is far below 64 KiB
        frame->bytes += static_cast<char>(126);
        frame->bytes += static_cast<char>((json.size() >> 8) & 0xff);
        frame->bytes += static_cast<char>(json.size() & 0xff);
    }
    frame->header = frame->bytes.size();
    frame->bytes += json;
    return frame;
}

void WebSocketSession::push(const std::shared_ptr<const ViewFrame>& frame, const WebView& view, std::uint64_t now)
{
    last_ = view;
    last_sent_us_ = now;
    sent_any_ = true;
    ++clients_->views_sent;
    if (writing_) {
        waiting_ = frame;
        return;
    }
    write(frame);
}

std::uint64_t WebSocketSession::unread_for(std::uint64_t now)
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

void WebSocketSession::on_accept(error_code ec)
{
    if (ec || closing_) return;
    open_ = true;
    last_ack_us_ = monotonic_microseconds();
    last_read_us_ = last_ack_us_;
    clients_->sockets.push_back(this);
    joined_ = true;
    server_.pusher.welcome(*this);
    read();
}

// Whatever the client sends is read, taken as its acknowledgement, and
// dropped; the reading is also what answers its pings and notices its close.
void WebSocketSession::read()
{
    ws_.async_read(incoming_, [self = shared_from_this()](error_code ec, std::size_t) {
        if (ec) {
            self->leave();
            return;
        }
        self->last_ack_us_ = monotonic_microseconds();
        self->incoming_.consume(self->incoming_.size());
        self->read();
    });
}

// A frame goes in one system call, written straight on the socket, when the
// kernel takes it whole; what it does not take goes on asynchronously, and
// a frame the kernel has no room for at all goes through Beast.
void WebSocketSession::write(std::shared_ptr<const ViewFrame> frame)
{
    if (write_at_once(frame)) return;
    writing_ = std::move(frame);
    ws_.async_write(net::buffer(writing_->bytes.data() + writing_->header, writing_->bytes.size() - writing_->header),
                    [self = shared_from_this()](error_code ec, std::size_t) { self->written(ec); });
}

// True when the frame went whole, or the socket failed; false when it is for
// Beast to write. With part of it taken, the rest is written on the socket
// (writing_ set) and true is returned.
bool WebSocketSession::write_at_once(const std::shared_ptr<const ViewFrame>& frame)
{
    if (client_pinged_) return false;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    const std::size_t taken = ec ? 0 : socket.send(net::buffer(frame->bytes), 0, ec);
    if (ec == net::error::would_block || ec == net::error::try_again) return false;
    if (ec) {
        leave();
        return true;
    }
    if (taken == frame->bytes.size()) return true;
    writing_ = frame;
    past_beast_ = true;
    net::async_write(socket, net::buffer(frame->bytes.data() + taken, frame->bytes.size() - taken),
                     [self = shared_from_this()](error_code write_ec, std::size_t) { self->written(write_ec); });
    return true;
}

void WebSocketSession::written(error_code ec)
{
    writing_.reset();
    past_beast_ = false;
    if (ec) {
        leave();
        return;
    }
    if (waiting_ && !closing_) write(std::move(waiting_));
    waiting_.reset();
}

void WebSocketSession::drop()
{
    closing_ = true;
    leave();
    error_code ignored;
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    socket.set_option(net::socket_base::linger(true, 0), ignored);
    socket.close(ignored);
}

void WebSocketSession::leave()
{
    if (!joined_) return;
    joined_ = false;
    auto& sockets = clients_->sockets;
    sockets.erase(std::remove(sockets.begin(), sockets.end(), this), sockets.end());
}

// The session is owned by the handlers of its pending operations, so it is freed once the last one
// ends.
void start_websocket_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                             std::optional<std::uint32_t> from, http::request<http::string_body> request)
{
    std::make_shared<WebSocketSession>(state, std::move(socket), address, from)->run(std::move(request));
}
