// SPDX-License-Identifier: MIT
// What one browser is shown: the sender it follows (the feed's selected one,
// or the one its ?from= names), that sender's newest positions, age, rate and
// state, and the other senders heard; and the JSON object that carries it.
#pragma once

#include "receiver/position_feed.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct WebView {
    std::optional<std::uint32_t> source;  // host byte order; empty: no sender yet
    bool have_position = false;           // false while waiting: positions are null
    PositionPacket position{};
    std::uint64_t age_ms = 0;
    std::uint64_t last_us = 0;  // when its newest datagram came (not in the JSON)
    std::uint32_t rate = 0;
    Liveness state = Liveness::waiting;
    std::uint32_t others = 0;
    std::uint32_t other_address[feed_max_senders] = {};
    std::uint64_t outside_subnet = 0;  // datagrams from outside the subnet, ignored
    bool has_status = false;  // the sender's status datagram came: what its numbers mean
    SenderStatus status{};
    char link_problem[64] = "";        // what is wrong with the receiving interface; empty: nothing
};

// True when the two show the same: everything but the age, which moves on by
// itself, and the status's sequence number, which moves on every second. Positions compare by their bytes (a NaN equals the same NaN).
bool same_content(const WebView& a, const WebView& b);

// The view of the feed's selected sender.
WebView web_view(const FeedView& feed);

// The senders browsers asked for with ?from=, each as last seen. The feed
// forgets a sender it does not show feed_other_sender_memory_us after its last
// datagram; a browser asking for it later is shown it stale, with its real
// age and its last positions, as long as it is remembered here. At most
// asked_senders_most, the one asked for least recently giving way.
inline constexpr std::size_t asked_senders_most = 16;

class AskedSenders {
public:
    // The sender as last seen, or null when never seen (or forgotten here).
    const SenderView* seen(std::uint32_t address) const;
    // Asked for at now: remembered from now on.
    void asked(std::uint32_t address, std::uint64_t now);
    // The feed's view of it, as it is now.
    void saw(const SenderView& sender);
    // After datagrams came: each one asked for as the feed has it now.
    void note(PositionFeed& feed, std::uint64_t now);

private:
    struct Entry {
        std::uint32_t address;
        std::uint64_t asked_us;
        SenderView seen;  // signal waiting: not seen yet
    };
    std::vector<Entry> entries_;
};

// What a browser is shown: the feed's selected sender, or the one `from` names.
WebView view_for(PositionFeed& feed, AskedSenders& asked, const std::optional<std::uint32_t>& from,
                 std::uint64_t now);

// Appends the JSON object of the view, in one line without blanks:
// {"source":"10.0.0.5","x":1.2345,"y":-0.5,"z":0,"w":1.5,"age_ms":12,
//  "rate":150000,"state":"live","others":["10.0.0.9"],"outside_subnet":0,
//  "status":{"v":1,"run":"9f86d081884c7d65",...}}
// With the receiving interface not usable, "interface":"interface eth0 is
// gone" comes last (the reason beside NO SIGNAL); without a problem the key is
// left out. source is null before a sender is known; x, y, z, w are the floats as
// received in their shortest round-trip form, null while waiting and for NaN
// or infinity; status is the sender's latest status datagram as it sent it
// (posreadout-status(5)), null without one (its units unknown).
void append_view_json(std::string& out, const WebView& view);

// "10.0.0.5" for an address in host byte order.
void append_address(std::string& out, std::uint32_t address);
