// SPDX-License-Identifier: MIT
// posmtc's server for MTConnect agents (see agents.h).
#include "tools/posmtc/agents.h"

#include "platform/clock.h"
#include "tools/listen_address.h"

#include <boost/asio/write.hpp>

#include <array>
#include <chrono>
#include <cstdio>
#include <deque>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Serves SHDR text to agents over TCP, with handlers on one io_context and no locks. accept()
// makes a session for each connection it keeps; the session sends the welcome text, queues what
// broadcast() hands it and answers PING as it reads. Once started, a session is held only by its
// pending handlers: closing the socket ends them, and the last one to go destroys it. The set
// therefore holds plain pointers, which each session adds and removes itself, and Shared is owned
// jointly so that it lasts as long as any session.
struct AgentServer::Shared {
    std::set<AgentSession*> sessions;
    AgentCounts counts;
    int max_agents = agents_most_default;
    std::function<std::string()> welcome;
};

// Has to be made by make_shared, since its handlers hold it through shared_from_this(). At most
// one read and one write are pending at a time.
class AgentSession : public std::enable_shared_from_this<AgentSession> {
public:
    AgentSession(tcp::socket socket, std::shared_ptr<AgentServer::Shared> shared)
        : socket_(std::move(socket)), shared_(std::move(shared))
    {
        error_code ignored;
        // Taken now, because the socket cannot name its peer once the connection is gone, and
        // drop() prints it.
        const tcp::endpoint peer = socket_.remote_endpoint(ignored);
        peer_ = listen_address_text(peer);
        shared_->sessions.insert(this);
        ++shared_->counts.connected;
    }
    // connected falls here and not in close(), so a closed session counts towards max_agents until
    // its last handler has run.
    ~AgentSession()
    {
        shared_->sessions.erase(this);
        --shared_->counts.connected;
    }

    // Separate from the constructor, as shared_from_this() works only once a shared_ptr owns the
    // session. The welcome is queued before the first read, so it goes out ahead of any PONG.
    void start()
    {
        const std::string first = shared_->welcome ? shared_->welcome() : std::string();
        if (!first.empty()) send(std::make_shared<const std::string>(first));
        read();
    }

    // The string is shared, so a broadcast keeps one copy for all agents.
    void send(std::shared_ptr<const std::string> text)
    {
        if (closed_) return;
        queued_bytes_ += text->size();
        queue_.push_back(std::move(text));
        // The write under way counts too: 65536 bytes are still kept, one more drops the agent.
        if (queued_bytes_ > agent_most_queued_bytes) {
            drop("what waits for it passed " + std::to_string(agent_most_queued_bytes / 1024) + " KiB");
            return;
        }
        // One write at a time, or the bytes of two could mix. The completion handler picks up what
        // was queued meanwhile.
        if (!writing_) write_next();
    }

    // True while a write has been waiting for the agent to read for agent_stall_us.
    bool stalled(std::uint64_t now_us) const { return writing_ && now_us - write_started_us_ >= agent_stall_us; }

    void drop(const std::string& why)
    {
        if (closed_) return;
        ++shared_->counts.dropped;
        std::fprintf(stderr, "posmtc: dropped the agent at %s: %s\n", peer_.c_str(), why.c_str());
        close();
    }

    void close()
    {
        if (closed_) return;
        closed_ = true;
        // batch_ is left alone here: the write under way may still use its strings until its
        // handler has run.
        queue_.clear();
        queued_bytes_ = 0;
        error_code ignored;
        socket_.shutdown(tcp::socket::shutdown_both, ignored);
        socket_.close(ignored);
    }

private:
    void write_next()
    {
        if (closed_ || queue_.empty()) return;
        writing_ = true;
        write_started_us_ = monotonic_microseconds();
        // Whatever waits goes in one write.
        batch_.clear();
        while (!queue_.empty()) {
            batch_.push_back(queue_.front());
            queue_.pop_front();
        }
        // These buffers only point into the strings, which batch_ keeps alive until the write
        // completes.
        buffers_.clear();
        for (const auto& b : batch_)
            buffers_.emplace_back(b->data(), b->size());
        net::async_write(socket_, buffers_, [self = shared_from_this()](error_code ec, std::size_t) {
            self->writing_ = false;
            // close() may have set queued_bytes_ to 0 during the write. Taking off no more than is
            // left keeps the unsigned count from wrapping: with 0 left and a string of 300 bytes,
            // 0 comes off.
            for (const auto& b : self->batch_)
                self->queued_bytes_ -= std::min(self->queued_bytes_, b->size());
            self->shared_->counts.lines += self->batch_.size();
            self->batch_.clear();
            // A failed write closes the session without counting it as dropped.
            if (ec) {
                self->close();
                return;
            }
            self->write_next();
        });
    }

    void read()
    {
        if (closed_) return;
        socket_.async_read_some(net::buffer(input_), [self = shared_from_this()](error_code ec, std::size_t n) {
            // The agent's end of stream arrives as an error too. Returning without a new read
            // releases this handler's hold on the session.
            if (ec || self->closed_) {
                self->close();
                return;
            }
            self->take(n);
            self->read();
        });
    }

    // line_ carries an unfinished line over to the next read. The loop ends early when an answer
    // or an overlong line has closed the session.
    void take(std::size_t n)
    {
        for (std::size_t i = 0; i < n && !closed_; ++i) {
            const char c = input_[i];
            if (c == '\n') {
                if (!line_.empty() && line_.back() == '\r') line_.pop_back();
                // Only the beginning is compared, so more text may follow PING; other lines are
                // ignored.
                if (line_.rfind("* PING", 0) == 0)
                    send(std::make_shared<const std::string>("* PONG " + std::to_string(agent_heartbeat_ms) +
                                                             "\n"));
                line_.clear();
            } else if (line_.size() >= agent_longest_line) {
                // 1024 bytes fit. The next one that is not a line feed ends the connection, even
                // if it is a carriage return.
                drop("a line longer than " + std::to_string(agent_longest_line) + " bytes");
            } else {
                line_ += c;
            }
        }
    }

    tcp::socket socket_;
    std::shared_ptr<AgentServer::Shared> shared_;
    std::string peer_;
    std::array<char, 512> input_{};
    std::string line_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    std::vector<std::shared_ptr<const std::string>> batch_;
    std::vector<net::const_buffer> buffers_;
    std::size_t queued_bytes_ = 0;
    bool writing_ = false;
    bool closed_ = false;
    std::uint64_t write_started_us_ = 0;
};

AgentServer::AgentServer(net::io_context& loop, int max_agents, std::function<std::string()> welcome)
    : loop_(loop), acceptor_(loop), retry_timer_(loop), stall_timer_(loop), shared_(std::make_shared<Shared>())
{
    shared_->max_agents = max_agents;
    shared_->welcome = std::move(welcome);
}

AgentServer::~AgentServer() { stop(); }

bool AgentServer::listen(const tcp::endpoint& at, std::string& reason)
{
    return open_listening(acceptor_, at, reason);
}

tcp::endpoint AgentServer::local_endpoint() const
{
    error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

void AgentServer::start()
{
    accept();
    check_stalls();
}

const AgentCounts& AgentServer::counts() const { return shared_->counts; }

void AgentServer::broadcast(const std::string& lines)
{
    if (lines.empty() || shared_->sessions.empty()) return;
    const auto text = std::make_shared<const std::string>(lines);
    // Walks a copy, because a session erases itself from the set when it is destroyed.
    const std::vector<AgentSession*> sessions(shared_->sessions.begin(), shared_->sessions.end());
    for (AgentSession* s : sessions)
        s->send(text);
}

void AgentServer::stop()
{
    // The destructor calls this again after an explicit stop().
    if (stopping_) return;
    stopping_ = true;
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    stall_timer_.cancel();
    const std::vector<AgentSession*> sessions(shared_->sessions.begin(), shared_->sessions.end());
    for (AgentSession* s : sessions)
        s->close();
}

void AgentServer::accept()
{
    if (stopping_) return;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (stopping_) return;
        if (!ec) {
            if (shared_->counts.connected >= shared_->max_agents) {
                ++shared_->counts.refused;
                error_code ignored;
                socket.close(ignored);  // the agent sees the end at once, no line
            } else {
                ++shared_->counts.accepted;
                error_code ignored;
                // Without this, Nagle's algorithm could hold a short line back until the one
                // before it is acknowledged.
                socket.set_option(tcp::no_delay(true), ignored);
                // This shared_ptr is gone after the statement; the handlers begun in start() keep
                // the session from then on.
                std::make_shared<AgentSession>(std::move(socket), shared_)->start();
            }
            accept();
            return;
        }
        // Out of descriptors or memory, most likely: try again a moment later.
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        // stop() cancels the timer, which arrives here as an error and ends the retries.
        retry_timer_.async_wait([this](error_code timer_ec) {
            if (!timer_ec) accept();
        });
    });
}

void AgentServer::check_stalls()
{
    if (stopping_) return;
    const std::uint64_t now = monotonic_microseconds();
    const std::vector<AgentSession*> sessions(shared_->sessions.begin(), shared_->sessions.end());
    for (AgentSession* s : sessions)
        if (s->stalled(now)) s->drop("it has not read for 10 s");
    // With a look once a second, a drop comes 10 to about 11 s after the write began.
    stall_timer_.expires_after(std::chrono::seconds(1));
    stall_timer_.async_wait([this](error_code ec) {
        if (!ec) check_stalls();
    });
}
