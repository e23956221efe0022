// SPDX-License-Identifier: MIT
// posweb's listening socket (see listener.h).

#include "tools/posweb/listener.h"
#include "tools/listen_address.h"

#include "tools/posweb/http_session.h"
#include "tools/posweb/shared_state.h"

#include <chrono>
#include <utility>

namespace {

// Connections beyond --max-clients that are read and answered 503 at once;
// further ones are closed unanswered.
constexpr int most_refused_at_once = 16;

}  // namespace

Listener::Listener(SharedState& state) : state_(state), acceptor_(state.loop), retry_timer_(state.loop) {}

bool Listener::open(const tcp::endpoint& at, std::string& reason)
{
    return open_listening(acceptor_, at, reason);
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
            const char* refusal = nullptr;
            const auto held = clients.per_address.find(address);
            if (held != clients.per_address.end() && held->second >= state_.settings.max_per_client &&
                !close_oldest_waiting(clients, address, false))
                refusal = "too many connections from this address";
            else if (clients.counted >= state_.settings.max_clients && !make_room_for(clients, address))
                refusal = "too many clients";
            if (refusal != nullptr) ++state_.clients->refused_total;
            if (refusal == nullptr)
                start_http_session(state_, std::move(socket), address, nullptr);
            else if (state_.clients->refused < most_refused_at_once)
                start_http_session(state_, std::move(socket), address, refusal);
            // else: closed unanswered as the socket goes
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

