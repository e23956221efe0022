// SPDX-License-Identifier: MIT
// The HTTP server of /metrics (see metrics_server.h).
#include "tools/metrics_server.h"

#include "tools/http_host.h"
#include "tools/metrics_text.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

namespace metrics_server_detail {
// Serves the tool's metrics text over HTTP on the caller's io_context. An accept loop turns each
// connection into a session, which reads one request, answers it and goes. Server, accept loop and
// sessions share one Parts object, held by shared pointers, so handlers still queued after the
// server object is gone find it alive. The order of calls is listen(), start(), stop(); the
// destructor stops too. The session list and the stopping flag have no lock, so the loop's
// handlers and the calls into the server must not run at the same time.
class MetricsSession;
}

// Handlers hold this by shared pointer, so it may outlive the MetricsServer. The io_context is
// only a reference and must outlive it.
struct MetricsServer::Parts {
    Parts(net::io_context& loop_, std::function<std::string()> metrics_, std::vector<std::string> host_names_)
        : loop(loop_), acceptor(loop_), retry(loop_), metrics(std::move(metrics_)), host_names(std::move(host_names_))
    {
    }
    net::io_context& loop;
    tcp::acceptor acceptor;
    net::steady_timer retry;
    std::function<std::string()> metrics;
    std::vector<std::string> host_names;  // names a Host header may give besides literals and localhost
    // The connections open now, each from its accept to its end: the limit
    // counts them, and the stop closes them.
    std::vector<metrics_server_detail::MetricsSession*> sessions;
    // Set once by stop() and not cleared again, so a stopped server cannot be restarted.
    bool stopping = false;
};

namespace metrics_server_detail {

// One connection and its single request. The pending handler holds the only lasting reference, so
// the session is destroyed, and its socket closed, once a handler ends without starting another
// operation. It is in the sessions list from constructor to destructor, which lets that list hold
// plain pointers.
class MetricsSession : public std::enable_shared_from_this<MetricsSession> {
public:
    MetricsSession(tcp::socket socket, std::shared_ptr<MetricsServer::Parts> parts)
        : stream_(std::move(socket)), parts_(std::move(parts))
    {
        parts_->sessions.push_back(this);
    }
    ~MetricsSession() { std::erase(parts_->sessions, this); }
    MetricsSession(const MetricsSession&) = delete;
    MetricsSession& operator=(const MetricsSession&) = delete;

    // Ends the connection now; what is under way is cancelled, and the
    // session goes with its last handler.
    void close() { stream_.close(); }

    void start()
    {
        parser_.header_limit(8 * 1024);
        // With a limit of zero, a request that carries a body fails to read and is dropped without
        // an answer.
        parser_.body_limit(0);
        // Set once and not renewed for the write, so reading the request and sending the answer
        // share this one time limit.
        stream_.expires_after(std::chrono::seconds(metrics_request_seconds));
        // On an error or timeout nothing further is started: the handler goes, and the session
        // with it.
        http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (!ec) self->answer();
        });
    }

private:
    // The checks run in order and the first to fail decides the answer: method, then Host, then
    // path. A POST with an unknown Host thus gets 405, not 421. The metrics function is called
    // only when all three pass.
    void answer()
    {
        const auto& req = parser_.get();
        res_.version(req.version());
        res_.keep_alive(false);
        res_.set(http::field::server, "posreadout");
        res_.set(http::field::cache_control, "no-store");
        const std::string target(req.target());
        if (req.method() != http::verb::get && req.method() != http::verb::head) {
            res_.result(http::status::method_not_allowed);
            res_.set(http::field::allow, "GET, HEAD");
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = "only GET\n";
        } else if (!host_fine(req)) {
            // A name this server does not answer to: a page of another site
            // that pointed its own name at this address (DNS rebinding) gets
            // nothing. No Host (HTTP/1.1) or two of them: 400.
            const bool misdirected = req.count(http::field::host) == 1;
            res_.result(misdirected ? http::status::misdirected_request : http::status::bad_request);
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = misdirected ? "misdirected request: unknown Host\n" : "bad request: one Host\n";
        } else if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
            res_.result(http::status::not_found);
            res_.set(http::field::content_type, "text/plain; charset=utf-8");
            res_.body() = "not found: /metrics only\n";
        } else {
            res_.result(http::status::ok);
            res_.set(http::field::content_type, metrics_content_type);
            // Runs the tool's function inside this handler, so the loop does nothing else until
            // the text is made.
            res_.body() = parts_->metrics();
        }
        // Must come before the body is cleared: a HEAD answer then carries the Content-Length that
        // a GET would have had, but no body.
        res_.prepare_payload();
        if (req.method() == http::verb::head) res_.body().clear();
        // The response is a member because the write needs it until its handler runs.
        http::async_write(stream_, res_, [self = shared_from_this()](error_code, std::size_t) {
            error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    bool host_fine(const http::request<http::empty_body>& req) const
    {
        const std::size_t hosts = req.count(http::field::host);
        if (hosts > 1) return false;
        // The version is major times ten plus minor, so HTTP/1.0 (10) may leave Host out and
        // HTTP/1.1 (11) may not.
        if (hosts == 0) return req.version() < 11;
        const auto host = req[http::field::host];
        return host_allowed(std::string_view(host.data(), host.size()), parts_->host_names);
    }

    beast::tcp_stream stream_;
    std::shared_ptr<MetricsServer::Parts> parts_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> res_;
};

}  // namespace metrics_server_detail

namespace {

using metrics_server_detail::MetricsSession;

// Keeps one accept pending: each completed accept starts the next, whether its connection was
// taken or turned away. With four sessions open, a fifth socket is destroyed at the end of the
// handler.
void accept(const std::shared_ptr<MetricsServer::Parts>& parts)
{
    if (parts->stopping) return;
    parts->acceptor.async_accept([parts](error_code ec, tcp::socket socket) {
        // An accept may have completed just before stop() with its handler still queued; its
        // socket is then dropped here.
        if (parts->stopping) return;
        if (!ec) {
            if (parts->sessions.size() < static_cast<std::size_t>(metrics_most_connections))
                std::make_shared<MetricsSession>(std::move(socket), parts)->start();
            // else: closed unanswered as the socket goes
            accept(parts);
            return;
        }
        // A failing accept, for example when no file descriptors are left, may fail again at once.
        // The pause keeps the loop from spinning.
        parts->retry.expires_after(std::chrono::milliseconds(100));
        parts->retry.async_wait([parts](error_code timer_ec) {
            if (!timer_ec) accept(parts);
        });
    });
}

}  // namespace

MetricsServer::MetricsServer(net::io_context& loop, std::function<std::string()> metrics,
                             const std::vector<std::string>& allowed_hosts)
    : parts_(std::make_shared<Parts>(loop, std::move(metrics), own_host_names()))
{
    parts_->host_names.insert(parts_->host_names.end(), allowed_hosts.begin(), allowed_hosts.end());
}

MetricsServer::~MetricsServer() { stop(); }

bool MetricsServer::listen(const tcp::endpoint& at, std::string& reason)
{
    // The address option must be set before bind to have effect. After a failure the acceptor is
    // closed, so listening_fd() gives -1.
    error_code ec;
    parts_->acceptor.open(at.protocol(), ec);
    if (!ec) parts_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) parts_->acceptor.bind(at, ec);
    if (!ec) parts_->acceptor.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        reason = ec.message();
        error_code ignored;
        parts_->acceptor.close(ignored);
        return false;
    }
    return true;
}

tcp::endpoint MetricsServer::local_endpoint() const
{
    // After listening on port 0 this tells the port the system picked; on an error it is an empty
    // endpoint.
    error_code ignored;
    return parts_->acceptor.local_endpoint(ignored);
}

// Call it once, after listen() has succeeded: on a closed acceptor the accepts would just fail and
// be retried every 100 ms.
void MetricsServer::start() { accept(parts_); }

int MetricsServer::listening_fd() { return parts_->acceptor.is_open() ? parts_->acceptor.native_handle() : -1; }

bool MetricsServer::busy() const { return !parts_->sessions.empty(); }

void MetricsServer::stop()
{
    if (parts_->stopping) return;
    // Set before anything is closed, so handlers that run later start no new accept.
    parts_->stopping = true;
    error_code ignored;
    parts_->acceptor.close(ignored);
    parts_->retry.cancel();
    // Every connection ends with the stop, not by its own time limit: a
    // client holding one open must not hold the program's end.
    const std::vector<MetricsSession*> open = parts_->sessions;
    // Walks a copy, since a session removes itself from the shared list when it is destroyed.
    for (MetricsSession* session : open)
        session->close();
}
