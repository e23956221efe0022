// SPDX-License-Identifier: MIT
// What posmqtt publishes and when: for every sender heard, its status when it
// changes, and its newest position when that differs from the one published
// last, at most `rate` times a second, so that a still machine costs nothing.
// After a (re)connection the newest state of every sender goes out again, never
// the positions the broker missed meanwhile.
//
// No clock and no broker inside: the caller passes the feed's senders and the
// time, and sends what comes out.
#pragma once

#include "receiver/position_feed.h"

#include <cstdint>
#include <string>
#include <vector>

// At most `per_second` events a second: each one at least 1/per_second seconds
// after the one before, so that any stretch of S seconds holds at most
// S * per_second + 1 of them.
class RateLimiter {
public:
    RateLimiter() : RateLimiter(10) {}
    explicit RateLimiter(unsigned per_second);

    std::uint64_t interval_us() const { return interval_us_; }
    // True when an event may happen at now_us.
    bool ready(std::uint64_t now_us) const { return !any_ || now_us - last_us_ >= interval_us_; }
    // The soonest time of the next event: 0 before the first.
    std::uint64_t ready_at_us() const { return any_ ? last_us_ + interval_us_ : 0; }
    void note_event(std::uint64_t now_us);

private:
    std::uint64_t interval_us_;
    bool any_ = false;
    std::uint64_t last_us_ = 0;
};

struct Outgoing {
    std::string topic;
    std::string payload;  // every message is retained
};

// A sender is published once it has been live this long: a burst of one
// datagram is not a machine.
inline constexpr std::uint64_t publish_after_live_us = 1'000'000;
// Most senders published at once by default (--max-senders).
inline constexpr int publish_default_most_senders = 16;

struct PublisherSettings {
    std::string prefix = "dro";
    unsigned rate = 10;      // position messages a second per sender, at most
    bool only_one = false;   // publish only the sender `only` (--from)
    std::uint32_t only = 0;  // IPv4, host byte order
    std::vector<std::uint32_t> only_these;  // publish only these (--senders); empty: any
    int max_senders = publish_default_most_senders;  // 1..capacity
    // Where the list of the senders published goes (retained; see
    // messages.h); empty: no list.
    std::string senders_topic;
};

// The unit and mode a position payload says, as one number: 0 unknown, else
// 1 + millimetres + 2 x diameter. A change of it publishes the position again.
constexpr int unit_and_mode(bool has_status, const SenderStatus& s)
{
    return has_status ? 1 + (s.millimetres ? 1 : 0) + (s.diameter ? 2 : 0) : 0;
}

class Publisher {
public:
    explicit Publisher(PublisherSettings settings);

    // Takes the feed's senders as of now_us (monotonic microseconds) and the
    // wall clock read at the same moment (microseconds since 1970 UTC), and
    // appends to `out` what is to be published now. A sender not published
    // yet is taken once it has been live for publish_after_live_us, while
    // fewer than max_senders are published; when that many are, one the feed
    // has forgotten gives up its place, and its retained topics are cleared
    // (an empty retained message each), so that the broker holds at most
    // max_senders senders' topics of this bridge.
    void update(const SenderView* senders, int count, std::uint64_t now_us, std::int64_t wall_now_us,
                std::vector<Outgoing>& out);

    // What the runs before left on the broker (the addresses of their list of
    // senders), before the first update(): those still wanted keep a place as
    // senders the feed has forgotten (they are told stale, and give up their
    // place, their topics cleared, before any sender still heard), while
    // fewer than max_senders are kept; the others' topics are cleared now.
    void adopt(const std::uint32_t* left, int count, std::vector<Outgoing>& out);

    // The senders published now (at most max, host byte order): the feed
    // keeps their places (PositionFeed::keep). Returns how many were written.
    int published(std::uint32_t* out, int max) const;

    // The broker has just accepted a connection and may hold nothing of ours:
    // the next update() sends every sender's status and newest position again.
    void resend_all();

    // The soonest time at which update() has a position to publish without a
    // new datagram (a change held back by the rate limit); 0 when none is held.
    std::uint64_t next_due_us() const;

    // Senders remembered: twice what the feed remembers, so that the ones it
    // forgets keep their state until a broker that lost it gets it again.
    static constexpr int capacity = 2 * feed_max_senders;

private:
    struct Entry {
        bool in_use = false;
        std::uint32_t address = 0;
        std::uint64_t seen_us = 0;             // last update that listed it
        Liveness status_sent = Liveness::waiting;  // waiting: none sent yet
        bool status_due = false;               // to be sent again as it is
        bool have_newest = false;
        PositionPacket newest{};
        std::int64_t newest_wall_us = 0;  // when the newest arrived
        bool newest_has_status = false;   // the sender's status as of then
        SenderStatus newest_status{};
        std::string meaning_sent;   // the sender_status payload last published; empty: none yet
        bool meaning_due = false;   // to be sent again as it is
        bool have_sent = false;
        PositionPacket sent{};
        int sent_unit_mode = 0;  // unit_and_mode() of the position sent
        bool position_due = false;  // to be sent again even when unchanged
        RateLimiter limiter;
    };

    Entry* find(std::uint32_t address);
    Entry& add(std::uint32_t address, std::uint64_t now_us);
    Entry* place_for(std::uint32_t address, std::uint64_t now_us, std::vector<Outgoing>& out);
    void clear(std::uint32_t address, std::vector<Outgoing>& out);
    bool wanted(std::uint32_t address) const;
    bool wanted(const SenderView& s) const;
    bool position_pending(const Entry& e) const;

    PublisherSettings settings_;
    Entry entries_[capacity];
    bool list_due_ = true;  // the list of senders is to go out (again)
};
