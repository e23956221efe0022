// SPDX-License-Identifier: MIT
#include "tests/e2e/posweb_client.h"

#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace posweb_test {

namespace {

// A TCP socket of the namespace, connected to ip:port, given to the stream.
bool connect_in(const std::string& netns, const std::string& ip, std::uint16_t port, tcp::socket& socket,
                int receive_buffer, std::string& error, const std::string& from = "")
{
    // A socket belongs to the network namespace it was created in, so the connect and all later
    // traffic go through that namespace wherever this program runs.
    const int fd = socket_in_netns(netns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The receive area is set before connecting because TCP settles its window scaling during the
    // handshake. A small one, such as the 4096 bytes some tests ask for, makes the server's writes
    // back up soon after the client stops reading.
    if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    error_code ec;
    // From here the socket object owns fd and closes it. Each later step runs only if ec is still
    // clear, so the message below tells of the first failure.
    socket.assign(tcp::v4(), fd, ec);
    // Port 0 lets the system choose the local port; only the source address is fixed.
    if (!ec && !from.empty()) socket.bind(tcp::endpoint(net::ip::make_address_v4(from), 0), ec);
    if (!ec) socket.connect(tcp::endpoint(net::ip::make_address_v4(ip), port), ec);
    if (ec) {
        error = "connect: " + ec.message();
        return false;
    }
    return true;
}

// Runs what was started on the loop until it is done.
void run(net::io_context& io)
{
    // An io_context that has run out of work stays stopped, and run() would then return at once
    // without calling the new handler. Starting one asynchronous operation and running it to its
    // end makes the clients' calls blocking, yet with a deadline.
    io.restart();
    io.run();
}

std::string lower(std::string text)
{
    // The cast is needed because tolower takes only values of an unsigned char or EOF, and a plain
    // char may be negative.
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

std::string Reply::header(const std::string& name) const
{
    // read() stores the names in lower case, so any spelling finds them. A missing header and an
    // empty one both give an empty string.
    const auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

// ---- HttpConnection -------------------------------------------------------------

HttpConnection::HttpConnection(const std::string& netns, const std::string& ip, std::uint16_t port,
                               const std::string& from)
    : stream_(io_), host_(ip + ":" + std::to_string(port))
{
    std::string error;
    // A failure here is recorded against the test but does not stop it; the object stays usable
    // for asking connected().
    connected_ = connect_in(netns, ip, port, stream_.socket(), 0, error, from);
    if (!connected_) ADD_FAILURE() << "cannot connect to " << host_ << " in " << netns << ": " << error;
}

bool HttpConnection::send(const std::string& bytes)
{
    error_code ec;
    // Blocks until all the bytes are handed to the system or an error occurs. Success does not
    // mean the server has read them.
    net::write(stream_.socket(), net::buffer(bytes), ec);
    return !ec;
}

Reply HttpConnection::read(bool head, e2e::Timeout timeout)
{
    Reply reply;
    // The parser is new for each response, but buffer_ lives with the connection: bytes that
    // arrived beyond this response are kept there for the next read().
    http::response_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    // The answer to a HEAD request may carry a Content-Length with no body after it. Without this
    // the parser would wait for that body until the deadline.
    parser.skip(head);
    error_code result;
    // Beast applies this deadline to asynchronous operations only, hence async_read. When it
    // passes, the stream closes its socket, so the connection cannot be used after a timeout.
    stream_.expires_after(timeout);
    http::async_read(stream_, buffer_, parser, [&](error_code ec, std::size_t) { result = ec; });
    run(io_);
    if (result) {
        reply.error = result.message();
        return reply;
    }
    const auto& res = parser.get();
    reply.status = static_cast<int>(res.result_int());
    // If a header name comes more than once, the last value is the one kept.
    for (const auto& field : res)
        reply.headers[lower(std::string(field.name_string()))] = std::string(field.value());
    reply.body = res.body();
    return reply;
}

Reply HttpConnection::request(const std::string& target, const std::string& method,
                              const std::string& extra_headers)
{
    // Every line in extra_headers must bring its own CRLF, as the blank line that ends the headers
    // follows directly.
    if (!send(method + " " + target + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + extra_headers + "\r\n"))
        return Reply{0, {}, {}, "cannot send"};
    return read(method == "HEAD");
}

bool HttpConnection::closed_by_server(e2e::Timeout timeout)
{
    // Bytes left over from an earlier read() also count as something more arriving.
    if (buffer_.size() > 0) return false;
    char byte;
    error_code result;
    std::size_t n = 0;
    stream_.expires_after(timeout);
    stream_.async_read_some(net::buffer(&byte, 1), [&](error_code ec, std::size_t got) {
        result = ec;
        n = got;
    });
    run(io_);
    // Running into the deadline gives another error and so returns false. A byte that does arrive
    // is taken from the stream and lost to a later read().
    return n == 0 && (result == net::error::eof || result == net::error::connection_reset);
}

void HttpConnection::close()
{
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
}

// ---- WebSocketClient ----------------------------------------------------------------

WebSocketClient::WebSocketClient(const std::string& netns, const std::string& ip, std::uint16_t port,
                                 const std::string& target, const std::string& origin, int receive_buffer)
    : ws_(io_)
{
    if (!connect_in(netns, ip, port, beast::get_lowest_layer(ws_).socket(), receive_buffer, error_)) {
        ADD_FAILURE() << "cannot connect to " << ip << ":" << port << ": " << error_;
        return;
    }
    // The decorator edits the upgrade request just before it is sent, so it has to be set before
    // the handshake starts.
    if (!origin.empty())
        ws_.set_option(websocket::stream_base::decorator(
            [origin](websocket::request_type& req) { req.set(http::field::origin, origin); }));
    websocket::response_type res;
    error_code result;
    beast::get_lowest_layer(ws_).expires_after(e2e::default_timeout);
    ws_.async_handshake(res, ip + ":" + std::to_string(port), target, [&](error_code ec) { result = ec; });
    run(io_);
    // Taken before the result is checked: a refusal such as 403 makes the handshake fail, yet the
    // response still holds the status the tests compare.
    handshake_status_ = static_cast<int>(res.result_int());
    if (result) {
        error_ = result.message();
        return;
    }
    // Lifts the handshake's deadline; next() sets a fresh one for each read.
    beast::get_lowest_layer(ws_).expires_never();
    open_ = true;
}

std::optional<std::string> WebSocketClient::next(e2e::Timeout timeout)
{
    if (!open_) return std::nullopt;
    error_code result;
    beast::get_lowest_layer(ws_).expires_after(timeout);
    ws_.async_read(buffer_, [&](error_code ec, std::size_t) { result = ec; });
    run(io_);
    // Any error ends the client for good, a passed deadline included: later calls return nullopt
    // at once.
    if (result) {
        error_ = result.message();
        close_code_ =
            ws_.reason().code;  // 0 unless a close frame came (the error may be of what followed it)
        open_ = false;
        return std::nullopt;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    // Without this the next message would be appended to the one just copied out.
    buffer_.consume(buffer_.size());
    ++received_;
    last_ = text;
    // As the page does: the views shown are acknowledged about once a second.
    if (acks_ && (received_ == 1 || Clock::now() - last_ack_ >= std::chrono::seconds(1))) {
        // The second is counted from the last acknowledgement: with messages at 0, 0.5 and 1 s,
        // the first and third are answered. A client whose next() is not called acknowledges
        // nothing.
        last_ack_ = Clock::now();
        error_code ignored;
        ws_.write(net::buffer(std::string_view("ack")), ignored);
    }
    return text;
}

bool WebSocketClient::ping()
{
    error_code ec;
    ws_.ping({}, ec);
    return !ec;
}

::testing::AssertionResult WebSocketClient::wait_for(const std::function<bool(const std::string&)>& done,
                                                     const std::string& what, std::string* found,
                                                     e2e::Timeout timeout)
{
    // One deadline covers all the messages: if 3 s of 10 s are used, the next read gets 7 s. A
    // steady flow of unsuitable messages therefore cannot prolong the wait.
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        const auto left = std::chrono::duration_cast<e2e::Timeout>(deadline - Clock::now());
        const std::optional<std::string> message = next(left);
        if (!message) break;
        if (done(*message)) {
            if (found) *found = *message;
            return ::testing::AssertionSuccess();
        }
    }
    return ::testing::AssertionFailure()
           << "no message with " << what << " (" << error_ << "); the last one: " << last_;
}

// ---- curl ------------------------------------------------------------------------

std::string curl(const std::string& netns, const std::string& arguments)
{
    // The arguments are inserted as they are, so quoting is up to the caller. Only the output is
    // returned, not curl's exit status.
    return run_command("ip netns exec " + netns + " curl -s --max-time 10 " + arguments).output;
}

// ---- RepeatingSender --------------------------------------------------------------

namespace {

std::uint64_t pack(float a, float b)
{
    // The first float takes the low 32 bits, so on a little-endian machine it also comes first in
    // memory. For example, 1.5 (0x3FC00000) and -2.25 (0xC0100000) give 0xC01000003FC00000.
    std::uint32_t ua, ub;
    std::memcpy(&ua, &a, 4);
    std::memcpy(&ub, &b, 4);
    return static_cast<std::uint64_t>(ub) << 32 | ua;
}

}  // namespace

RepeatingSender::RepeatingSender(const std::string& netns, const std::string& address,
                                 std::chrono::milliseconds period, int most)
{
    // Gives the payload a value before the thread can read it. Datagrams sent before the caller's
    // first set_positions() carry zeros.
    set_positions(0, 0, 0, 0);
    fd_ = socket_in_netns(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open a UDP socket in " << netns << ": " << std::strerror(errno);
        return;
    }
    // Without SO_BROADCAST the system refuses to send to the broadcast address. The length 5 is
    // "eth0" with its terminating zero.
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd_, SOL_SOCKET, SO_BINDTODEVICE, "eth0", 5);
    // Binding fixes the source address of the datagrams, which is how the tests tell one sender
    // from another.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    inet_pton(AF_INET, address.c_str(), &local.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ADD_FAILURE() << "cannot bind to " << address << ":1001: " << std::strerror(errno);
        return;
    }
    // Started last, once the socket and payload are ready. The early returns above leave thread_
    // not joinable, which the destructor checks.
    thread_ = std::thread([this, period, most] {
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(1001);
        peer.sin_addr.s_addr = htonl(INADDR_BROADCAST);
        // A second limit besides the count: 6000 datagrams at 5 ms give 30 s. It ends the loop
        // even when sends fail, as those are not counted.
        const auto end = Clock::now() + period * most;
        while (!stop_ && sent_ < most && Clock::now() < end) {
            std::uint64_t p[2] = {payload_[0].load(), payload_[1].load()};
            if (::sendto(fd_, p, sizeof p, 0, reinterpret_cast<sockaddr*>(&peer), sizeof peer) == sizeof p)
                ++sent_;
            std::this_thread::sleep_for(period);  // the pace of a sender, not a wait for anything
        }
    });
}

RepeatingSender::~RepeatingSender()
{
    // The order matters: the thread has to be finished before fd_ is closed, or it could send on a
    // closed or reused descriptor. The join may take up to about one period.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

void RepeatingSender::set_positions(float x, float y, float z, float w)
{
    // Each pair is stored in one atomic step, so x always goes out with its own y, and z with its
    // own w; the two pairs are separate stores.
    payload_[0] = pack(x, y);
    payload_[1] = pack(z, w);
}

// ---- JSON ------------------------------------------------------------------------

std::string json_value(const std::string& json, const std::string& key)
{
    // The quotes and colon make the match exact for the whole key. The first match in the text is
    // used, at whatever depth it stands.
    const std::string marker = "\"" + key + "\":";
    const std::size_t at = json.find(marker);
    if (at == std::string::npos) return {};
    const std::size_t start = at + marker.size();
    std::size_t end = start;
    // The added 1 keeps the closing bracket or quote in the result, while a number or null stops
    // before the comma or brace. In {"x":1.5,"others":[]} the values are 1.5 and [].
    if (end < json.size() && json[end] == '[')
        end = json.find(']', end) + 1;
    else if (end < json.size() && json[end] == '"')
        end = json.find('"', end + 1) + 1;
    else
        end = json.find_first_of(",}", end);
    return json.substr(start, end - start);
}

std::string json_float(float value)
{
    if (!std::isfinite(value)) return "null";
    char text[32];
    // Without a precision, to_chars writes the fewest digits that still identify this float: 0.1f
    // gives 0.1, not the longer decimal expansion of its binary value.
    const auto done = std::to_chars(text, text + sizeof text, value);
    return std::string(text, done.ptr);
}

::testing::AssertionResult is_view_json(const std::string& json)
{
    // With an error code, malformed text becomes a failed assertion with its reason instead of an
    // exception.
    boost::system::error_code ec;
    const boost::json::value v = boost::json::parse(json, ec);
    if (ec) return ::testing::AssertionFailure() << "not JSON (" << ec.message() << "): " << json;
    if (!v.is_object()) return ::testing::AssertionFailure() << "not an object: " << json;
    const boost::json::object& o = v.as_object();
    const char* keys[] = {"source", "x", "y", "z", "w", "age_ms", "rate", "state", "others", "outside_subnet", "status"};
    // The right number of keys, with each expected one present, rules out extra keys. It also has
    // to come before the at() calls below, which throw on a missing key.
    if (o.size() != std::size(keys)) return ::testing::AssertionFailure() << o.size() << " keys: " << json;
    for (const char* k : keys)
        if (!o.contains(k)) return ::testing::AssertionFailure() << "no " << k << ": " << json;
    if (!o.at("source").is_string() && !o.at("source").is_null())
        return ::testing::AssertionFailure() << "source neither a string nor null: " << json;
    for (const char* k : {"x", "y", "z", "w"})
        if (!o.at(k).is_number() && !o.at(k).is_null())
            return ::testing::AssertionFailure() << k << " neither a number nor null: " << json;
    if (!o.at("age_ms").is_number() || !o.at("rate").is_number() || !o.at("outside_subnet").is_number())
        return ::testing::AssertionFailure() << "age_ms, rate or outside_subnet not a number: " << json;
    const boost::json::value& state = o.at("state");
    if (!state.is_string() ||
        (state.as_string() != "waiting" && state.as_string() != "live" && state.as_string() != "stale"))
        return ::testing::AssertionFailure() << "state not waiting, live or stale: " << json;
    if (!o.at("status").is_object() && !o.at("status").is_null())
        return ::testing::AssertionFailure() << "status neither an object nor null: " << json;
    if (!o.at("others").is_array()) return ::testing::AssertionFailure() << "others not an array: " << json;
    // An empty list passes, as when only one sender has been heard.
    for (const boost::json::value& a : o.at("others").as_array())
        if (!a.is_string()) return ::testing::AssertionFailure() << "an other sender not a string: " << json;
    return ::testing::AssertionSuccess();
}

}  // namespace posweb_test
