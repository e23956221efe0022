// kel.cfg: the scale and dead band of every axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/position_packet.h"
#include "platform/text_file.h"

inline constexpr const char* setup_file_name = "kel.cfg";

struct SetupValues {
    std::int32_t counts_per_inch[3] = {1000, 1000, 1000};  // X, Y, Z
    float w_counts_per_unit = 20.5254f;
    double dead_band[axis_count] = {0.0, 0.0, 0.0, 0.0};   // X, Y, Z in inches; W in W units
};

// The starting dead-band window of one axis, in counts.
struct AxisWindow {
    std::int32_t width = 0;
    std::int32_t upper = 0;
    std::int32_t lower = 0;
};

struct SetupResult {
    SetupValues values;
    AxisWindow windows[axis_count];   // only the axes read are set up
    int errors = 0;                   // start-up errors found in the file
    std::vector<std::string> messages;  // one line each, without line feed, for standard output
};

// Discards the first line (the title).
void read_setup_title(TextFile& file);

// Reads the remaining lines: X, Y counts per inch, with four_axes also Z counts
// per inch and W counts per unit, then the dead bands of the same axes. A file
// that is not open gives the defaults with zero dead bands and no error (the
// caller has reported it already).
SetupResult read_setup_values(TextFile& file, bool four_axes);

// The text parsers: leading white space, optional sign, digits; no number gives 0.
// parse_setup_integer reports in *in_range whether the value fits 32 bits.
std::int32_t parse_setup_integer(const std::string& text, bool* in_range);
double parse_setup_real(const std::string& text);

// Width = |counts per unit x dead band| truncated toward zero, formed in extended
// precision; upper = width / 2, lower = -width / 2.
AxisWindow derive_window(long double counts_per_unit, double dead_band);
