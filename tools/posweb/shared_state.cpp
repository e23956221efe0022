// SPDX-License-Identifier: MIT
// What the connections share (see shared_state.h): the intake of port 1001 on
// the loop, the pushes of the views, and the stop.

#include "tools/posweb/shared_state.h"

#include "base/exit_status.h"
#include "base/failure.h"
#include "platform/clock.h"
#include "tools/posweb/listener.h"
#include "tools/posweb/websocket_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <string>

namespace {

// Every WebSocket client gets the view at least this often.
constexpr std::uint64_t heartbeat_us = 500'000;
// How long stop() waits for the connections to close.
constexpr auto stop_grace = std::chrono::seconds(2);
constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

void say_cannot_watch(const error_code& ec)
{
    const std::string message = "posweb: " + cannot("watch UDP port " + std::to_string(position_port), ec.value());
    std::fprintf(stderr, "%s\n", message.c_str());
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

SharedState::SharedState(net::io_context& loop_, PositionReceiver& receiver_, const ServerSettings& settings_)
    : loop(loop_),
      receiver(receiver_),
      settings(settings_),
      interval_us(1'000'000u / static_cast<unsigned>(std::max(settings_.rate, 1))),
      udp(loop_),
      hold_timer(loop_),
      push_timer(loop_),
      stop_timer(loop_)
{
    clients->server = this;
}

SharedState::~SharedState()
{
    clients->server = nullptr;
    // The endpoint keeps its descriptor; the loop only watched it.
    if (udp.is_open()) udp.release();
}

void SharedState::arm_intake()
{
    if (stopping) return;
    if (!udp.is_open()) {
        // Watched again after a hold; datagrams already waiting make the wait
        // end at once.
        if (!watch_port()) return;
    }
    udp.async_wait(net::posix::descriptor_base::wait_read, [this](error_code ec) {
        if (!ec) on_readable();
    });
}

void SharedState::on_readable()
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

bool SharedState::drain()
{
    if (stopping) return false;
    const Drained drained = receiver.drain();
    if (drained.error != 0) {
        std::fprintf(stderr, "%s\n", receiver.failure_text(drained.error).c_str());
        status = exit_failure;
        stop();
        return false;
    }
    const std::uint64_t now = monotonic_microseconds();
    report_outside(now);
    if (drained.taken > 0 || drained.link_changed) note_datagrams(now);
    return drained.more;
}

void SharedState::report_outside(std::uint64_t now)
{
    if (receiver.outside_report(now, report)) std::fprintf(stderr, "%s\n", report.c_str());
    if (receiver.link_report(report)) std::fprintf(stderr, "%s\n", report.c_str());
}

void SharedState::note_datagrams(std::uint64_t now)
{
    datagrams_since_push = true;
    if (!clients->sockets.empty()) schedule_push(std::max(now, last_push_us + interval_us));
}

void SharedState::schedule_push(std::uint64_t due_us)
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

WebView SharedState::view_for(const std::optional<std::uint32_t>& from, std::uint64_t now,
                                  const WebView* before)
{
    if (!from) return web_view(receiver.view(now));
    const SenderView shown = before != nullptr ? shown_sender(*before) : SenderView{};
    return web_view(receiver.view_of(*from, now, before != nullptr ? &shown : nullptr));
}

std::string SharedState::json_for(const std::optional<std::uint32_t>& from)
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
void SharedState::push_views()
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
void SharedState::welcome(WebSocketSession& session)
{
    drain();
    const std::uint64_t now = monotonic_microseconds();
    const WebView view = view_for(session.from(), now);
    auto json = std::make_shared<std::string>();
    append_view_json(*json, view);
    session.push(json, view, now);
    schedule_push(now + interval_us);
}

void SharedState::stop()
{
    if (stopping) return;
    stopping = true;
    if (stopping_hook) stopping_hook();
    error_code ignored;
    if (listener != nullptr) listener->close();
    udp.cancel(ignored);
    hold_timer.cancel();
    push_timer.cancel();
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

bool SharedState::watch_port()
{
    error_code ec;
    udp.assign(receiver.fd(), ec);
    if (!ec) return true;
    say_cannot_watch(ec);
    status = exit_failure;
    stop();
    return false;
}

bool SharedState::start_intake()
{
    if (!watch_port()) return false;
    arm_intake();
    return true;
}
