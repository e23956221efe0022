// SPDX-License-Identifier: MIT
// The arithmetic of poscomp: pairs of what the readout showed and what the
// standard (a gauge block, a laser) was, fitted into the lines of comp.cfg.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct CalibrationPair {
    double shown = 0;  // the uncompensated readout, from the axis's origin
    double truth = 0;  // the standard at the same place
};

// "shown,true" lines: separated by a comma, a semicolon or blanks; '#'
// comments and blank lines; a first line that holds no numbers is a header.
// Returns false with a reason naming the line. The pairs come back sorted by
// shown; a shown value given twice is refused.
bool parse_pairs(const std::string& text, std::vector<CalibrationPair>& pairs, std::string& why);

struct Calibration {
    std::size_t points = 0;
    double ppm = 0;                         // as printed, and the rest computed with it
    double residual_before = 0;             // max |(true - shown) - its mean|: only the offset taken out
    double residual_after = 0;              // max |true - (offset + shown x (1 + ppm x 1e-6))|
    std::vector<double> positions, errors;  // the table: shown, and shown corrected - true there
};

// Least squares of true = offset + shown x slope; at least two pairs of
// different shown values.
Calibration calibrate(const std::vector<CalibrationPair>& pairs);

// What poscomp prints: '#' lines with the residuals, and the lines to paste
// into comp.cfg for the axis (x, y, z or w): the linear fit, and the table
// when the fit leaves more than residual_limit (or a note when the table would
// have more points than comp.cfg takes).
std::string paste_lines(char axis, const Calibration& calibration, double residual_limit);

// A number as printed: `decimals` places, trailing zeros left out, never an
// exponent.
std::string shown_number(double value, int decimals);

// The lines of paste_lines() read back by comp.cfg's own reader, as possend
// reads them (a table_file's columns as table lines): empty when it takes them
// all, else what it says of the first it refuses ("x.linear_ppm \"-nan\" is
// not a number").
std::string refused_by_comp_cfg(const std::string& lines);
