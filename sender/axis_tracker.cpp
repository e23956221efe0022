// SPDX-License-Identifier: MIT
#include "sender/axis_tracker.h"

namespace {

// The counter channel of each axis: X 1, Y 2, Z 3, W 4.
int channel_of(Axis axis) { return static_cast<int>(axis) + 1; }

}  // namespace

void setup_trackers(Readout& readout, const SetupResult& setup)
{
    // W is left out here because its scale is in counts per unit of its own, not per inch.
    for (int i = 0; i < 3; ++i)
        readout.counts_per_inch[i] = setup.values.counts_per_inch[i];
    readout.w_counts_per_unit = setup.values.w_counts_per_unit;
    for (int a = 0; a < axis_count; ++a) {
        AxisTracker& t = readout.trackers[a];
        t.width = setup.windows[a].width;
        t.upper = setup.windows[a].upper;
        t.lower = setup.windows[a].lower;
        t.tracked = 0;
        t.reading = 1;
    }
}

// setup_compensation has to run on setup first: it widens the windows by the reversal, and this
// copies them as they then stand.
void setup_trackers(Readout& readout, const SetupResult& setup, const CompSetup& comp)
{
    setup_trackers(readout, setup);
    for (int a = 0; a < axis_count; ++a)
        readout.comp[a] = comp.axes[a];
}

// The window slides only when a reading leaves it, and the tracked count is then its upper edge.
// With width 4 and window 0 to 4, a reading of 7 gives window 3 to 7 and tracked 7; 5 then changes
// nothing; 1 gives window 1 to 5 and tracked 5.
bool track(Readout& readout, Axis axis, std::int32_t reading)
{
    if (AxisCompensation& c = readout.comp[axis]; c.active) reading = compensated_reading(c, reading);
    AxisTracker& t = readout.trackers[axis];
    const std::int32_t previous = t.tracked;
    if (reading > t.upper) {
        t.upper = reading;
        t.lower = reading - t.width;
        t.tracked = t.upper;
    }
    if (reading < t.lower) {
        t.lower = reading;
        t.upper = reading + t.width;
        t.tracked = t.upper;
    }
    t.reading = reading;
    const bool changed = t.tracked != previous;
    // In the first pass the position is worked out even if the count has not moved, so the packet
    // does not wait for a first move.
    if (changed || readout.first_pass) update_position(readout, axis);
    return changed;
}

void update_position(Readout& readout, Axis axis)
{
    const double t = readout.trackers[axis].tracked;
    const double unit = readout.unit_factor;
    double position = 0.0;
    switch (axis) {
    case axis_x:
    case axis_z:
        position = unit * t / readout.counts_per_inch[axis];
        break;
    case axis_y:
        position = readout.diameter_factor * t * unit / readout.counts_per_inch[axis_y];
        break;
    case axis_w:
        // Neither the unit factor nor the diameter factor applies to W.
        position = t / static_cast<double>(readout.w_counts_per_unit);
        break;
    }
    readout.packet.position[axis] = static_cast<float>(position);
}

// With window 100 to 104, tracked 104 and reading 102, an uncompensated counter is loaded with -2
// and the window becomes -4 to 0, so the same place reads as no movement. The tracked count is
// cleared after the steps that still need its old value.
void zero_axis(Readout& readout, Axis axis)
{
    AxisTracker& t = readout.trackers[axis];
    AxisCompensation& c = readout.comp[axis];
    // The counter holds the raw reading; a compensated axis remembers it.
    readout.card.load_channel(channel_of(axis), (c.active ? c.last_raw : t.reading) - t.tracked);
    if (c.active) compensation_zeroed(c, t.tracked);
    readout.zeroed_counts[axis] += t.tracked;
    t.upper -= t.tracked;
    t.lower -= t.tracked;
    t.tracked = 0;
    update_position(readout, axis);
}

void toggle_units(Readout& readout)
{
    readout.unit_factor = readout.unit_factor == unit_inch ? unit_millimetre : unit_inch;
    update_position(readout, axis_x);
    update_position(readout, axis_y);
    if (readout.four_axes) update_position(readout, axis_z);
}

int toggle_diameter(Readout& readout)
{
    readout.diameter_factor = readout.diameter_factor == 1 ? 2 : 1;
    update_position(readout, axis_y);
    return readout.diameter_factor;
}
