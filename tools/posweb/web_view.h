// SPDX-License-Identifier: MIT
// What one browser is shown: the sender it follows (the feed's selected one,
// or the one its ?from= names), that sender's newest positions, age, rate and
// state, and the other senders heard; and the JSON object that carries it.
#pragma once

#include "receiver/position_feed.h"

#include <cstdint>
#include <optional>
#include <string>

struct WebView {
    std::optional<std::uint32_t> source;  // host byte order; empty: no sender yet
    bool have_position = false;           // false while waiting: positions are null
    PositionPacket position{};
    std::uint64_t age_ms = 0;
    std::uint64_t last_us = 0;  // when its newest datagram came (not in the JSON)
    std::uint32_t rate = 0;
    Signal state = Signal::waiting;
    std::uint32_t others = 0;
    std::uint32_t other_address[feed_max_senders] = {};
};

// True when the two show the same: everything but the age, which moves on by
// itself. Positions compare by their bytes (a NaN equals the same NaN).
bool same_content(const WebView& a, const WebView& b);

// The view of the feed's selected sender.
WebView web_view(const FeedView& feed);

// The view of the sender `from` among the senders the feed remembers (as
// PositionFeed::senders() lists them, at now_us): its own state, or waiting
// when it was never heard; the others are every other sender heard within
// feed_other_sender_memory_us. The feed forgets a sender it does not show a
// while after its last datagram: given the view shown before (`before`, may be
// null), a sender shown then and forgotten since stays stale with its last
// positions instead of going back to waiting.
WebView web_view_of(std::uint32_t from, const SenderView* senders, int count, std::uint64_t now_us,
                    const WebView* before = nullptr);

// Appends the JSON object of the view, in one line without blanks:
// {"source":"10.0.0.5","x":1.2345,"y":-0.5,"z":0,"w":1.5,"age_ms":12,
//  "rate":150000,"state":"live","others":["10.0.0.9"]}
// source is null before a sender is known; x, y, z, w are the floats as
// received in their shortest round-trip form, null while waiting and for NaN
// or infinity.
void append_view_json(std::string& out, const WebView& view);

// "10.0.0.5" for an address in host byte order.
void append_address(std::string& out, std::uint32_t address);
