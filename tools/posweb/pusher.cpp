// SPDX-License-Identifier: MIT
// posweb's pusher (see pusher.h).

#include "tools/posweb/pusher.h"

#include "platform/clock.h"
#include "tools/posweb/shared_state.h"
#include "tools/posweb/web_view.h"
#include "tools/posweb/websocket_session.h"
#include "tools/receive_intake.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr std::uint64_t never = std::numeric_limits<std::uint64_t>::max();

}  // namespace

Pusher::Pusher(net::io_context& loop, ReceiveIntake& intake, AskedSenders& asked, Clients& clients,
               std::uint64_t interval_us)
    : intake_(intake), asked_(asked), clients_(clients), interval_us_(interval_us), timer_(loop)
{
}

void Pusher::datagrams_came(std::uint64_t now)
{
    datagrams_since_push_ = true;
    if (!clients_.sockets.empty()) schedule(std::max(now, last_push_us_ + interval_us_));
}

void Pusher::stop()
{
    stopped_ = true;
    timer_.cancel();
}

void Pusher::schedule(std::uint64_t due_us)
{
    if (stopped_ || (armed_ && due_us_ <= due_us)) return;
    armed_ = true;
    due_us_ = due_us;
    const std::uint64_t now = monotonic_microseconds();
    const std::uint64_t generation = ++generation_;
    timer_.expires_after(std::chrono::microseconds(due_us > now ? due_us - now : 0));
    timer_.async_wait([this, generation](error_code ec) {
        if (ec || generation != generation_) return;
        armed_ = false;
        push();
    });
}

// Sends each WebSocket client its view when it shows something new, or when
// its heartbeat is due; then sets the timer for the next look: one push
// interval on while datagrams come, else the next heartbeat or the time a
// sender goes stale by itself.
void Pusher::push()
{
    if (stopped_) return;
    // Noted before the intake catches up, so that the datagrams it takes ask
    // for the next push one interval on, not for another one now.
    const std::uint64_t tick = monotonic_microseconds();
    last_push_us_ = tick;
    const std::uint64_t now = intake_.catch_up();
    if (stopped_) return;
    const bool active = datagrams_since_push_;
    datagrams_since_push_ = false;

    // One view and one frame per sender followed, shared by its clients.
    struct Followed {
        std::optional<std::uint32_t> from;
        WebView view;
        std::shared_ptr<const ViewFrame> frame;
    };
    std::vector<Followed> followed;
    std::uint64_t next = never;
    const std::vector<WebSocketSession*> sockets = clients_.sockets;  // a drop takes one out
    for (WebSocketSession* s : sockets) {
        if (!s->check_alive(now)) continue;
        auto it = std::find_if(followed.begin(), followed.end(),
                               [&](const Followed& f) { return f.from == s->from(); });
        if (it == followed.end()) {
            followed.push_back(Followed{s->from(), view_for(intake_.receiver().feed(), asked_, s->from(), now), nullptr});
            it = followed.end() - 1;
        }
        // Times of sending are those of the ticks, which lie an interval apart.
        const bool changed = !s->sent_any() || !same_content(it->view, s->last_view());
        const bool heartbeat = tick + interval_us_ / 2 >= s->last_sent_us() + push_heartbeat_us;
        const bool too_soon = tick - s->last_sent_us() < interval_us_;
        if ((changed || heartbeat) && !too_soon) {
            if (!it->frame) it->frame = view_frame(it->view);
            s->push(it->frame, it->view, tick);
        } else if (changed) {
            next = std::min(next, s->last_sent_us() + interval_us_);
        }
        next = std::min(next, s->last_sent_us() + push_heartbeat_us);
    }
    if (clients_.sockets.empty()) return;
    if (active) next = std::min(next, tick + interval_us_);
    const std::uint64_t change = intake_.receiver().next_change_us(now);
    if (change != 0) next = std::min(next, change);
    schedule(std::max(next, now + 1000));
}

void Pusher::welcome(WebSocketSession& session)
{
    const std::uint64_t now = intake_.catch_up();
    const WebView view = view_for(intake_.receiver().feed(), asked_, session.from(), now);
    session.push(view_frame(view), view, now);
    schedule(now + interval_us_);
}
