// SPDX-License-Identifier: MIT
// When posmqtt publishes what (see publisher.h).

#include "tools/posmqtt/publisher.h"

#include "tools/posmqtt/messages.h"

#include <algorithm>
#include <cstring>
#include <utility>

RateLimiter::RateLimiter(unsigned per_second)
    : interval_us_((1'000'000u + (per_second ? per_second : 1) - 1) / (per_second ? per_second : 1))
{
}

void RateLimiter::note_event(std::uint64_t now_us)
{
    any_ = true;
    last_us_ = now_us;
}

Publisher::Publisher(PublisherSettings settings) : settings_(std::move(settings))
{
    for (Entry& e : entries_)
        e.limiter = RateLimiter(settings_.rate);
}

Publisher::Entry* Publisher::find(std::uint32_t address)
{
    for (Entry& e : entries_)
        if (e.in_use && e.address == address) return &e;
    return nullptr;
}

// A fresh entry; when all are taken, the one listed longest ago gives up its
// place (the feed lists at most half as many senders as there are entries, so
// that one is always a sender the feed has forgotten).
Publisher::Entry& Publisher::add(std::uint32_t address, std::uint64_t now_us)
{
    Entry* place = nullptr;
    for (Entry& e : entries_) {
        if (!e.in_use) {
            place = &e;
            break;
        }
        if (place == nullptr || e.seen_us < place->seen_us) place = &e;
    }
    *place = Entry{};
    place->in_use = true;
    place->address = address;
    place->seen_us = now_us;
    place->limiter = RateLimiter(settings_.rate);
    return *place;
}

bool Publisher::position_pending(const Entry& e) const
{
    return e.have_newest && (e.position_due || !e.have_sent ||
                             std::memcmp(e.newest.position, e.sent.position, position_packet_size) != 0 ||
                             unit_and_mode(e.newest_has_status, e.newest_status) != e.sent_unit_mode);
}

// A place for a sender to be published: a free one while fewer than
// max_senders are; else that of the one the feed forgot longest ago, whose
// retained topics are cleared; none when every one published is still heard.
Publisher::Entry* Publisher::place_for(std::uint32_t address, std::uint64_t now_us, std::vector<Outgoing>& out)
{
    int used = 0;
    Entry* forgotten = nullptr;
    for (Entry& e : entries_) {
        if (!e.in_use) continue;
        ++used;
        if (e.seen_us != now_us && (forgotten == nullptr || e.seen_us < forgotten->seen_us)) forgotten = &e;
    }
    const int most = std::clamp(settings_.max_senders, 1, capacity);
    list_due_ = true;
    if (used < most) return &add(address, now_us);
    if (forgotten == nullptr) return nullptr;
    clear(forgotten->address, out);
    forgotten->in_use = false;
    return &add(address, now_us);
}

// An empty retained message on each of the sender's topics.
void Publisher::clear(std::uint32_t address, std::vector<Outgoing>& out)
{
    out.push_back({position_topic(settings_.prefix, address), std::string()});
    out.push_back({sender_status_topic(settings_.prefix, address), std::string()});
    out.push_back({sender_meaning_topic(settings_.prefix, address), std::string()});
}

bool Publisher::wanted(std::uint32_t address) const
{
    if (settings_.only_one && address != settings_.only) return false;
    const auto& these = settings_.only_these;
    return these.empty() || std::find(these.begin(), these.end(), address) != these.end();
}

bool Publisher::wanted(const SenderView& s) const { return s.liveness != Liveness::waiting && wanted(s.address); }

void Publisher::adopt(const std::uint32_t* left, int count, std::vector<Outgoing>& out)
{
    const int most = std::clamp(settings_.max_senders, 1, capacity);
    int used = 0;
    for (const Entry& e : entries_)
        used += e.in_use;
    for (int i = 0; i < count; ++i) {
        if (find(left[i]) != nullptr) continue;  // named twice
        if (!wanted(left[i]) || used >= most) {
            clear(left[i], out);
            continue;
        }
        Entry& e = add(left[i], 0);  // never listed: the first to give up its place
        e.status_sent = Liveness::stale;
        e.status_due = true;  // a run that ended without a word may have left it "live"
        ++used;
    }
    list_due_ = true;
}

void Publisher::update(const SenderView* senders, int count, std::uint64_t now_us, std::int64_t wall_now_us,
                       std::vector<Outgoing>& out)
{
    // Every sender listed is marked heard first: one listed after a newcomer
    // is not taken for forgotten when the newcomer needs a place.
    for (int i = 0; i < count; ++i)
        if (wanted(senders[i]))
            if (Entry* e = find(senders[i].address); e != nullptr) e->seen_us = now_us;
    // The senders taken in, and the list that names them before any of their
    // topics.
    for (int i = 0; i < count; ++i) {
        const SenderView& s = senders[i];
        if (wanted(s) && s.liveness == Liveness::live && now_us - s.live_since_us >= publish_after_live_us &&
            find(s.address) == nullptr)
            place_for(s.address, now_us, out);
    }
    if (list_due_ && !settings_.senders_topic.empty()) {
        std::uint32_t listed[capacity];
        const int n = published(listed, capacity);
        std::sort(listed, listed + n);
        out.push_back({settings_.senders_topic, senders_payload(listed, n)});
    }
    list_due_ = false;

    for (int i = 0; i < count; ++i) {
        const SenderView& s = senders[i];
        if (!wanted(s)) continue;
        Entry* e = find(s.address);
        if (e == nullptr) continue;
        e->seen_us = now_us;
        e->have_newest = true;
        e->newest = s.position;
        e->newest_wall_us = wall_now_us - static_cast<std::int64_t>(now_us - s.last_us);
        e->newest_has_status = s.has_status;
        e->newest_status = s.status;
        // The sender's status when its meaning changed (not its sequence alone).
        SenderStatus meaning = s.status;
        meaning.sequence = 0;
        const std::string payload = sender_meaning_payload(s.has_status ? &meaning : nullptr);
        if (payload != e->meaning_sent || e->meaning_due) {
            out.push_back({sender_meaning_topic(settings_.prefix, s.address),
                           sender_meaning_payload(s.has_status ? &s.status : nullptr)});
            e->meaning_sent = payload;
            e->meaning_due = false;
        }
        if (s.liveness != e->status_sent || e->status_due) {
            out.push_back({sender_status_topic(settings_.prefix, s.address),
                           std::string(sender_status_payload(s.liveness))});
            e->status_sent = s.liveness;
            e->status_due = false;
        }
    }

    for (Entry& e : entries_) {
        if (!e.in_use) continue;
        // Not listed: the feed has forgotten a sender quiet for long; it is stale.
        if (e.seen_us != now_us && e.status_sent != Liveness::waiting &&
            (e.status_sent != Liveness::stale || e.status_due)) {
            out.push_back({sender_status_topic(settings_.prefix, e.address),
                           std::string(sender_status_payload(Liveness::stale))});
            e.status_sent = Liveness::stale;
            e.status_due = false;
        }
    }

    // The statuses first, then the positions.
    for (Entry& e : entries_) {
        if (e.in_use && position_pending(e) && e.limiter.ready(now_us)) {
            out.push_back({position_topic(settings_.prefix, e.address),
                           position_payload(e.newest, e.newest_wall_us,
                                            e.newest_has_status ? &e.newest_status : nullptr)});
            e.sent = e.newest;
            e.sent_unit_mode = unit_and_mode(e.newest_has_status, e.newest_status);
            e.have_sent = true;
            e.position_due = false;
            e.limiter.note_event(now_us);
        }
    }
}

int Publisher::published(std::uint32_t* out, int max) const
{
    int n = 0;
    for (const Entry& e : entries_)
        if (e.in_use && n < max) out[n++] = e.address;
    return n;
}

void Publisher::resend_all()
{
    list_due_ = true;
    for (Entry& e : entries_) {
        if (!e.in_use) continue;
        e.status_due = e.status_sent != Liveness::waiting;
        e.meaning_due = !e.meaning_sent.empty();
        e.status_due = e.status_sent != Liveness::waiting;
        e.position_due = e.have_sent;
    }
}

std::uint64_t Publisher::next_due_us() const
{
    std::uint64_t soonest = 0;
    for (const Entry& e : entries_) {
        if (!e.in_use || !position_pending(e)) continue;
        const std::uint64_t at = e.limiter.ready_at_us();
        if (soonest == 0 || at < soonest) soonest = at;
    }
    return soonest;
}
