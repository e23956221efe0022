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
        s.last_window_count = 0;
        s.window_count = 0;
        s.window_start_us = now_us;
        s.first_window = false;
    } else if (elapsed >= feed_rate_window_us) {
        s.rate = static_cast<std::uint32_t>((s.window_count * 1'000'000ull + elapsed / 2) / elapsed);
        s.last_window_count = s.window_count;
        s.window_count = 0;
        s.window_start_us = now_us;
        s.first_window = false;
    } else if (s.first_window) {
        s.rate = s.window_count;
    }
}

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

bool PositionFeed::kept(std::uint32_t address) const
{
    return kept_count_ > 0 && std::binary_search(kept_, kept_ + kept_count_, address);
}

void PositionFeed::keep(const std::uint32_t* addresses, int count)
{
    kept_count_ = std::clamp(count, 0, feed_max_senders);
    std::copy(addresses, addresses + kept_count_, kept_);
    std::sort(kept_, kept_ + kept_count_);
    kept_count_ = static_cast<int>(std::unique(kept_, kept_ + kept_count_) - kept_);
}

// A fresh entry for address, or none when every place is held. When the table
// is full, a newcomer takes the place of the newcomer heard least in its last
// and current windows, the one heard longest ago among equals; never that of
// the selected one, of a kept one or of a steady one: a flood of forged
// sources churns through the places of its own newcomers, while a sender that
// sends steadily keeps its place whatever they do. A kept sender may also take
// a steady one's place (a newcomer's first); a sender asked for, any but the
// selected one's.
PositionFeed::Sender* PositionFeed::add(std::uint32_t address, Claim claim)
{
    Sender* place = nullptr;
    bool place_steady = false;
    std::uint64_t place_heard = 0;
    for (int i = 0; i < feed_max_senders; ++i) {
        Sender& s = table_[i];
        if (!s.in_use) {
            place = &s;
            break;
        }
        if (i == selected_ || (claim != Claim::any && kept(s.address)) || (claim == Claim::newcomer && s.steady))
            continue;
        roll_window(s, latest_us_);
        const std::uint64_t heard = std::uint64_t{s.last_window_count} + s.window_count;
        const bool better = place == nullptr || (!s.steady && place_steady) ||
                            (s.steady == place_steady &&
                             (heard < place_heard || (heard == place_heard && s.last_us < place->last_us)));
        if (better) {
            place = &s;
            place_steady = s.steady;
            place_heard = heard;
        }
    }
    if (place == nullptr) return nullptr;
    *place = Sender{};
    place->in_use = true;
    place->address = address;
    place->order = next_order_++;
    return place;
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


SenderView PositionFeed::view_of(Sender& s, std::uint64_t now_us) const
{
    roll_window(s, now_us);
    SenderView v;
    v.address = s.address;
    v.rate = s.rate;
    v.datagrams = s.datagrams;
    v.has_status = s.has_status;
    v.status = s.status;
    v.status_us = s.status_us;
    if (!s.heard) {
        v.liveness = Liveness::waiting;
        v.age_us = since(now_us, start_us_);
        return v;
    }
    v.position = s.position;
    v.last_us = s.last_us;
    v.age_us = since(now_us, s.last_us);
    v.liveness = v.age_us >= feed_stale_after_us ? Liveness::stale : Liveness::live;
    if (v.liveness == Liveness::live) v.live_since_us = s.live_since_us;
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
    if (s == nullptr) s = add(address, Claim::any);  // a place always: only the selected one is spared
    selected_ = static_cast<int>(s - table_);
}

void PositionFeed::set_subnets(const Ipv4Subnet* subnets, int count)
{
    subnet_count_ = std::clamp(count, 0, udp_most_subnets);
    std::copy(subnets, subnets + subnet_count_, subnets_);
}

// The one at `index` is shown from now on. The one shown until now becomes
// the one shown before, with how long it was shown; one shown again takes up
// its time from before.
void PositionFeed::follow(int index, std::uint64_t now_us)
{
    const std::uint64_t earlier =
        have_previous_ && table_[index].address == previous_ ? previous_followed_us_ : 0;
    if (selected_ >= 0) {
        have_previous_ = true;
        previous_ = table_[selected_].address;
        previous_followed_us_ = since(now_us, followed_since_us_);
    }
    selected_ = index;
    followed_since_us_ = now_us - std::min(now_us, earlier);
}

// The default selection's rules (see select): the one shown before the last
// switch is live again and was shown for longer than the one shown now: it is
// shown again; else the one shown is stale: another live one takes its place,
// the one live for longest when there are several. `heard`: the sender whose
// datagram is being taken, the only one that can have come back to life (a
// view looks the one shown before up). Returns true on a switch.
bool PositionFeed::reselect(std::uint64_t now_us, Sender* heard)
{
    if (selection_fixed_ || selected_ < 0) return false;
    const Sender& shown = table_[selected_];
    if (have_previous_ && previous_ != shown.address && previous_followed_us_ > since(now_us, followed_since_us_)) {
        Sender* before = heard != nullptr ? (heard->address == previous_ ? heard : nullptr) : find(previous_);
        if (before != nullptr && before->heard && since(now_us, before->last_us) < feed_stale_after_us) {
            follow(static_cast<int>(before - table_), now_us);
            return true;
        }
    }
    if (!shown.heard || since(now_us, shown.last_us) < feed_stale_after_us) return false;
    int best = -1;
    for (int i = 0; i < feed_max_senders; ++i) {
        const Sender& s = table_[i];
        if (i == selected_ || !s.in_use || !s.heard || since(now_us, s.last_us) >= feed_stale_after_us) continue;
        if (best < 0 || s.live_since_us < table_[best].live_since_us ||
            (s.live_since_us == table_[best].live_since_us && s.order < table_[best].order))
            best = i;
    }
    if (best < 0) return false;
    follow(best, now_us);
    return true;
}

bool PositionFeed::take(const unsigned char* data, std::size_t length, std::uint32_t source,
                        std::uint64_t now_us)
{
    note_time(now_us);
    if (subnet_count_ > 0 && !ipv4_on_subnets(source, subnets_, subnet_count_)) {
        ++outside_subnet_;
        last_outside_ = source;
        return false;
    }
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
        s = add(source, kept(source) ? Claim::kept : Claim::newcomer);
        if (s == nullptr) {
            ++crowded_out_;  // every place is held by a sender that keeps it
            return false;
        }
    }
    bool changed = false;
    if (selected_ < 0) follow(static_cast<int>(s - table_), now_us);  // the first sender heard is shown

    roll_window(*s, now_us);
    if (!s->heard) {
        s->heard = true;
        s->window_start_us = now_us;
        changed = true;  // the selected one shows its first position, or the others count one more
    }
    if (s->datagrams == 0 || since(now_us, s->last_us) >= feed_stale_after_us) s->live_since_us = now_us;
    if (since(now_us, s->live_since_us) >= feed_steady_after_us) s->steady = true;
    std::memcpy(s->position.position, data, position_packet_size);
    s->last_us = now_us;
    ++s->window_count;
    ++s->datagrams;
    if (s != &table_[selected_]) changed |= reselect(now_us, s);
    return changed || s == &table_[selected_];
}

void PositionFeed::note_kernel_drops(std::uint64_t total) { kernel_drops_ = total; }

// The others beside the one shown: heard within feed_other_sender_memory_us,
// in the order first heard.
void PositionFeed::list_others(FeedView& v, const Sender* shown, std::uint64_t now_us)
{
    const Sender* order[feed_max_senders];
    int n = 0;
    for (Sender& s : table_) {
        if (&s == shown || !s.in_use || !s.heard) continue;
        roll_window(s, now_us);
        if (since(now_us, s.last_us) < feed_other_sender_memory_us) order[n++] = &s;
    }
    std::sort(order, order + n, [](const Sender* a, const Sender* b) { return a->order < b->order; });
    v.others = static_cast<std::uint32_t>(n);
    for (int i = 0; i < n; ++i)
        v.other_address[i] = order[i]->address;
}

// The time moves on to now_us; a view with the feed's counts.
FeedView PositionFeed::counts(std::uint64_t now_us)
{
    note_time(now_us);
    forget_quiet(now_us);
    reselect(now_us);
    FeedView v;
    v.selection_fixed = selection_fixed_;
    v.odd_sized = odd_sized_;
    v.kernel_drops = kernel_drops_;
    v.outside_subnet = outside_subnet_;
    v.last_outside = last_outside_;
    v.statuses_refused = statuses_refused_;
    v.statuses_unmatched = statuses_unmatched_;
    return v;
}

bool PositionFeed::take_status(const char* text, std::size_t length, std::uint32_t source, std::uint64_t now_us)
{
    note_time(now_us);
    Sender* s = find(source);
    if (s == nullptr || !s->heard) {
        ++statuses_unmatched_;
        return false;
    }
    SenderStatus status;
    if (length > status_datagram_most || !read_status(std::string_view(text, length), status).empty()) {
        ++statuses_refused_;
        return false;
    }
    s->has_status = true;
    s->status = status;
    s->status_us = now_us;
    return s - table_ == selected_;
}

FeedView PositionFeed::view(std::uint64_t now_us)
{
    FeedView v = counts(now_us);
    if (selected_ >= 0) {
        v.have_selected = true;
        v.selected = view_of(table_[selected_], now_us);
    } else {
        v.selected.age_us = since(now_us, start_us_);
    }
    list_others(v, selected_ >= 0 ? &table_[selected_] : nullptr, now_us);
    return v;
}

FeedView PositionFeed::view_of(std::uint32_t address, std::uint64_t now_us, const SenderView* before)
{
    FeedView v = counts(now_us);
    v.have_selected = true;
    v.selection_fixed = true;
    Sender* s = find(address);
    if (s != nullptr) {
        v.selected = view_of(*s, now_us);
    } else {
        v.selected.address = address;
        if (before != nullptr && before->address == address && before->liveness != Liveness::waiting) {
            v.selected.liveness = Liveness::stale;
            v.selected.position = before->position;
            v.selected.last_us = before->last_us;
            v.selected.age_us = since(now_us, before->last_us);
        }
    }
    list_others(v, s, now_us);
    return v;
}

int PositionFeed::senders(SenderView* out, int max, std::uint64_t now_us)
{
    note_time(now_us);
    forget_quiet(now_us);
    reselect(now_us);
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
