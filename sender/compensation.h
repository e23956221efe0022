// SPDX-License-Identifier: MIT
// comp.cfg: error compensation of the axes, linear, segmented and reversal,
// applied to every reading before its dead band, so that every receiver and
// the log get the corrected position.
//
// An axis's machine position is its reading plus the counts zeroed away since
// the start (the counter card has no reference mark, so the machine's origin
// is where the axis stood at start). The correction is a function of the
// machine position: zeroing moves the display's zero, never the table.
//   corrected reading = reading + round(k x m - (table error(m) - table error(0)))
// with m the machine position in counts, k the linear correction (ppm x 1e-6)
// and the table's errors (shown - true) linear between its points, the end
// values held beyond the ends. The reversal (play taken up when the motion
// reverses) widens the dead band by its counts: after a reversal the position
// stands still through the dead band and the play, then follows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/position_packet.h"

struct SetupResult;

inline constexpr const char* comp_file_name = "comp.cfg";
inline constexpr std::size_t comp_table_limit = 1000;  // points of one axis's table
inline constexpr double comp_ppm_limit = 100000;       // |ppm| above this is no scale error

// What comp.cfg says for one axis, in the axis's own unit.
struct CompSettings {
    bool bad = false;  // a bad line: the axis runs uncompensated
    bool any = false;  // some key of the axis was given
    bool has_ppm = false;
    double ppm = 0;  // correction: the reading is multiplied by 1 + ppm x 1e-6
    bool has_standard = false, has_reading = false;
    double standard = 0, reading = 0;
    bool has_table = false;                 // x.table or x.table_file
    std::vector<double> positions, errors;  // errors are shown - true, positions rising
    bool has_reversal = false;
    double reversal = 0;
    // The lines that gave them, for a message about them.
    int ppm_line = 0;  // x.linear_ppm, or x.standard
    int table_line = 0;
    int reversal_line = 0;
};

struct CompFile {
    bool found = false;  // the file was there and read
    std::string path;    // as read
    CompSettings axes[axis_count];
    int errors = 0;
    std::vector<std::string> messages;  // one line each, without line feed
};

// Reads comp.cfg from where the setting says: COMP_CFG when set (a file that
// cannot be read is then an error), else comp.cfg in the current folder, where
// kel.cfg is read (missing: no error, nothing compensated).
CompFile read_comp_file();

// Reads the file. A default path that is not there is no error and gives
// found = false; a path named by COMP_CFG (named = true) that cannot be read is
// one message and one error. Each bad line is one message and one error, and
// its axis (when the key names one) runs uncompensated.
CompFile read_comp_file(const std::string& path, bool named);
// The same from text at hand; folder is where a table_file is looked for.
CompFile read_comp_text(const std::string& text, const std::string& folder);

// The compensation of one axis as the pass uses it, in counts.
struct AxisCompensation {
    bool active = false;
    double linear = 0;                 // k: correction counts per count of machine travel
    std::vector<double> positions;     // machine counts, rising
    std::vector<double> errors;        // counts, less the error at machine position 0
    std::int32_t reversal_counts = 0;  // added to the dead band's width
    // State of the run.
    std::int64_t zeroed_away = 0;     // machine position = reading + zeroed_away
    std::int32_t last_raw = 1;        // the counter's latest reading (as AxisTracker::reading starts)
    std::int32_t last_corrected = 1;  // and that reading corrected
    bool cached = false;              // last_corrected belongs to last_raw
    std::size_t segment = 0;          // the table segment of the latest look-up
};

// The error of the table at machine position m (counts), from the remembered
// segment: a pass moves a few counts, so the walk is a step or none.
double table_error(AxisCompensation& c, double m);

// The corrected reading of a raw one; the raw reading is remembered for a zero.
inline std::int32_t compensated_reading(AxisCompensation& c, std::int32_t raw)
{
    if (c.cached && raw == c.last_raw) return c.last_corrected;
    const double m = static_cast<double>(static_cast<std::int64_t>(raw) + c.zeroed_away);
    double correction = c.linear * m;
    if (!c.positions.empty()) correction -= table_error(c, m);
    const double corrected = static_cast<double>(raw) + correction;
    // Far inside 32 bits: |k| <= 0.1 and the table's errors are checked likewise.
    c.last_raw = raw;
    c.last_corrected = static_cast<std::int32_t>(corrected < 0 ? corrected - 0.5 : corrected + 0.5);
    c.cached = true;
    return c.last_corrected;
}

// A zero: the counter goes on from raw - tracked, so the counts zeroed away
// grow by tracked; the machine position, and so the correction, stay.
inline void compensation_zeroed(AxisCompensation& c, std::int32_t tracked)
{
    c.zeroed_away += tracked;
    c.last_raw -= tracked;
    c.last_corrected -= tracked;
}

// A whole number: nothing before or after it but blanks (text_blanks), an optional '+',
// finite. The numbers of comp.cfg and of a calibration run are read so.
bool comp_number(std::string_view text, double& value);

struct CompSetup {
    AxisCompensation axes[axis_count];
    int errors = 0;
    std::vector<std::string> lines;  // messages and one line per compensated axis
};

// Turns what the file says into counts with the scales of kel.cfg, widens the
// dead-band windows of setup by the reversals (below the starting window: the
// first move, either way, adds no jump), and tells what applies: one line per
// compensated axis. Corrections are applied in whole counts: a correction that
// comes to less than that (a reversal under half a count, a table or linear
// correction under half a count wherever the axis goes) is one message on its
// line and one error. Only the axes read (X and Y, and Z and W with
// four axes) are compensated; an axis whose dead band holds it still is not.
CompSetup setup_compensation(const CompFile& file, SetupResult& setup, bool four_axes);
