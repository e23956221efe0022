// SPDX-License-Identifier: MIT
// The parts of one pass of the readout loop, apart from the send, and the
// sender's own screen.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/console.h"
#include "sender/axis_tracker.h"

// Reads X and Y (and Z and W with four axes) and runs each through its dead band.
void read_axes(Readout& readout);

// Where the sender's screen shows its two texts.
inline constexpr int loop_time_column = 13;
inline constexpr int mode_column = 43;
inline constexpr int status_row = 22;

// Passes between two showings of the loop time.
inline constexpr unsigned passes_per_loop_time = 2000;
// A terminal gets the loop time at most this often (20 times a second): a
// fast pass would otherwise flood it with figures nobody can read.
inline constexpr std::uint64_t terminal_loop_time_interval_us = 50000;
// Without a terminal the loop time is one plain line, at most this often.
inline constexpr std::uint64_t plain_loop_time_interval_us = 10000000;

// What the sender's screen shows, kept so that it can be drawn again.
struct SenderScreen {
    std::uint64_t stamp = 0;          // clock time of the latest loop-time figure
    char loop_time[48] = "";          // its text at the cursor position, "" before the first
    bool figure_shown = false;        // on a terminal: a figure was written,
    std::uint64_t figure_us = 0;      // at this time
    bool plain_line_written = false;  // without a terminal: a plain line was written,
    std::uint64_t plain_line_us = 0;  // at this time
    const char* mode = nullptr;       // the Y-axis mode text, once it has been shown
};

// Acts on one key of the readout loop: x, y, z, w zero that axis; u inches <->
// millimetres; d Y radius <-> diameter, shown at column 43 of row 22 (a plain
// line without a terminal); q, Q and space end. Everything else, extended keys
// included, does nothing. Returns true when the key ends the program.
bool handle_key(Readout& readout, SenderScreen& screen, Console& console, int key);

// Shows the mean time of one pass since the last showing (screen.stamp), over
// passes_per_loop_time passes, and sets the stamp to now: "%2.3f ms/loop     "
// at column 13 of row 22 on a terminal, at most every
// terminal_loop_time_interval_us (a figure in between is kept for a redraw,
// not written); otherwise "%2.3f ms/loop" as a line of its own, at most every
// plain_loop_time_interval_us.
void show_loop_time(SenderScreen& screen, Console& console, Clock& clock);

// Draws the whole screen again (after the program was stopped and continued):
// a cleared screen with what it showed. Nothing without a terminal.
void redraw_screen(const SenderScreen& screen, Console& console);

// Where a line from the card (an encoder file that cannot be read) is shown.
inline constexpr int notice_row = status_row + 1;

// Shows one line from the card: at column 1 of notice_row on a terminal,
// otherwise as a line of its own.
void show_notice(Console& console, const char* text);
