// SPDX-License-Identifier: MIT
// One device's SHDR stream (see device_lines.h).
#include "tools/posmtc/device_lines.h"

#include <utility>

// Decides when a device's agents get a line and what it holds. update() compares the view's values
// with sent_, the values last given out, and replaces them only when it returns a line.
// current_line() repeats that record in full for a new agent.
DeviceLines::DeviceLines(std::string prefix, std::uint64_t interval_us)
    : prefix_(std::move(prefix)), interval_us_(interval_us)
{
}

std::string DeviceLines::update(const SenderView& view, const AxisScale& scale, std::uint64_t now_us,
                                std::int64_t wall_now_us, std::uint64_t& due_us)
{
    due_us = 0;
    const bool live = view.liveness == Liveness::live;
    const ItemValues now = item_values(live, view.position, scale);
    std::int64_t wall = wall_now_us;
    if (view.liveness == Liveness::live)
        wall = wall_time_of(view.last_us, now_us, wall_now_us);
    else if (view.liveness == Liveness::stale)
        wall = wall_time_of(view.last_us + feed_stale_after_us, now_us, wall_now_us);

    const std::string line = shdr_line(wall, prefix_, now, any_ ? &sent_ : nullptr);
    if (line.empty()) return line;
    // A change held back is not stored: the next call compares afresh, so one that has reverted by
    // then sends nothing. After a line at 1000000 with an interval of 100000, a change at 1040000
    // waits until 1100000.
    if (any_ && now_us < next_allowed_us_) {
        due_us = next_allowed_us_;
        return {};
    }
    sent_ = now;
    sent_wall_us_ = wall;
    any_ = true;
    next_allowed_us_ = now_us + interval_us_;
    ++lines_;
    return line;
}

std::string DeviceLines::current_line() const
{
    if (!any_) return {};
    return shdr_line(sent_wall_us_, prefix_, sent_, nullptr);
}
