#include "tools/posweb/server.h"

#include "platform/clock.h"
#include "platform/netstack.h"
#include "platform/tcp_progress.h"
#include "receiver/position_receiver.h"
#include "tools/posweb/page.h"
#include "tools/posweb/request.h"
#include "tools/posweb/web_view.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace {

// ---- limits ----------------------------------------------------------------

// A request's line and headers together; beyond, 431.
constexpr std::uint32_t header_limit = 8192;
// A request's body (GET and HEAD need none); beyond, 413.
constexpr std::uint64_t body_limit = 8192;
// What a connection may hold unread: a request and the start of the next.
constexpr std::size_t read_buffer_limit = 32768;
// A request must be complete this long after the connection's previous one
// (or its opening); a response written within it. Else the client is dropped.
constexpr auto request_time_limit = std::chrono::seconds(10);
// A WebSocket client that sends nothing for this long gets a ping...
constexpr std::uint64_t websocket_ping_after_us = 5'000'000;
// ...and one that answers nothing, not even the ping, for this long is
// dropped: it has stopped reading. The connection is reset rather than closed,
// so that what the kernel still holds for it goes at once.
constexpr std::uint64_t websocket_silence_limit_us = 10'000'000;
// A WebSocket client that has taken none of what was sent to it for this long
// is dropped too, whatever it sends (pongs alone are no sign of reading).
constexpr std::uint64_t websocket_unread_limit_us = 10'000'000;
// The opening and closing handshakes of a WebSocket.
constexpr auto websocket_handshake_limit = std::chrono::seconds(10);
// What a WebSocket client may send in one message (the page sends nothing).
constexpr std::size_t websocket_message_limit = 1024;
// Connections beyond --max-clients that are read and answered 503 at once;
// further ones are closed unanswered.
constexpr int most_refused_at_once = 16;
// After a response that closes the connection, what the client still sends is
// read and dropped for this long (so that the close does not reset the
// connection before the client has read the response).
constexpr auto linger_limit = std::chrono::seconds(2);
constexpr std::size_t linger_most_bytes = 65536;
// Every WebSocket client gets the view at least this often.
constexpr std::uint64_t heartbeat_us = 500'000;
// How long stop() waits for the connections to close.
constexpr auto stop_grace = std::chrono::seconds(2);
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

// Headers every response carries; the page also gets a policy that lets it
// load nothing from anywhere and be framed by no one.
void common_headers(http::response_header<>& h)
{
    h.set(http::field::server, "posweb");
    h.set("X-Content-Type-Options", "nosniff");
}

constexpr const char* page_policy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src data:; frame-ancestors 'none'; base-uri 'none'; form-action 'none'";

}  // namespace

// ---- the connections ----------------------------------------------------------

class Connection;
class WebSocketSession;

// Who is connected. Shared by the server and every connection, so that a
// connection freed after the server (when the loop is torn down) still finds it.
struct Clients {
    std::set<Connection*> all;               // every connection, counted or not
    std::vector<WebSocketSession*> sockets;  // WebSocket clients, in the order they came
    int counted = 0;                         // connections held against --max-clients
    std::map<net::ip::address, int> per_address;  // of those, by the client's address (--max-per-client)
    int refused = 0;                         // connections being answered 503
    WebServer::Impl* server = nullptr;       // told when the last connection goes; null once it is gone
};

void note_connection_gone(WebServer::Impl& server);

// A connection counted against --max-clients and --max-per-client, and one that goes.
void hold_place(Clients& clients, const net::ip::address& address)
{
    ++clients.counted;
    ++clients.per_address[address];
}

void give_up_place(Clients& clients, const net::ip::address& address)
{
    --clients.counted;
    const auto it = clients.per_address.find(address);
    if (it != clients.per_address.end() && --it->second <= 0) clients.per_address.erase(it);
}

class Connection {
public:
    explicit Connection(std::shared_ptr<Clients> clients) : clients_(std::move(clients))
    {
        clients_->all.insert(this);
    }
    virtual ~Connection()
    {
        clients_->all.erase(this);
        if (clients_->server) note_connection_gone(*clients_->server);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the connection (a WebSocket with a close frame); its pending
    // operations end and free it.
    virtual void stop() = 0;

protected:
    std::shared_ptr<Clients> clients_;
};

struct WebServer::Impl {
    Impl(net::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings);
    ~Impl();

    // intake
    void arm_intake();
    void on_readable();
    bool drain();  // true when more may wait than one wakeup takes
    void note_datagrams(std::uint64_t now);

    // pushes
    void schedule_push(std::uint64_t due_us);
    void push_views();
    void welcome(WebSocketSession& session);

    // views
    WebView view_for(const std::optional<std::uint32_t>& from, std::uint64_t now,
                     const WebView* before = nullptr);
    void report_outside(std::uint64_t now);
    std::string json_for(const std::optional<std::uint32_t>& from);

    // connections
    void accept();
    void stop();
    void connection_gone();

    net::io_context& loop;
    PositionReceiver& receiver;
    ServerSettings settings;
    std::uint64_t interval_us;  // between two pushes to one client

    tcp::acceptor acceptor;
    net::posix::stream_descriptor udp;
    net::steady_timer hold_timer;
    net::steady_timer push_timer;
    net::steady_timer stop_timer;
    net::steady_timer accept_timer;
    std::shared_ptr<Clients> clients = std::make_shared<Clients>();

    bool push_armed = false;
    std::uint64_t push_due_us = 0;
    std::uint64_t push_generation = 0;
    std::uint64_t last_push_us = 0;
    bool datagrams_since_push = false;

    std::function<void()> stopping_hook;
    bool started = false;
    bool stopping = false;
    int status = 0;
    std::string report;  // the line about datagrams from outside the subnet
};

namespace {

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

}  // namespace

// One HTTP connection: requests read one after another (keep-alive), each
// answered from memory. A WebSocket upgrade hands the socket to a
// WebSocketSession.
class HttpSession : public Connection, public std::enable_shared_from_this<HttpSession> {
public:
    // refusal: empty, or why the connection is answered 503.
    HttpSession(WebServer::Impl& server, tcp::socket socket, net::ip::address address, const char* refusal)
        : Connection(server.clients),
          server_(server),
          stream_(std::move(socket)),
          buffer_(read_buffer_limit),
          address_(address),
          refusal_(refusal)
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
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

    // The WebSocket took this connection's place in the count.
    void hand_over()
    {
        counted_ = false;
        give_up_place(*clients_, address_);
    }

private:
    void read_request()
    {
        parser_.emplace();
        parser_->header_limit(header_limit);
        parser_->body_limit(body_limit);
        stream_.expires_after(request_time_limit);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&HttpSession::on_read, shared_from_this()));
    }

    void on_read(error_code ec, std::size_t)
    {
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
        case Route::page: {
            StringResponse res{http::status::ok, version};
            common_headers(res.base());
            res.set(http::field::content_type, "text/html; charset=utf-8");
            res.set(http::field::cache_control, "no-cache");
            res.set("Content-Security-Policy", page_policy);
            res.set("Referrer-Policy", "no-referrer");
            res.body().assign(reinterpret_cast<const char*>(posweb_page), posweb_page_size);
            res.prepare_payload();
            return answer(std::move(res), req.keep_alive(), head);
        }
        case Route::positions: {
            StringResponse res{http::status::ok, version};
            common_headers(res.base());
            res.set(http::field::content_type, "application/json");
            res.set(http::field::cache_control, "no-store");
            res.body() = server_.json_for(target.from);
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

    WebServer::Impl& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    net::ip::address address_;
    const char* refusal_ = nullptr;
    bool counted_ = true;
    char scratch_[2048];
    std::size_t lingered_ = 0;
};

// One WebSocket client: gets the JSON of its view when it changes, at most
// --rate times a second, and at least every heartbeat. At most one message
// waits behind the one being written: a newer view replaces it, so a slow
// client only ever misses views, and never holds up the loop.
class WebSocketSession : public Connection, public std::enable_shared_from_this<WebSocketSession> {
public:
    WebSocketSession(WebServer::Impl& server, tcp::socket socket, net::ip::address address,
                     std::optional<std::uint32_t> from)
        : Connection(server.clients), server_(server), ws_(std::move(socket)), address_(address), from_(from)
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
        TcpSendProgress progress;
        const int fd = static_cast<int>(beast::get_lowest_layer(ws_).socket().native_handle());
        if (!open_ || !tcp_send_progress(fd, progress)) return 0;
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

    WebServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    net::ip::address address_;
    std::optional<std::uint32_t> from_;
    std::uint64_t acknowledged_ = 0;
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
    std::make_shared<WebSocketSession>(server_, stream_.release_socket(), address_, target.from)
        ->run(std::move(req));
}

// ---- the server -------------------------------------------------------------

WebServer::Impl::Impl(net::io_context& loop_, PositionReceiver& receiver_, const ServerSettings& settings_)
    : loop(loop_),
      receiver(receiver_),
      settings(settings_),
      interval_us(1'000'000u / static_cast<unsigned>(std::max(settings_.rate, 1))),
      acceptor(loop_),
      udp(loop_),
      hold_timer(loop_),
      push_timer(loop_),
      stop_timer(loop_),
      accept_timer(loop_)
{
    clients->server = this;
}

WebServer::Impl::~Impl()
{
    clients->server = nullptr;
    // The endpoint keeps its descriptor; the loop only watched it.
    if (udp.is_open()) udp.release();
}

void WebServer::Impl::arm_intake()
{
    if (stopping) return;
    if (!udp.is_open()) {
        // Watched again after a hold; datagrams already waiting make the wait
        // end at once.
        error_code ec;
        udp.assign(receiver.fd(), ec);
        if (ec) {
            std::fprintf(stderr, "posweb: cannot watch UDP port %u: %s\n", position_port,
                         ec.message().c_str());
            status = 1;
            stop();
            return;
        }
    }
    udp.async_wait(net::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec) on_readable();
    });
}

void WebServer::Impl::on_readable()
{
    const bool more = drain();
    if (stopping || more) {
        arm_intake();
        return;
    }
    // The datagrams that come meanwhile may wait in the kernel for as long as
    // its receive area holds them (a push interval at the most, a fraction of
    // it when they come fast): one wakeup then, not one a datagram. While they
    // wait, the loop does not watch the socket at all, since the loop's poll
    // would wake for every datagram whether anything waits for it or not.
    const std::uint64_t hold_us = receiver.hold_us(interval_us);
    if (hold_us == 0) {
        arm_intake();
        return;
    }
    udp.release();
    hold_timer.expires_after(std::chrono::microseconds(hold_us));
    hold_timer.async_wait([this](error_code ec) {
        if (!ec) arm_intake();
    });
}

bool WebServer::Impl::drain()
{
    if (stopping) return false;
    const Drained drained = receiver.drain();
    if (drained.error != 0) {
        std::fprintf(stderr, "%s\n", receiver.failure_text(drained.error).c_str());
        status = 1;
        stop();
        return false;
    }
    const std::uint64_t now = monotonic_microseconds();
    report_outside(now);
    if (drained.taken > 0) note_datagrams(now);
    return drained.more;
}

void WebServer::Impl::report_outside(std::uint64_t now)
{
    if (receiver.outside_report(now, report)) std::fprintf(stderr, "%s\n", report.c_str());
}

void WebServer::Impl::note_datagrams(std::uint64_t now)
{
    datagrams_since_push = true;
    if (!clients->sockets.empty()) schedule_push(std::max(now, last_push_us + interval_us));
}

void WebServer::Impl::schedule_push(std::uint64_t due_us)
{
    if (stopping || (push_armed && push_due_us <= due_us)) return;
    push_armed = true;
    push_due_us = due_us;
    const std::uint64_t now = monotonic_microseconds();
    const std::uint64_t generation = ++push_generation;
    push_timer.expires_after(std::chrono::microseconds(due_us > now ? due_us - now : 0));
    push_timer.async_wait([this, generation](error_code ec) {
        if (ec || generation != push_generation) return;
        push_armed = false;
        push_views();
    });
}

WebView WebServer::Impl::view_for(const std::optional<std::uint32_t>& from, std::uint64_t now,
                                  const WebView* before)
{
    if (!from) return web_view(receiver.view(now));
    const SenderView shown = before != nullptr ? shown_sender(*before) : SenderView{};
    return web_view(receiver.view_of(*from, now, before != nullptr ? &shown : nullptr));
}

std::string WebServer::Impl::json_for(const std::optional<std::uint32_t>& from)
{
    drain();
    std::string json;
    append_view_json(json, view_for(from, monotonic_microseconds()));
    return json;
}

// Sends each WebSocket client its view when it shows something new, or when
// its heartbeat is due; then sets the timer for the next look: one push
// interval on while datagrams come, else the next heartbeat or the time a
// sender goes stale by itself.
void WebServer::Impl::push_views()
{
    if (stopping) return;
    // Noted before the drain, so that the datagrams it takes ask for the next
    // push one interval on, not for another one now.
    const std::uint64_t tick = monotonic_microseconds();
    last_push_us = tick;
    drain();
    const std::uint64_t now = monotonic_microseconds();
    const bool active = datagrams_since_push;
    datagrams_since_push = false;

    // One view and one JSON text per sender asked for, shared by its clients.
    struct Shown {
        std::optional<std::uint32_t> from;
        WebView view;
        std::shared_ptr<const std::string> json;
    };
    std::vector<Shown> shown;
    std::uint64_t next = never;
    const std::vector<WebSocketSession*> sockets = clients->sockets;  // a drop takes one out
    for (WebSocketSession* s : sockets) {
        if (!s->check_alive(now)) continue;
        auto it = std::find_if(shown.begin(), shown.end(),
                               [&](const Shown& e) { return e.from == s->from(); });
        if (it == shown.end()) {
            const WebView* before = s->sent_any() ? &s->last_view() : nullptr;
            shown.push_back(Shown{s->from(), view_for(s->from(), now, before), nullptr});
            it = shown.end() - 1;
        }
        // Times of sending are those of the ticks, which lie an interval apart.
        const bool changed = !s->sent_any() || !same_content(it->view, s->last_view());
        const bool heartbeat = tick + interval_us / 2 >= s->last_sent_us() + heartbeat_us;
        const bool too_soon = tick - s->last_sent_us() < interval_us;
        if ((changed || heartbeat) && !too_soon) {
            if (!it->json) {
                auto json = std::make_shared<std::string>();
                append_view_json(*json, it->view);
                it->json = std::move(json);
            }
            s->push(it->json, it->view, tick);
        } else if (changed) {
            next = std::min(next, s->last_sent_us() + interval_us);
        }
        next = std::min(next, s->last_sent_us() + heartbeat_us);
    }
    if (clients->sockets.empty()) return;
    if (active) next = std::min(next, tick + interval_us);
    const std::uint64_t change = receiver.next_change_us(now);
    if (change != 0) next = std::min(next, change);
    schedule_push(std::max(next, now + 1000));
}

// A new WebSocket client gets its view at once.
void WebServer::Impl::welcome(WebSocketSession& session)
{
    drain();
    const std::uint64_t now = monotonic_microseconds();
    const WebView view = view_for(session.from(), now);
    auto json = std::make_shared<std::string>();
    append_view_json(*json, view);
    session.push(json, view, now);
    schedule_push(now + interval_us);
}

void WebServer::Impl::accept()
{
    if (stopping) return;
    acceptor.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping) return;
        if (!ec) {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const net::ip::address address = socket.remote_endpoint(ignored).address();
            const auto held = clients->per_address.find(address);
            // One address first, then everyone: a single client cannot take
            // the places of all the others.
            const char* refusal = nullptr;
            if (held != clients->per_address.end() && held->second >= settings.max_per_client)
                refusal = "too many connections from this address";
            else if (clients->counted >= settings.max_clients)
                refusal = "too many clients";
            if (refusal == nullptr)
                std::make_shared<HttpSession>(*this, std::move(socket), address, nullptr)->run();
            else if (clients->refused < most_refused_at_once)
                std::make_shared<HttpSession>(*this, std::move(socket), address, refusal)->run();
            // else: closed unanswered as the socket goes
            accept();
            return;
        }
        // Out of descriptors or memory, most likely: the next try a moment
        // later may do; trying again at once would only spin.
        accept_timer.expires_after(std::chrono::milliseconds(100));
        accept_timer.async_wait([this](error_code timer_ec) {
            if (!timer_ec) accept();
        });
    });
}

void WebServer::Impl::stop()
{
    if (stopping) return;
    stopping = true;
    if (stopping_hook) stopping_hook();
    error_code ignored;
    acceptor.close(ignored);
    udp.cancel(ignored);
    hold_timer.cancel();
    push_timer.cancel();
    accept_timer.cancel();
    const std::vector<Connection*> open(clients->all.begin(), clients->all.end());
    for (Connection* c : open)
        c->stop();
    // Whatever has not closed by then is left to the loop's end.
    stop_timer.expires_after(stop_grace);
    stop_timer.async_wait([this](error_code ec) {
        if (!ec) loop.stop();
    });
    connection_gone();
}

void WebServer::Impl::connection_gone()
{
    if (stopping && clients->all.empty()) stop_timer.cancel();
}

void note_connection_gone(WebServer::Impl& server) { server.connection_gone(); }

// ---- the facade ---------------------------------------------------------------

WebServer::WebServer(net::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings)
    : impl_(std::make_unique<Impl>(loop, receiver, settings))
{
}

WebServer::~WebServer() = default;

bool WebServer::listen(std::string& reason)
{
    error_code ec;
    tcp::acceptor& a = impl_->acceptor;
    a.open(impl_->settings.listen.protocol(), ec);
    if (!ec)
        a.set_option(tcp::acceptor::reuse_address(true), ec);  // a restart need not wait for old connections
    if (!ec) a.bind(impl_->settings.listen, ec);
    if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        reason = ec.message();
        error_code ignored;
        a.close(ignored);
        return false;
    }
    return true;
}

tcp::endpoint WebServer::local_endpoint() const
{
    error_code ignored;
    return impl_->acceptor.local_endpoint(ignored);
}

void WebServer::start()
{
    Impl& s = *impl_;
    if (s.started) return;
    s.started = true;
    error_code ec;
    s.udp.assign(s.receiver.fd(), ec);
    if (ec) {
        std::fprintf(stderr, "posweb: cannot watch UDP port %u: %s\n", position_port, ec.message().c_str());
        s.status = 1;
        s.stop();
        return;
    }
    s.arm_intake();
    s.accept();
}

void WebServer::stop() { impl_->stop(); }

void WebServer::on_stopping(std::function<void()> hook) { impl_->stopping_hook = std::move(hook); }

int WebServer::status() const { return impl_->status; }
