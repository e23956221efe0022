// SPDX-License-Identifier: MIT
// One device's SHDR stream: what its agents have been told, and the next line
// when its sender's view changed, at most one line every interval_us (the
// --rate cap), carrying only the items that changed. No socket and no clock
// inside: the caller gives the view and both clocks, so the rules can be
// tested with times of a test's choosing.
#pragma once

#include "receiver/position_feed.h"
#include "tools/posmtc/shdr.h"

#include <cstdint>
#include <string>

class DeviceLines {
public:
    // prefix: "" for one device, "mill3:" for several.
    DeviceLines(std::string prefix, std::uint64_t interval_us);

    // The line every agent gets now (empty: none), given the view of the
    // device's sender and its scale at monotonic now_us (wall_now_us the wall
    // clock read with it). A change that comes too soon after the last line
    // waits: due_us is then when to look again (0: nothing waits). The line's
    // time is the arrival of the newest datagram shown; when the sender went
    // stale, the moment it did; before it was heard, now.
    std::string update(const SenderView& view, const AxisScale& scale, std::uint64_t now_us,
                       std::int64_t wall_now_us, std::uint64_t& due_us);

    // Every item as the agents have been told it, with that time: the first
    // line of a new agent. Empty before the first update.
    std::string current_line() const;

    const ItemValues& sent() const { return sent_; }
    std::uint64_t lines() const { return lines_; }

private:
    std::string prefix_;
    std::uint64_t interval_us_;
    ItemValues sent_;
    std::int64_t sent_wall_us_ = 0;
    bool any_ = false;
    std::uint64_t next_allowed_us_ = 0;
    std::uint64_t lines_ = 0;
};
