// SPDX-License-Identifier: MIT
// posweb's listening socket (see listener.h).

#include "tools/posweb/listener.h"

#include "tools/posweb/http_session.h"
#include "tools/posweb/shared_state.h"

#include <chrono>
#include <utility>

namespace {

// Connections beyond --max-clients that are read and answered 503 at once;
// further ones are closed unanswered.
constexpr int most_refused_at_once = 16;
// A connection from an address at its limit with no idle connection waits,
// unread, this long at the most for one of the address's connections to
// finish its answer and give way; then it is refused. A browser loading the
// page in a few tabs at once fetches more files in parallel than its limit.
constexpr auto longest_wait = std::chrono::seconds(2);
// How many may wait, from one address and in all; beyond, refused at once.
constexpr std::size_t most_waiting_per_address = 4;
constexpr std::size_t most_waiting = 16;
const char* const refusal_per_address = "too many connections from this address";
const char* const refusal_all = "too many clients";

}  // namespace

Listener::Listener(SharedState& state)
    : state_(state), acceptor_(state.loop), retry_timer_(state.loop), wait_timer_(state.loop), admit_timer_(state.loop)
{
}

bool Listener::open(const tcp::endpoint& at, std::string& reason)
{
    error_code ec;
    acceptor_.open(at.protocol(), ec);
    if (!ec)
        acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);  // a restart need not wait for old connections
    if (!ec) acceptor_.bind(at, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        reason = ec.message();
        error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

tcp::endpoint Listener::local_endpoint() const
{
    error_code ignored;
    return acceptor_.local_endpoint(ignored);
}

void Listener::run() { accept(); }

void Listener::close()
{
    error_code ignored;
    acceptor_.close(ignored);
    retry_timer_.cancel();
    wait_timer_.cancel();
    admit_timer_.cancel();
    waiting_.clear();  // closed unanswered
}

void Listener::accept()
{
    if (state_.stopping) return;
    acceptor_.async_accept([this](error_code ec, tcp::socket socket) {
        if (state_.stopping) return;
        if (!ec) {
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            const net::ip::address address = socket.remote_endpoint(ignored).address();
            Clients& clients = *state_.clients;
            // One address first, then everyone: a single client cannot take
            // the places of all the others. An address at its limit gets its
            // new connection in place of its own that has waited longest for
            // a next request (a browser keeps a few open after a page load);
            // only when all of them are busy or WebSockets is it refused.
            // With every place taken, the newcomer gets the place of an idle
            // or slow one of the address holding the most, so that no group
            // of addresses sending headers slowly keeps everyone else out.
            // A newcomer of an address whose connections are all busy waits
            // a moment (a few of them) for one to finish and give way.
            const char* refusal = nullptr;
            const auto held = clients.per_address.find(address);
            if (held != clients.per_address.end() && held->second >= state_.settings.max_per_client &&
                !close_oldest_waiting(clients, address, false)) {
                if (wait_for_place(socket, address)) return accept();
                refusal = refusal_per_address;
            } else if (clients.counted >= state_.settings.max_clients && !make_room_for(clients, address)) {
                refusal = refusal_all;
            }
            if (refusal == nullptr)
                start_http_session(state_, std::move(socket), address, nullptr);
            else
                refuse(std::move(socket), address, refusal);
            accept();
            return;
        }
        // Out of descriptors or memory, most likely: the next try a moment
        // later may do; trying again at once would only spin.
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([this](error_code timer_ec) {
            if (!timer_ec) accept();
        });
    });
}


void Listener::refuse(tcp::socket socket, const net::ip::address& address, const char* refusal)
{
    ++state_.clients->refused_total;
    if (state_.clients->refused < most_refused_at_once)
        start_http_session(state_, std::move(socket), address, refusal);
    // else: closed unanswered as the socket goes
}

bool Listener::wait_for_place(tcp::socket& socket, const net::ip::address& address)
{
    if (waiting_.size() >= most_waiting) return false;
    std::size_t same = 0;
    for (const Waiting& w : waiting_)
        same += w.address == address ? 1 : 0;
    if (same >= most_waiting_per_address) return false;
    waiting_.push_back({std::move(socket), address, std::chrono::steady_clock::now() + longest_wait});
    if (waiting_.size() == 1) {
        wait_timer_.expires_at(waiting_.front().until);
        wait_timer_.async_wait([this](error_code ec) {
            if (!ec) refuse_expired();
        });
    }
    return true;
}

void Listener::refuse_expired()
{
    const auto now = std::chrono::steady_clock::now();
    while (!waiting_.empty() && waiting_.front().until <= now) {
        Waiting w = std::move(waiting_.front());
        waiting_.pop_front();
        refuse(std::move(w.socket), w.address, refusal_per_address);
    }
    if (waiting_.empty()) return;
    wait_timer_.expires_at(waiting_.front().until);
    wait_timer_.async_wait([this](error_code ec) {
        if (!ec) refuse_expired();
    });
}

void Listener::place_may_free(const net::ip::address& address)
{
    if (admit_pending_ || state_.stopping) return;
    bool any = false;
    for (const Waiting& w : waiting_)
        any = any || w.address == address;
    if (!any) return;
    // Not at once: the connection that tells is in the middle of its own change.
    admit_pending_ = true;
    admit_timer_.expires_after(std::chrono::seconds(0));
    admit_timer_.async_wait([this](error_code ec) {
        if (ec) return;
        admit_pending_ = false;
        admit_waiting();
    });
}

void Listener::admit_waiting()
{
    Clients& clients = *state_.clients;
    for (auto it = waiting_.begin(); it != waiting_.end() && !state_.stopping;) {
        const auto held = clients.per_address.find(it->address);
        const bool at_limit = held != clients.per_address.end() && held->second >= state_.settings.max_per_client;
        const char* refusal = nullptr;
        if (at_limit) {
            if (!close_oldest_waiting(clients, it->address, false)) {
                ++it;  // still every one busy: it waits on
                continue;
            }
        } else if (clients.counted >= state_.settings.max_clients && !make_room_for(clients, it->address)) {
            refusal = refusal_all;
        }
        Waiting w = std::move(*it);
        it = waiting_.erase(it);
        if (refusal == nullptr)
            start_http_session(state_, std::move(w.socket), w.address, nullptr);
        else
            refuse(std::move(w.socket), w.address, refusal);
    }
}
