// SPDX-License-Identifier: MIT
// The run state of the readout: the card, the four dead bands, the scales,
// the display modes and the positions, owned by the readout loop and changed
// by the trackers' operations (axis_tracker.h). Lives for the whole run.
#pragma once

#include <cstdint>

#include "common/position_packet.h"
#include "sender/compensation.h"
#include "sender/counter_card.h"
#include "sender/setup_file.h"

// The dead-band state of one axis.
struct AxisTracker {
    std::int32_t width = 0;    // dead-band width in counts
    std::int32_t upper = 0;    // upper edge of the window
    std::int32_t lower = 0;    // lower edge of the window
    std::int32_t tracked = 0;  // the count the position is computed from
    std::int32_t reading = 1;  // the count read in the latest pass
};

inline constexpr float unit_inch = 1.0f;
inline constexpr float unit_millimetre = 25.4f;

// Everything the trackers and the readout loop share for the run.
struct Readout {
    explicit Readout(CounterCard& card) : card(card) {}

    CounterCard& card;
    AxisTracker trackers[axis_count];
    std::int32_t counts_per_inch[3] = {default_counts_per_inch, default_counts_per_inch,
                                       default_counts_per_inch};  // X, Y, Z
    float w_counts_per_unit = default_w_counts_per_unit;
    float unit_factor = unit_inch;
    std::int16_t diameter_factor = 1;  // 1: Y shows the radius, 2: the diameter
    bool first_pass = true;
    bool four_axes = false;
    PositionPacket packet;  // the positions; written only by the trackers
    AxisCompensation comp[axis_count];  // comp.cfg's corrections; inactive without it
    std::int64_t zeroed_counts[axis_count] = {0, 0, 0, 0};  // tracked counts the zero keys took away
};
