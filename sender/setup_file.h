// SPDX-License-Identifier: MIT
// kel.cfg: the scale and dead band of every axis.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/position_packet.h"
#include "platform/text_file.h"

inline constexpr const char* setup_file_name = "kel.cfg";

// The scales an axis has when kel.cfg cannot give it one.
inline constexpr std::int32_t default_counts_per_inch = 1000;
inline constexpr float default_w_counts_per_unit = 20.5254f;

struct SetupValues {
    std::int32_t counts_per_inch[3] = {default_counts_per_inch, default_counts_per_inch,
                                       default_counts_per_inch};  // X, Y, Z
    float w_counts_per_unit = default_w_counts_per_unit;
    double dead_band[axis_count] = {0.0, 0.0, 0.0, 0.0};  // X, Y, Z in inches; W in W units
};

// The starting dead-band window of one axis, in counts.
struct AxisWindow {
    std::int32_t width = 0;
    std::int32_t upper = 0;
    std::int32_t lower = 0;
};

struct SetupResult {
    SetupValues values;
    AxisWindow windows[axis_count];     // only the axes read are set up
    int errors = 0;                     // start-up errors found in the file
    std::vector<std::string> messages;  // one line each, without line feed, for standard output
};

// Reads the first line (the title): the values begin after it; the status
// datagram carries it. Empty when the file is not open.
std::string read_setup_title(TextFile& file);

// Reads the remaining lines: X, Y counts per inch, with four_axes also Z counts
// per inch and W counts per unit, then the dead bands of the same axes. A file
// that is not open gives the defaults with zero dead bands and no error (the
// caller has reported it already).
// Each of these is one message and one error: a scale of 0 or one beyond 32 bits,
// or a W scale so small that its positions pass a float's range (the axis
// keeps its default scale); a value line that holds more than its
// number but blanks, e.g. "2,000" (its leading number is used); a dead band
// of half the counter's range or more (the window takes the whole range); a file
// that ends before the last value (the missing values keep their defaults;
// reported once); a file longer than text_file_limit.
SetupResult read_setup_values(TextFile& file, bool four_axes);

// The text parsers: leading white space, optional sign, digits; no number gives 0.
// parse_setup_integer reports in *in_range (may be null) whether the value fits
// 32 bits; a value that does not is returned clamped to the nearest 32-bit value.
std::int32_t parse_setup_integer(const std::string& text, bool* in_range);
// Digits with at most one '.', then an exponent (e or E, optional sign) only when
// digits follow it; at most 18 significant digits count. No "inf", "nan" or hex.
double parse_setup_real(const std::string& text);

// A dead band of half the counter's range or more holds the axis still: from
// this width up, `reading - tracked` could pass the counter's lowest count and a
// zero would load a wrapped value. Such a width becomes dead_band_width_limit,
// 2^24 counts: a window of -8388608 ... 8388608, which holds every 24-bit
// reading, so the tracked count never moves (and a zero loads the reading itself).
inline constexpr std::int32_t dead_band_whole_counter = 8388608;
inline constexpr std::int32_t dead_band_width_limit = 16777216;

// Whether |counts per unit x dead band|, formed in extended precision, is
// dead_band_whole_counter or more, or not a number.
bool beyond_the_counter(long double counts_per_unit, double dead_band);

// Width = |counts per unit x dead band| truncated toward zero, formed in extended
// precision; upper = width / 2, lower = -width / 2. A product beyond the
// counter (above) gives dead_band_width_limit.
AxisWindow derive_window(long double counts_per_unit, double dead_band);

// Whether a W scale keeps every position a float: the largest count, 2^23,
// divided by it fits a float.
bool w_scale_fits_a_float(float counts_per_unit);
