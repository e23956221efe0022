// SPDX-License-Identifier: MIT
#include "tools/poscomp/calibration.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

#include "platform/text_file.h"
#include "sender/compensation.h"

namespace {


// Turns measured pairs of shown and true positions into lines for comp.cfg. Parsing yields pairs
// sorted by shown value, at least two and without duplicates; the fit relies on that to divide,
// and the printed range and table on the order. The fit gives a linear correction in ppm and the
// error left at each point, and the printer adds a table only when that error is too large. The
// last function feeds the printed lines back through the comp.cfg reader to learn whether it would
// refuse them.
double max_abs(const std::vector<double>& values)
{
    double most = 0;
    for (double v : values)
        most = std::max(most, std::fabs(v));
    return most;
}

}  // namespace

std::string shown_number(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string shown = text;
    // Zeros are stripped only behind a decimal point, or "100" would become "1". So "1.500" gives
    // "1.5" and "2.000" gives "2".
    if (shown.find('.') != std::string::npos) {
        shown.erase(shown.find_last_not_of('0') + 1);
        if (shown.back() == '.') shown.pop_back();
    }
    // A tiny negative value rounds to "-0.000", which the stripping leaves as "-0".
    if (shown == "-0") shown = "0";
    return shown;
}

// On failure it returns false with the cause in why, and pairs may then hold the lines read so
// far.
bool parse_pairs(const std::string& text, std::vector<CalibrationPair>& pairs, std::string& why)
{
    pairs.clear();
    std::size_t start = 0;
    int line_number = 0;
    bool first = true;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + start, end - start);
        start = end + 1;
        ++line_number;
        // Without a '#', find gives npos and the whole line is kept.
        line = trim_blanks(line.substr(0, line.find('#')));
        if (line.empty()) continue;
        const std::size_t gap = line.find_first_of(",; \t");
        std::string_view rest = gap == std::string_view::npos ? std::string_view() : trim_blanks(line.substr(gap));
        // Drops one comma or semicolon only. In "1,,2" the second comma stays in the text handed
        // to the number reader.
        if (!rest.empty() && (rest.front() == ',' || rest.front() == ';')) rest.remove_prefix(1);
        CalibrationPair pair;
        const bool numbers = gap != std::string_view::npos && comp_number(line.substr(0, gap), pair.shown) &&
                             comp_number(rest, pair.truth);
        if (!numbers) {
            // Only the first line with content may be a heading, and only if it has no digit:
            // "shown,true" is skipped, "shown1,true1" is an error. Blank and comment lines before
            // it do not use up this chance.
            const bool header = first && line.find_first_of("0123456789") == std::string_view::npos;
            first = false;
            if (header) continue;
            why = "line " + std::to_string(line_number) + " \"" + std::string(line.substr(0, 40)) +
                  "\" is not shown,true";
            return false;
        }
        first = false;
        pairs.push_back(pair);
    }
    // The input may be in any order. Sorting puts equal shown values side by side, so comparing
    // neighbours finds every duplicate.
    std::sort(pairs.begin(), pairs.end(),
              [](const CalibrationPair& a, const CalibrationPair& b) { return a.shown < b.shown; });
    for (std::size_t i = 1; i < pairs.size(); ++i) {
        if (pairs[i].shown == pairs[i - 1].shown) {
            why = "shown " + shown_number(pairs[i].shown, 9) + " is given twice";
            return false;
        }
    }
    // Two different shown values are the least that define a slope.
    if (pairs.size() < 2) {
        why = "at least two pairs are needed, there " +
              std::string(pairs.size() == 1 ? "is one" : "are none");
        return false;
    }
    return true;
}

// Fits truth = slope * shown + offset by least squares; the slope's distance from 1 is the ppm.
// For shown 0, 100, 200 and true 0, 100.03, 200.02 the slope is 1.0001, so 100 ppm, and the offset
// is about 0.00667. The errors are then about 0.00667, -0.01333 and 0.00667. The pairs must be as
// parse_pairs leaves them.
Calibration calibrate(const std::vector<CalibrationPair>& pairs)
{
    Calibration c;
    const double n = static_cast<double>(pairs.size());
    c.points = pairs.size();
    double mean_shown = 0, mean_truth = 0;
    for (const CalibrationPair& p : pairs) {
        mean_shown += p.shown / n;
        mean_truth += p.truth / n;
    }
    double sxy = 0, sxx = 0;
    for (const CalibrationPair& p : pairs) {
        sxy += (p.shown - mean_shown) * (p.truth - mean_truth);
        sxx += (p.shown - mean_shown) * (p.shown - mean_shown);
    }
    // The divisor is above zero only because at least two shown values differ.
    const double slope = sxy / sxx;
    // The ppm as it will be printed, so that the table fits the pasted line.
    c.ppm = std::stod(shown_number((slope - 1) * 1e6, 3));
    const double factor = 1 + c.ppm * 1e-6;

    std::vector<double> before, after;
    // Worked out anew from the rounded factor, so that the errors still average zero, apart from
    // rounding.
    double offset = 0;
    for (const CalibrationPair& p : pairs)
        offset += (p.truth - p.shown * factor) / n;
    for (const CalibrationPair& p : pairs) {
        // The mean difference is taken out, so a constant shift between the two scales does not
        // count as error. In the example above the largest value left is about 0.01667.
        before.push_back((p.truth - p.shown) - (mean_truth - mean_shown));
        const double error = p.shown * factor + offset - p.truth;  // shown, corrected, minus true
        after.push_back(error);
        c.positions.push_back(p.shown);
        c.errors.push_back(error);
    }
    c.residual_before = max_abs(before);
    c.residual_after = max_abs(after);
    return c;
}

// Everything but the values to use is written as a '#' comment. The axis must be a lower case
// ASCII letter, as subtracting 32 makes the capital for the heading. The points must not be empty,
// since the first and last position are read.
std::string paste_lines(char axis, const Calibration& c, double residual_limit)
{
    const std::string x(1, axis);
    std::string out;
    out += "# poscomp: " + std::to_string(c.points) + " points of " +
           std::string(1, static_cast<char>(axis - 32)) + ", shown " + shown_number(c.positions.front(), 9) +
           " to " + shown_number(c.positions.back(), 9) + "\n";
    out += "# residual before: " + shown_number(c.residual_before, 7) + " (the offset taken out)\n";
    out += "# residual after the linear fit: " + shown_number(c.residual_after, 7) + "\n";
    out += x + ".linear_ppm = " + shown_number(c.ppm, 3) + "\n";
    // The limit itself still counts as good enough, and the ppm line then stands alone.
    if (c.residual_after <= residual_limit) {
        out += "# within " + shown_number(residual_limit, 7) + ": no table needed\n";
        return out;
    }
    if (c.points > comp_table_limit) {
        out += "# a table would have " + std::to_string(c.points) + " points, comp.cfg takes at most " +
               std::to_string(comp_table_limit) + ": thin the run out\n";
        return out;
    }
    out += "# residual after the table: 0 at its points\n";
    std::string table = x + ".table = ";
    for (std::size_t i = 0; i < c.points; ++i)
        table += (i ? ", " : "") + shown_number(c.positions[i], 9) + ":" + shown_number(c.errors[i], 7);
    // The one-line form is used only while it stays below the reader's line limit; otherwise the
    // same points follow as rows of two columns.
    if (table.size() < text_line_limit) return out + table + "\n";
    // Longer than a comp.cfg line may be: the two columns of a table_file.
    out += "# too long for one line: save the two columns below as " + x + "-table.txt and paste\n";
    out += "# " + x + ".table_file = " + x + "-table.txt\n";
    for (std::size_t i = 0; i < c.points; ++i)
        out += shown_number(c.positions[i], 9) + " " + shown_number(c.errors[i], 7) + "\n";
    return out;
}

namespace {

// What the reader says of the first line it refuses, without the file's line
// number (of a text made here) and the axis's fate.
std::string first_refusal(const std::string& text)
{
    // Only the first message is used, and an empty result means no errors. A message shaped
    // "comp.cfg...: REASON; FATE" is cut down to REASON.
    const CompFile file = read_comp_text(text, "");
    if (file.errors == 0) return "";
    std::string message = file.messages.front();
    if (const std::size_t colon = message.find(": "); message.starts_with("comp.cfg") && colon != std::string::npos)
        message.erase(0, colon + 2);
    if (const std::size_t fate = message.rfind("; "); fate != std::string::npos) message.erase(fate);
    return message;
}

}  // namespace

// Returns the first refusal, or an empty string when the reader accepts everything. Lines with '='
// are checked together as they stand; rows of two columns are gathered and checked as table lines
// made up here.
std::string refused_by_comp_cfg(const std::string& lines)
{
    std::string keys;                // the key = value lines
    std::vector<std::string> items;  // a table_file's columns, as POSITION:ERROR
    char axis = 'x';
    std::size_t begin = 0;
    while (begin < lines.size()) {
        std::size_t end = lines.find('\n', begin);
        if (end == std::string::npos) end = lines.size();
        const std::string_view line = trim_blanks(std::string_view(lines).substr(begin, end - begin));
        begin = end + 1;
        if (line.empty() || line.front() == '#') continue;
        if (line.find('=') != std::string_view::npos) {
            // The rows name no axis themselves, so they take it from the last key line, such as
            // "x.linear_ppm".
            axis = line.front();
            keys += std::string(line) + "\n";
        } else if (const std::size_t gap = line.find(' '); gap != std::string_view::npos) {
            items.push_back(std::string(line.substr(0, gap)) + ":" + std::string(trim_blanks(line.substr(gap))));
        }
    }
    if (std::string why = first_refusal(keys); !why.empty()) return why;
    // A table_file's columns go through the table's reader in lines of less
    // than a line's limit, each beginning with the last point of the one
    // before, so that the rise between them is checked too.
    std::size_t next = 0;
    while (next < items.size()) {
        std::string table(1, axis);
        table += ".table = " + items[next];
        std::size_t i = next + 1;
        // The 3 leaves room for the comma and blank before the item and the newline after the
        // line.
        while (i < items.size() && table.size() + items[i].size() + 3 < text_line_limit)
            table += ", " + items[i++];
        if (std::string why = first_refusal(table + "\n"); !why.empty()) return why;
        if (i == items.size()) break;
        // Steps back by one so that the point is repeated: if a line ends with item 9, the next
        // begins with item 9 again and the step to item 10 is checked.
        next = i - 1;
    }
    return "";
}
