// SPDX-License-Identifier: MIT
// The readout loop: its passes (read the axes, broadcast, look for a key),
// their pace with max_rate, and the sender's own screen.
#pragma once

#include <cstdint>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/deadline_wait.h"
#include "platform/netstack.h"
#include "platform/ports.h"
#include "sender/axis_tracker.h"
#include "sender/readout.h"

struct StatusBroadcast;  // status_broadcast.h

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

// ---- the loop ------------------------------------------------------------------

// With max_rate, a period of at least this long is slept away: a pass waits
// until its datagram is due, then reads the card and sends, so that the
// position sent is the newest and the core is free in between. A shorter
// period (above 10,000 datagrams a second) is kept by running flat out, as
// without max_rate: a wake-up costs tens of microseconds on a busy machine.
inline constexpr std::uint64_t sleep_least_interval_ns = 100'000;

// The pace of the passes with max_rate.
struct PassPace {
    std::uint64_t interval_ns = 0;  // the endpoint's period; 0: no max_rate, flat out
    std::uint64_t next_ns = 0;      // without four axes (nothing sent): the next pass's time
};

// The monotonic time (nanoseconds) the coming pass waits for: the time its
// datagram is due on the endpoint's schedule (with four axes; 0 before the
// first datagram), or the pass's own time on the same pace when nothing is
// sent (without four axes). 0 for no wait: no max_rate, or a period shorter
// than sleep_least_interval_ns. now_ns is the time of the pass.
std::uint64_t pass_deadline_ns(PassPace& pace, const UdpEndpoint& endpoint, bool sending, std::uint64_t now_ns);

// The readout loop until a quit key: in each pass, with max_rate, sleep until
// the pass's deadline (a key waiting, or arriving, ends the sleep at once),
// then read the axes, broadcast (with four axes), look for a key; every
// passes_per_loop_time passes the loop time (with max_rate it shows the
// period); the bus's notice, and the screen drawn anew after a stop, as often
// (in every pass when the passes sleep).
// With a status broadcast (status_broadcast.h), its step of the pass after
// the key.
void run_readout(Readout& readout, SenderScreen& screen, Console& console, Clock& clock, PortBus& bus,
                 UdpEndpoint& endpoint, DeadlineWait& wait, StatusBroadcast* status = nullptr);
