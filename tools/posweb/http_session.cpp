// SPDX-License-Identifier: MIT
// One HTTP connection: requests read one after another (keep-alive), each
// answered from memory (the page, the JSON of a view), with the limits of a
// server that any host of the shop network can reach: the size of a request,
// the time it may take, the Host it names. A WebSocket upgrade hands the
// socket to a WebSocket session.

#include "tools/posweb/http_session.h"

#include "tools/metrics_text.h"

#include "tools/posweb/request.h"
#include "tools/posweb/shared_state.h"
#include "tools/posweb/websocket_session.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace {

// A request's line and headers together; beyond, 431.
constexpr std::uint32_t header_limit = 8192;
// A request's body (GET and HEAD need none); beyond, 413.
constexpr std::uint64_t body_limit = 8192;
// What a connection may hold unread: a request and the start of the next.
constexpr std::size_t read_buffer_limit = 32768;
// A request must be complete this long after the connection's previous one
// (or its opening); a response written within it. Else the client is dropped.
constexpr auto request_time_limit = std::chrono::seconds(10);
// After a response that closes the connection, what the client still sends is
// read and dropped for this long (so that the close does not reset the
// connection before the client has read the response).
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr std::size_t linger_most_bytes = 65536;

// Headers every response carries; the page and its files also get a policy
// that lets them load nothing but the server's own files and be framed by no one.
void common_headers(http::response_header<>& h)
{
    h.set(http::field::server, "posweb");
    h.set("X-Content-Type-Options", "nosniff");
}

constexpr const char* page_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; "
    "connect-src 'self'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

using StringResponse = http::response<http::string_body>;

StringResponse text_response(http::status status, unsigned version, std::string_view text)
{
    StringResponse res{status, version};
    common_headers(res.base());
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set(http::field::cache_control, "no-store");
    res.body() = std::string(text);
    res.body() += '\n';
    res.prepare_payload();
    return res;
}


// One HTTP connection: requests read one after another (keep-alive), each
// answered from memory. A WebSocket upgrade hands the socket to a
// WebSocketSession.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    // refusal: empty, or why the connection is answered 503.
    HttpSession(SharedState& server, tcp::socket socket, const net::ip::address& address, const char* refusal)
        : Connection(server.clients, address),
          server_(server),
          stream_(std::move(socket)),
          buffer_(read_buffer_limit),
          refusal_(refusal),
          counted_(refusal == nullptr),
          idle_timer_(server.loop)
    {
        if (refusal_ != nullptr)
            ++clients_->refused;
        else
            hold_place(*clients_, address_);
    }

    ~HttpSession() override
    {
        if (refusal_ != nullptr)
            --clients_->refused;
        else if (counted_)
            give_up_place(*clients_, address_);
    }

    void run() { read_request(); }

    void stop() override
    {
        error_code ignored;
        idle_timer_.cancel();
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    Standing standing() const override
    {
        if (!counted_) return Standing::busy;
        switch (waiting_) {
        case Waiting::next_request:
        case Waiting::lingering: {
            // Nothing reads the socket while it waits: bytes the kernel holds
            // for it are a request under way, not an idle connection.
            error_code ec;
            if (stream_.socket().available(ec) > 0 || ec) return Standing::in_header;
            return Standing::idle;
        }
        case Waiting::first_request:
        case Waiting::reading:
            return parser_->is_header_done() ? Standing::busy : Standing::in_header;
        case Waiting::nothing: break;
        }
        return Standing::busy;
    }

    std::uint64_t mark() const override { return mark_; }

    void give_way() override
    {
        hand_over();
        stop();
    }

    // The WebSocket took this connection's place in the count (or it was
    // closed as idle): it is counted no more.
    void hand_over()
    {
        if (!counted_) return;
        counted_ = false;
        give_up_place(*clients_, address_);
    }

private:
    // What the connection waits for, as far as giving its place goes.
    enum class Waiting {
        first_request,  // being read: the client opened the connection to send it
        next_request,   // not read yet: it may never come
        reading,        // the next request, being read
        lingering,      // after the response that closes the connection
        nothing,        // a request being answered
    };

    void read_request()
    {
        mark_ = ++clients_->marks;
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        stream_.expires_after(request_time_limit);
        if (waiting_ == Waiting::first_request || buffer_.size() > 0) return read_rest();
        // The socket is only watched until the next request begins to come,
        // so that what has come of it waits in the kernel, where standing()
        // sees it, and never in a read the loop has yet to hand over.
        waiting_ = Waiting::next_request;
        idle_timer_.expires_after(request_time_limit);
        idle_timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (!ec) self->stop();
        });
        stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
            self->idle_timer_.cancel();
            if (!ec && self->waiting_ == Waiting::next_request) self->read_rest();
        });
    }

    void read_rest()
    {
        if (waiting_ != Waiting::first_request) waiting_ = Waiting::reading;
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(error_code ec, std::size_t)
    {
        waiting_ = Waiting::nothing;
        if (ec == http::error::header_limit)
            return answer_and_close(text_response(http::status::request_header_fields_too_large, 11,
                                                  "request header fields too large"));
        if (ec == http::error::body_limit)
            return answer_and_close(text_response(http::status::payload_too_large, 11, "payload too large"));
        if (ec == http::error::buffer_overflow)
            return answer_and_close(text_response(http::status::bad_request, 11, "bad request"));
        if (ec && ec.category() == http::make_error_code(http::error::bad_method).category() &&
            ec != http::error::end_of_stream && ec != http::error::partial_message)
            return answer_and_close(text_response(http::status::bad_request, 11, "bad request"));
        if (ec) return;  // closed by the client, timed out, reset, or stopped: nothing to answer
        if (refusal_ != nullptr) {
            StringResponse res = text_response(http::status::service_unavailable, parser_->get().version(),
                                               refusal_);
            res.set(http::field::retry_after, "5");
            return answer_and_close(std::move(res));
        }
        handle(parser_->release());
    }

    void handle(http::request<http::string_body> req)
    {
        const unsigned version = req.version();
        const bool head = req.method() == http::verb::head;
        if (req.method() != http::verb::get && !head) {
            StringResponse res = text_response(http::status::method_not_allowed, version,
                                               "method not allowed");
            res.set(http::field::allow, "GET, HEAD");
            return answer(std::move(res), req.keep_alive(), head);
        }
        const std::size_t hosts = req.count(http::field::host);
        if (hosts > 1)
            return answer_and_close(text_response(http::status::bad_request, version, "bad request: more than one Host"));
        // Two Origins, of which only one would be checked, are refused as two Hosts are.
        if (req.count(http::field::origin) > 1)
            return answer_and_close(
                text_response(http::status::bad_request, version, "bad request: more than one Origin"));
        if (version >= 11 && hosts == 0)
            return answer_and_close(
                text_response(http::status::bad_request, version, "bad request: no Host"));
        // A name this server does not answer to: a page of another site that
        // pointed its own name at this address (DNS rebinding) must get nothing.
        if (hosts == 1) {
            const auto host = req[http::field::host];
            if (!host_allowed(std::string_view(host.data(), host.size()), server_.settings.host_names))
                return answer_and_close(
                    text_response(http::status::misdirected_request, version, "misdirected request: unknown Host"));
        }
        const RequestTarget target = parse_target(std::string_view(req.target().data(), req.target().size()));
        if (!target.valid)
            return answer_and_close(text_response(http::status::bad_request, version, "bad request target"));

        switch (target.route) {
        case Route::file: {  // the page and its modules and style
            StringResponse res{http::status::ok, version};
            common_headers(res.base());
            res.set(http::field::content_type, target.file->content_type);
            res.set(http::field::cache_control, "no-cache");
            res.set("Content-Security-Policy", page_policy);
            res.set("Referrer-Policy", "no-referrer");
            res.body().assign(reinterpret_cast<const char*>(target.file->bytes), target.file->size);
            res.prepare_payload();
            return answer(std::move(res), req.keep_alive(), head);
        }
        case Route::positions: {
            StringResponse res{http::status::ok, version};
            common_headers(res.base());
            res.set(http::field::content_type, "application/json");
            res.set(http::field::cache_control, "no-store");
            res.body() = server_.positions_json(target.from);
            res.prepare_payload();
            return answer(std::move(res), req.keep_alive(), head);
        }
        case Route::metrics: {
            StringResponse res{http::status::ok, version};
            common_headers(res.base());
            res.set(http::field::content_type, metrics_content_type);
            res.set(http::field::cache_control, "no-store");
            res.body() = server_.metrics_text();
            res.prepare_payload();
            return answer(std::move(res), req.keep_alive(), head);
        }
        case Route::websocket:
            return upgrade(std::move(req), target, head);
        case Route::not_found:
            break;
        }
        answer(text_response(http::status::not_found, version, "not found"), req.keep_alive(), head);
    }

    void upgrade(http::request<http::string_body> req, const RequestTarget& target, bool head);

    // Writes the response; reads the next request when it keeps the
    // connection, else closes it. A HEAD request gets the headers alone.
    void answer(StringResponse res, bool keep_alive, bool head = false)
    {
        res.keep_alive(keep_alive);
        if (head) {
            http::response<http::empty_body> headers{std::move(res.base())};
            headers.content_length(res.body().size());
            headers.keep_alive(keep_alive);
            write(std::make_shared<http::response<http::empty_body>>(std::move(headers)), keep_alive);
        } else {
            write(std::make_shared<StringResponse>(std::move(res)), keep_alive);
        }
    }

    void answer_and_close(StringResponse res) { answer(std::move(res), false); }

    template <class Message>
    void write(std::shared_ptr<Message> message, bool keep_alive)
    {
        stream_.expires_after(request_time_limit);
        http::async_write(stream_, *message,
                          [self = shared_from_this(), message, keep_alive](error_code ec, std::size_t) {
                              self->on_write(ec, keep_alive);
                          });
    }

    void on_write(error_code ec, bool keep_alive)
    {
        if (ec) return;
        if (keep_alive && !server_.stopping) return read_request();
        // Half-close, then read what the client still sends until it closes
        // too, so that the response is not lost to a reset.
        error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(linger_limit);
        waiting_ = Waiting::lingering;  // nothing more for the client: its place may go
        mark_ = ++clients_->marks;
        linger();
    }

    void linger()
    {
        stream_.async_read_some(net::buffer(scratch_),
                                [self = shared_from_this()](error_code ec, std::size_t n) {
                                    self->lingered_ += n;
                                    if (!ec && self->lingered_ < linger_most_bytes) self->linger();
                                });
    }

    SharedState& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    const char* refusal_ = nullptr;
    bool counted_;
    net::steady_timer idle_timer_;
    Waiting waiting_ = Waiting::first_request;
    std::uint64_t mark_ = 0;
    char scratch_[2048];
    std::size_t lingered_ = 0;
};

void HttpSession::upgrade(http::request<http::string_body> req, const RequestTarget& target, bool head)
{
    const unsigned version = req.version();
    if (!websocket::is_upgrade(req)) {
        StringResponse res = text_response(http::status::upgrade_required, version,
                                           "WebSocket upgrade expected");
        res.set(http::field::upgrade, "websocket");
        res.set(http::field::connection, "Upgrade");
        return answer(std::move(res), req.keep_alive(), head);
    }
    // A page of another site must not read the positions through a browser
    // that can reach this server. Clients that are not browsers send no Origin.
    const auto origin = req.find(http::field::origin);
    if (origin != req.end()) {
        const auto host = req[http::field::host];
        if (!same_origin(std::string_view(origin->value().data(), origin->value().size()),
                         std::string_view(host.data(), host.size())))
            return answer_and_close(text_response(http::status::forbidden, version, "origin not allowed"));
    }
    if (server_.stopping) return;
    stream_.expires_never();
    hand_over();
    start_websocket_session(server_, stream_.release_socket(), address_, target.from, std::move(req));
}

}  // namespace

void start_http_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                        const char* refusal)
{
    std::make_shared<HttpSession>(state, std::move(socket), address, refusal)->run();
}
