// SPDX-License-Identifier: MIT
// Dead-band tracking of the four axes and their conversion into positions.
#pragma once

#include <cstdint>

#include "sender/compensation.h"
#include "sender/readout.h"
#include "sender/setup_file.h"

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
