// SPDX-License-Identifier: MIT
// Dead-band tracking of the four axes and their conversion into positions.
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
    PositionPacket packet;  // the positions; written only here
    AxisCompensation comp[axis_count];  // comp.cfg's corrections; inactive without it
    std::int64_t zeroed_counts[axis_count] = {0, 0, 0, 0};  // tracked counts the zero keys took away
};

// Takes the scales and starting windows of the setup file.
void setup_trackers(Readout& readout, const SetupResult& setup);
// The same, and the compensation of comp.cfg (setup's windows as widened by it).
void setup_trackers(Readout& readout, const SetupResult& setup, const CompSetup& comp);

// One dead-band step with a new reading (corrected first when the axis is
// compensated); recomputes the position when the tracked count changed or in
// the first pass. Returns whether it changed.
bool track(Readout& readout, Axis axis, std::int32_t reading);

// Recomputes the axis's position from its tracked count.
void update_position(Readout& readout, Axis axis);

// The zero command: the counter is loaded with reading - tracked and the window
// moves with it, so the axis keeps its dead-band state and shows 0; the counts
// taken away add to zeroed_counts (the status datagram tells them). A
// compensated axis keeps its machine position: the table stays where it was.
void zero_axis(Readout& readout, Axis axis);

// Inches <-> millimetres; X, Y (and Z with four axes) are recomputed, W is not.
void toggle_units(Readout& readout);

// Radius <-> diameter for Y. Returns the new diameter factor (1 or 2).
int toggle_diameter(Readout& readout);
