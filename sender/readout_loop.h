// The parts of one pass of the readout loop, apart from the send.
#pragma once

#include "platform/console.h"
#include "sender/axis_tracker.h"

// Reads X and Y (and Z and W with four axes) and runs each through its dead band.
void read_axes(Readout& readout);

// Acts on one key of the readout loop. Returns true when the key ends the program.
bool handle_key(Readout& readout, Console& console, int key);

// Passes between two showings of the loop time.
inline constexpr unsigned passes_per_loop_time = 2000;

// Shows the mean time of one pass since `stamp` (microseconds of the monotonic
// clock), over passes_per_loop_time passes, and sets `stamp` to now.
void show_loop_time(Console& console, std::uint64_t& stamp);
