// SPDX-License-Identifier: MIT
// The senders heard and the one selected, kept in a fixed table: no allocation
// per datagram, and a table that a flood of forged sources cannot grow.

#include "receiver/position_feed.h"

#include <algorithm>
#include <cstring>

namespace {

// A sender's rate in its first window is what came over at least this long.
constexpr std::uint64_t feed_shortest_rate_estimate_us = 10'000;

// Time from `then` to `now`; 0 when the caller's clock gave an earlier time.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

PositionFeed::PositionFeed(std::uint64_t start_us) : start_us_(start_us), latest_us_(start_us) {}

PositionFeed::Sender* PositionFeed::find(std::uint32_t address)
{
    if (selected_ >= 0 && table_[selected_].address == address)
        return &table_[selected_];  // nearly every datagram
    for (Sender& s : table_)
        if (s.in_use && s.address == address) return &s;
    return nullptr;
}

// A fresh entry for address; when the table is full, the sender heard longest
// ago gives up its place (never the selected one).
PositionFeed::Sender& PositionFeed::add(std::uint32_t address)
{
    Sender* place = nullptr;
    for (int i = 0; i < feed_max_senders; ++i) {
        Sender& s = table_[i];
        if (!s.in_use) {
            place = &s;
            break;
        }
        if (i != selected_ && (place == nullptr || s.last_us < place->last_us)) place = &s;
    }
    *place = Sender{};
    place->in_use = true;
    place->address = address;
    place->order = next_order_++;
    return *place;
}

// The others not heard for feed_other_sender_memory_us are forgotten.
void PositionFeed::forget_quiet(std::uint64_t now_us)
{
    for (int i = 0; i < feed_max_senders; ++i) {
        Sender& s = table_[i];
        if (s.in_use && i != selected_ && since(now_us, s.last_us) >= feed_other_sender_memory_us)
            s.in_use = false;
    }
}

void PositionFeed::note_time(std::uint64_t now_us) { latest_us_ = std::max(latest_us_, now_us); }

namespace {

// Datagrams per second, rounded to the nearest: the count of the last whole
// window over its length; in a sender's first window, the count so far, which
// is what that window has brought. A window is closed by the first datagram or
// view after its end, so all it counted came in its first second: when two
// windows' time has passed, a whole second brought nothing.
template <typename S>
void roll_window(S& s, std::uint64_t now_us)
{
    if (!s.heard) return;
    const std::uint64_t elapsed = since(now_us, s.window_start_us);
    if (elapsed >= 2 * feed_rate_window_us) {
        s.rate = 0;
        s.window_count = 0;
        s.window_start_us = now_us;
        s.first_window = false;
    } else if (elapsed >= feed_rate_window_us) {
        s.rate = static_cast<std::uint32_t>((s.window_count * 1'000'000ull + elapsed / 2) / elapsed);
        s.window_count = 0;
        s.window_start_us = now_us;
        s.first_window = false;
    } else if (s.first_window) {
        s.rate = s.window_count;
    }
}

}  // namespace

SenderView PositionFeed::view_of(Sender& s, std::uint64_t now_us) const
{
    roll_window(s, now_us);
    SenderView v;
    v.address = s.address;
    v.rate = s.rate;
    v.datagrams = s.datagrams;
    if (!s.heard) {
        v.signal = Signal::waiting;
        v.age_us = since(now_us, start_us_);
        return v;
    }
    v.position = s.position;
    v.last_us = s.last_us;
    v.age_us = since(now_us, s.last_us);
    v.signal = v.age_us >= feed_stale_after_us ? Signal::stale : Signal::live;
    return v;
}

void PositionFeed::select(std::uint32_t address)
{
    selection_fixed_ = true;
    if (selected_ >= 0) {
        Sender& old = table_[selected_];
        if (old.address == address) return;
        if (!old.heard) old.in_use = false;  // asked for before and never heard: nothing to remember
    }
    selected_ = -1;
    Sender* s = find(address);
    if (s == nullptr) s = &add(address);
    selected_ = static_cast<int>(s - table_);
}

bool PositionFeed::take(const unsigned char* data, std::size_t length, std::uint32_t source,
                        std::uint64_t now_us)
{
    note_time(now_us);
    if (length != position_packet_size) {
        ++odd_sized_;
        return true;
    }
    Sender* s = find(source);
    if (s != nullptr && s - table_ != selected_ && since(now_us, s->last_us) >= feed_other_sender_memory_us) {
        s->in_use = false;  // forgotten by now: heard anew
        s = nullptr;
    }
    if (s == nullptr) {
        forget_quiet(now_us);
        s = &add(source);
    }
    bool changed = false;
    if (selected_ < 0) selected_ = static_cast<int>(s - table_);  // the first sender heard is shown
    const bool is_selected = s == &table_[selected_];

    roll_window(*s, now_us);
    if (!s->heard) {
        s->heard = true;
        s->window_start_us = now_us;
        changed = true;  // the selected one shows its first position, or the others count one more
    }
    std::memcpy(s->position.position, data, position_packet_size);
    s->last_us = now_us;
    ++s->window_count;
    ++s->datagrams;
    return changed || is_selected;
}

void PositionFeed::note_kernel_drops(std::uint64_t total) { kernel_drops_ = total; }

FeedView PositionFeed::view(std::uint64_t now_us)
{
    note_time(now_us);
    forget_quiet(now_us);
    FeedView v;
    v.selection_fixed = selection_fixed_;
    v.odd_sized = odd_sized_;
    v.kernel_drops = kernel_drops_;
    if (selected_ >= 0) {
        v.have_selected = true;
        v.selected = view_of(table_[selected_], now_us);
    } else {
        v.selected.age_us = since(now_us, start_us_);
    }

    // The others in the order first heard.
    const Sender* order[feed_max_senders];
    int n = 0;
    for (int i = 0; i < feed_max_senders; ++i) {
        Sender& s = table_[i];
        if (i == selected_ || !s.in_use || !s.heard) continue;
        roll_window(s, now_us);
        if (since(now_us, s.last_us) < feed_other_sender_memory_us) order[n++] = &s;
    }
    std::sort(order, order + n, [](const Sender* a, const Sender* b) { return a->order < b->order; });
    v.others = static_cast<std::uint32_t>(n);
    for (int i = 0; i < n; ++i)
        v.other_address[i] = order[i]->address;
    return v;
}

int PositionFeed::senders(SenderView* out, int max, std::uint64_t now_us)
{
    note_time(now_us);
    forget_quiet(now_us);
    Sender* order[feed_max_senders];
    int n = 0;
    for (Sender& s : table_)
        if (s.in_use) order[n++] = &s;
    std::sort(order, order + n, [](const Sender* a, const Sender* b) { return a->order < b->order; });
    const int written = std::min(n, std::max(max, 0));
    for (int i = 0; i < written; ++i)
        out[i] = view_of(*order[i], now_us);
    return written;
}

std::uint64_t PositionFeed::next_change_us(std::uint64_t now_us) const
{
    std::uint64_t soonest = 0;
    const auto consider = [&](std::uint64_t t) {
        if (t > now_us && (soonest == 0 || t < soonest)) soonest = t;
    };
    for (int i = 0; i < feed_max_senders; ++i) {
        const Sender& s = table_[i];
        if (!s.in_use || !s.heard) continue;
        consider(s.last_us + feed_stale_after_us);
        if (i != selected_) consider(s.last_us + feed_other_sender_memory_us);
    }
    return soonest;
}

bool PositionFeed::may_hold(std::uint64_t wait_us, std::uint64_t area_bytes) const
{
    // Datagrams a second from every sender heard: the rate of the last whole
    // window; in the first, what came so far over the time so far.
    unsigned __int128 rate = 0;
    for (const Sender& s : table_) {
        if (!s.in_use || !s.heard) continue;
        if (s.first_window) {
            const std::uint64_t elapsed = std::max(since(latest_us_, s.window_start_us),
                                                   feed_shortest_rate_estimate_us);
            rate += s.window_count * 1'000'000ull / elapsed;
        } else {
            rate += s.rate;
        }
    }
    const unsigned __int128 needed = rate * wait_us * feed_datagram_cost_bytes;
    return needed < static_cast<unsigned __int128>(area_bytes) * 1'000'000u / 2;
}
