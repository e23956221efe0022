// SPDX-License-Identifier: MIT
// What the connections share (see shared_state.h): who is connected, and the stop.

#include "tools/posweb/shared_state.h"

#include "base/exit_status.h"
#include "tools/posweb/listener.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

// How long stop() waits for the connections to close.
constexpr auto stop_grace = std::chrono::seconds(2);

std::uint64_t push_interval_us(const ServerSettings& settings)
{
    return 1'000'000u / static_cast<unsigned>(std::max(settings.rate, 1));
}

}  // namespace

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

bool close_oldest_idle(Clients& clients, const net::ip::address& address)
{
    Connection* oldest = nullptr;
    std::uint64_t oldest_mark = 0;
    for (Connection* c : clients.all) {
        if (c->address() != address) continue;
        const std::uint64_t mark = c->idle_mark();
        if (mark != 0 && (oldest == nullptr || mark < oldest_mark)) {
            oldest = c;
            oldest_mark = mark;
        }
    }
    if (oldest == nullptr) return false;
    oldest->close_idle();
    return true;
}

Connection::Connection(std::shared_ptr<Clients> clients, const net::ip::address& address)
    : clients_(std::move(clients)), address_(address)
{
    clients_->all.insert(this);
}

Connection::~Connection()
{
    clients_->all.erase(this);
    if (clients_->server) clients_->server->connection_gone();
}

SharedState::SharedState(net::io_context& loop_, PositionReceiver& receiver, const ServerSettings& settings_)
    : loop(loop_),
      settings(settings_),
      intake(loop_, receiver, push_interval_us(settings_)),
      pusher(loop_, intake, *clients, push_interval_us(settings_)),
      stop_timer(loop_)
{
    clients->server = this;
}

SharedState::~SharedState() { clients->server = nullptr; }

bool SharedState::start()
{
    return intake.start([this](std::uint64_t now) { pusher.datagrams_came(now); },
                        [this] {
                            status = exit_failure;
                            stop();
                        });
}

std::string SharedState::positions_json(const std::optional<std::uint32_t>& from)
{
    const std::uint64_t now = intake.catch_up();
    std::string json;
    append_view_json(json, intake.view_for(from, now));
    return json;
}

void SharedState::stop()
{
    if (stopping) return;
    stopping = true;
    if (stopping_hook) stopping_hook();
    if (listener != nullptr) listener->close();
    intake.stop();
    pusher.stop();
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

void SharedState::connection_gone()
{
    if (stopping && clients->all.empty()) stop_timer.cancel();
}
