// SPDX-License-Identifier: MIT
// What the connections share (see shared_state.h): who is connected, and the stop.

#include "tools/posweb/shared_state.h"

#include "base/exit_status.h"
#include "tools/metrics_text.h"
#include "tools/posweb/listener.h"
#include "tools/receiver_metrics.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>
#include <utility>

namespace {

// How long stop() waits for the connections to close.
constexpr auto stop_grace = std::chrono::seconds(2);

std::uint64_t push_interval_us(const ServerSettings& settings)
{
    // The lower bound of 1 keeps a rate of 0 from dividing by zero. The result is rounded down: 30
    // a second gives 33333 microseconds.
    return 1'000'000u / static_cast<unsigned>(std::max(settings.rate, 1));
}

}  // namespace

void hold_place(Clients& clients, const net::ip::address& address)
{
    ++clients.counted;
    // An address not yet in the map starts at 0 here.
    ++clients.per_address[address];
}

void give_up_place(Clients& clients, const net::ip::address& address)
{
    --clients.counted;
    const auto it = clients.per_address.find(address);
    // The entry goes with its last place, so the map lists only addresses that hold one.
    if (it != clients.per_address.end() && --it->second <= 0) clients.per_address.erase(it);
}

namespace {

// Scans every connection for the smallest mark among those of this address and standing; null when
// none matches.
Connection* oldest_standing(Clients& clients, const net::ip::address& address, Standing wanted)
{
    Connection* oldest = nullptr;
    for (Connection* c : clients.all)
        if (c->address() == address && c->standing() == wanted && (oldest == nullptr || c->mark() < oldest->mark()))
            oldest = c;
    return oldest;
}

}  // namespace

bool close_oldest_waiting(Clients& clients, const net::ip::address& address, bool in_header_too)
{
    Connection* oldest = oldest_standing(clients, address, Standing::idle);
    if (oldest == nullptr && in_header_too) oldest = oldest_standing(clients, address, Standing::in_header);
    if (oldest == nullptr) return false;
    // The connection gives up its place itself, so callers must not call give_up_place for it
    // again.
    oldest->give_way();
    return true;
}

bool make_room_for(Clients& clients, const net::ip::address& address)
{
    const auto own = clients.per_address.find(address);
    const int held = own == clients.per_address.end() ? 0 : own->second;
    // The addresses holding more than the newcomer's, most first.
    std::vector<std::pair<int, net::ip::address>> holders;
    // Strictly more, so the newcomer's own address never qualifies. If it holds 2 and others hold
    // 5, 3 and 2, only those with 5 and 3 are candidates.
    for (const auto& [a, n] : clients.per_address)
        if (n > held) holders.emplace_back(n, a);
    std::sort(holders.begin(), holders.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    // An address whose connections are all busy yields nothing, and the next largest holder is
    // tried. At each one an idle connection goes before one still in its header.
    for (const auto& h : holders)
        if (close_oldest_waiting(clients, h.second, true)) return true;
    return false;
}

Connection::Connection(std::shared_ptr<Clients> clients, const net::ip::address& address)
    : clients_(std::move(clients)), address_(address)
{
    clients_->all.insert(this);
}

Connection::~Connection()
{
    // Erased before the server is told, because connection_gone() looks at whether the set is
    // empty.
    clients_->all.erase(this);
    if (clients_->server) clients_->server->connection_gone();
}

// Members are built in the order the header declares them: clients, asked and intake must stay
// ahead of pusher, which is given references to all three.
SharedState::SharedState(net::io_context& loop_, PositionReceiver& receiver, const ServerSettings& settings_)
    : loop(loop_),
      settings(settings_),
      intake(loop_, receiver, push_interval_us(settings_), "posweb",
             [this](const Drained& drained, std::uint64_t now) { drained_into_feed(drained, now); }),
      pusher(loop_, intake, asked, *clients, push_interval_us(settings_)),
      stop_timer(loop_)
{
    clients->server = this;
}

// Connections may outlive this object through their share of Clients; the null pointer keeps their
// destructors from calling back into it.
SharedState::~SharedState() { clients->server = nullptr; }

bool SharedState::start()
{
    if (intake.start()) return true;
    // Set before stop(), so the failure is already on record when the stopping hook runs. The
    // false result keeps WebServer::start() from running the listener.
    status = exit_failure;
    stop();
    return false;
}

void SharedState::drained_into_feed(const Drained& drained, std::uint64_t now)
{
    if (drained.error != 0) {
        status = exit_failure;
        stop();
        return;
    }
    // The asked-for senders are brought up to date before the pusher hears of the datagrams, since
    // its views are built from both.
    if (drained.taken > 0) asked.note(intake.receiver().feed(), now);
    // New datagrams, or the interface changed (the reason beside NO SIGNAL): a push.
    pusher.datagrams_came(now);
}

std::string SharedState::positions_json(const std::optional<std::uint32_t>& from)
{
    ++clients->json_served;
    // Takes in what still waits on the port first, so the answer does not lag behind the last
    // push.
    const std::uint64_t now = intake.catch_up();
    std::string json;
    append_view_json(json, view_for(intake.receiver().feed(), asked, from, now));
    return json;
}

std::string SharedState::metrics_text()
{
    const std::uint64_t now = intake.catch_up();
    MetricsText out;
    append_receiver_metrics(out, intake.receiver(), now);
    out.gauge("posweb_connections", "HTTP and WebSocket connections held now.", clients->counted);
    out.gauge("posweb_websocket_clients", "WebSocket clients connected now.",
              static_cast<double>(clients->sockets.size()));
    out.counter("posweb_refused_total", "Connections refused (503, or closed unanswered) for want of a place.",
                clients->refused_total);
    out.counter("posweb_views_sent_total", "Views pushed to WebSocket clients.", clients->views_sent);
    out.counter("posweb_json_served_total", "Answers of /api/positions.", clients->json_served);
    out.build_info("posweb");
    return out.text();
}

void SharedState::stop()
{
    if (stopping) return;
    // Set before the hook and the closing below, so a stop() called from within them returns at
    // once.
    stopping = true;
    if (stopping_hook) stopping_hook();
    if (listener != nullptr) listener->close();
    intake.stop();
    pusher.stop();
    // A copy, because a connection freed while closing erases itself from the set, which would
    // invalidate an iterator standing on it.
    const std::vector<Connection*> open(clients->all.begin(), clients->all.end());
    for (Connection* c : open)
        c->stop();
    // Whatever has not closed by then is left to the loop's end.
    stop_timer.expires_after(stop_grace);
    // A cancelled wait arrives with an error and leaves the loop to run out of work by itself;
    // only an expired one forces it to end.
    stop_timer.async_wait([this](error_code ec) {
        if (!ec) loop.stop();
    });
    // With no connection open, no destructor would come to cancel the timer, and the loop would
    // sit out the full grace period.
    connection_gone();
}

void SharedState::connection_gone()
{
    // Every destroyed connection comes through here, also in normal running; only the last one to
    // go during a stop ends the wait.
    if (stopping && clients->all.empty()) stop_timer.cancel();
}
