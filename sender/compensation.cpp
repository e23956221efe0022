// SPDX-License-Identifier: MIT
// comp.cfg: error compensation of the axes.
#include "sender/compensation.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/failure.h"
#include "platform/text_file.h"
#include "sender/setup_file.h"

// The whole text must be one finite number. std::from_chars takes no leading plus, so one is
// removed first; it stops at the first character that does not fit, so the end is compared to
// refuse "12mm"; and it reads "inf" and "nan", which isfinite refuses.
bool comp_number(std::string_view text, double& value)
{
    text = trim_blanks(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() && std::isfinite(value);
}

namespace {

constexpr const char axis_letters[axis_count] = {'X', 'Y', 'Z', 'W'};
// Corrections beyond this many counts are no error of a scale or a screw.
constexpr double correction_limit_counts = 4194304;  // 2^22

std::string quoted(std::string_view text) { return "\"" + shown_text(text, 40) + "\""; }

// Collects the settings of one file line by line and goes on after an error, so that one reading
// can report several problems. It works on the CompFile by reference, which has to outlive it. An
// axis marked bad keeps what was read so far, but check_axes and setup_compensation pass over it.
struct Reader {
    CompFile& file;
    std::string folder;

    void bad(int line, const std::string& what, int axis)
    {
        std::string message = "comp.cfg line " + std::to_string(line) + ": " + what;
        if (axis >= 0) {
            message += std::string("; ") + axis_letters[axis] + " runs uncompensated";
            file.axes[axis].bad = true;
        }
        file.messages.push_back(message);
        ++file.errors;
    }

    // "POSITION:ERROR" pairs, rising; false with a reason.
    bool add_point(CompSettings& axis, double position, double error, std::string& why)
    {
        if (axis.positions.size() == comp_table_limit) {
            why = "more than " + std::to_string(comp_table_limit) + " points";
            return false;
        }
        // Equal positions are refused too, since table_error divides by the distance between
        // neighbours.
        if (!axis.positions.empty() && !(position > axis.positions.back())) {
            char text[96];
            std::snprintf(text, sizeof text, "not rising at %g", position);
            why = text;
            return false;
        }
        axis.positions.push_back(position);
        axis.errors.push_back(error);
        return true;
    }

    bool split_point(std::string_view item, char separator, double& position, double& error)
    {
        const std::size_t at = item.find(separator);
        if (at == std::string_view::npos) return false;
        return comp_number(item.substr(0, at), position) && comp_number(item.substr(at + 1), error);
    }

    // Takes "0:0, 10:0.002" item by item. An empty item has no colon and is refused, so neither an
    // empty value nor a trailing comma passes. Points before a bad item stay in the settings; the
    // caller marks the axis bad.
    bool read_table(CompSettings& axis, std::string_view value, std::string& why)
    {
        while (true) {
            const std::size_t comma = value.find(',');
            const std::string_view item = trim_blanks(value.substr(0, comma));
            double position = 0, error = 0;
            if (!split_point(item, ':', position, error)) {
                why = quoted(item) + " is not POSITION:ERROR";
                return false;
            }
            if (!add_point(axis, position, error, why)) return false;
            if (comma == std::string_view::npos) return true;
            value.remove_prefix(comma + 1);
        }
    }

    // Two columns, separated by blanks, a comma, a semicolon or a colon; '#'
    // comments and blank lines.
    bool read_table_file(CompSettings& axis, std::string_view name, std::string& why)
    {
        std::string path(trim_blanks(name));
        if (path.empty()) {
            why = "no file named";
            return false;
        }
        // A relative name counts from the folder of comp.cfg; with an empty folder it stays
        // relative to the working directory.
        if (path.front() != '/' && !folder.empty()) path = folder + "/" + path;
        TextFile table;
        const bool opened = table.open(path.c_str());
        const std::string shown_path = shown_text(table.path(), 80);  // a name from the file, for a message
        if (!opened) {
            why = cannot("open " + shown_path, table.error_number());
            return false;
        }
        std::string line;
        int number = 0;
        while (table.read_line(line)) {
            ++number;
            std::string_view text = line;
            text = trim_blanks(text.substr(0, text.find('#')));
            if (text.empty()) continue;
            const std::size_t gap = text.find_first_of(" \t,;:");
            // For "1.5 ; 0.002" the gap is the first blank, the rest becomes "; 0.002", and one
            // separator is dropped before the number. A second separator stays and makes
            // comp_number refuse the line.
            std::string_view rest = trim_blanks(text.substr(gap == std::string_view::npos ? text.size() : gap));
            if (!rest.empty() && (rest.front() == ',' || rest.front() == ';' || rest.front() == ':'))
                rest.remove_prefix(1);
            double position = 0, error = 0;
            if (gap == std::string_view::npos || !comp_number(text.substr(0, gap), position) ||
                !comp_number(rest, error)) {
                why = shown_path + " line " + std::to_string(number) + " " + quoted(text) +
                      " is not two numbers";
                return false;
            }
            if (!add_point(axis, position, error, why)) {
                why = shown_path + " line " + std::to_string(number) + ": " + why;
                return false;
            }
        }
        if (axis.positions.empty()) {
            why = shown_path + " holds no points";
            return false;
        }
        return true;
    }

    // Handles one line: comment and blanks off, key split from value at the first equals sign,
    // axis from the letter before the dot, then the setting by name. Errors found before the axis
    // is known are reported with -1 and leave the axes alone; later ones take the axis out.
    void take_line(int number, std::string_view text, bool cut)
    {
        text = trim_blanks(text.substr(0, text.find('#')));
        if (text.empty()) return;
        const std::size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            bad(number, quoted(text) + " is not key = value", -1);
            return;
        }
        const std::string_view key = trim_blanks(text.substr(0, equals));
        const std::string_view value = trim_blanks(text.substr(equals + 1));
        int axis = -1;
        if (key.size() > 2 && key[1] == '.') {
            const char letter = key[0];
            for (int a = 0; a < axis_count; ++a)
                if (letter == axis_letters[a] || letter == axis_letters[a] - 'A' + 'a') axis = a;
        }
        if (axis < 0) {
            bad(number, "unknown key " + quoted(key), -1);
            return;
        }
        // Checked only once the axis is known, so that the axis whose value is incomplete runs
        // uncompensated instead of using part of a table.
        if (cut) {
            bad(number,
                quoted(key) + " is longer than " + std::to_string(text_line_limit) +
                    " bytes (a long table goes in a table_file)",
                axis);
            return;
        }
        CompSettings& settings = file.axes[axis];
        settings.any = true;
        const std::string_view name = key.substr(2);
        const std::string shown_key = std::string(key);
        // Whether the line gave the key a number.
        auto number_for = [&](bool& given, double& target) {
            if (given) {
                bad(number, shown_key + " given twice", axis);
                return false;
            }
            // Set before the number is read, so a second line for the key is reported as given
            // twice even when the first held no number.
            given = true;
            if (comp_number(value, target)) return true;
            bad(number, shown_key + " " + quoted(value) + " is not a number", axis);
            return false;
        };
        // The line numbers are kept for report_under_a_count, which can find a correction too
        // small only when the scale is known. linear_ppm and standard share one, as both end in
        // ppm and check_axes refuses them together.
        if (name == "linear_ppm" || name == "standard") settings.ppm_line = number;
        if (name == "table" || name == "table_file") settings.table_line = number;
        if (name == "reversal") settings.reversal_line = number;
        if (name == "linear_ppm") {
            if (number_for(settings.has_ppm, settings.ppm) && std::fabs(settings.ppm) > comp_ppm_limit)
                bad(number, shown_key + " " + shown_text(value, 40) + " is beyond 100000 ppm", axis);
        } else if (name == "standard") {
            number_for(settings.has_standard, settings.standard);
        } else if (name == "reading") {
            number_for(settings.has_reading, settings.reading);
        } else if (name == "reversal") {
            if (number_for(settings.has_reversal, settings.reversal) && settings.reversal < 0)
                bad(number, shown_key + " " + shown_text(value, 40) + " is negative", axis);
        } else if (name == "table" || name == "table_file") {
            // table and table_file share one flag: an axis takes its points from one place, and a
            // second source would be appended to the first.
            if (settings.has_table) {
                bad(number, shown_key + ": the axis has a table already", axis);
                return;
            }
            settings.has_table = true;
            std::string why;
            const bool read = name == "table" ? read_table(settings, value, why)
                                              : read_table_file(settings, value, why);
            if (!read) bad(number, shown_key + ": " + why, axis);
        } else {
            bad(number, "unknown key " + quoted(key), axis);
        }
    }

    // What only the whole file can tell.
    void check_axes()
    {
        // standard and reading may come in either order, so whether the pair is complete shows
        // only after the last line.
        for (int a = 0; a < axis_count; ++a) {
            CompSettings& s = file.axes[a];
            if (s.bad) continue;
            const std::string x(1, static_cast<char>(axis_letters[a] - 'A' + 'a'));
            auto axis_bad = [&](const std::string& what) {
                file.messages.push_back("comp.cfg: " + what + "; " + axis_letters[a] + " runs uncompensated");
                ++file.errors;
                s.bad = true;
            };
            if (s.has_standard != s.has_reading)
                axis_bad(x + (s.has_standard ? ".standard without " + x + ".reading"
                                             : ".reading without " + x + ".standard"));
            else if (s.has_standard && s.has_ppm)
                axis_bad(x + ".linear_ppm and " + x + ".standard both given");
            else if (s.has_standard && s.reading == 0)
                axis_bad(x + ".reading 0 cannot be used");
            else if (s.has_standard) {
                // The correction is the relative error of the reading: standard 10 with reading
                // 9.998 gives 0.002 / 9.998, about 200 ppm. The tests above keep a reading of 0
                // from reaching the division.
                s.ppm = (s.standard - s.reading) / s.reading * 1e6;
                if (std::fabs(s.ppm) > comp_ppm_limit)
                    axis_bad(x + ".standard over " + x + ".reading is beyond 100000 ppm");
            }
        }
    }
};

// The settings are filled into the local copy, to which the Reader refers, and returned once
// check_axes has seen the whole. Blank and comment lines are counted too, so that the numbers in
// messages match the file.
CompFile read_lines(TextFile& text, CompFile file, const std::string& folder)
{
    Reader reader{file, folder};
    std::string line;
    int number = 0;
    while (text.read_line(line))
        reader.take_line(++number, line, text.line_cut());
    reader.check_axes();
    return file;
}

// "/etc/comp.cfg" gives "/etc", "/comp.cfg" gives "/", and a bare "comp.cfg" gives an empty
// folder, which read_table_file leaves off the path.
std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string shown(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// Half the counter's range: no machine position lies further from the origin.
constexpr double counter_half = 8388608;  // 2^23

// A correction that rounds to no count, named on its line: corrections are
// applied in whole counts. The reversal then is none; a table or a linear
// correction stays (with the other it may tip a rounding).
void report_under_a_count(CompSetup& result, const CompSettings& s, const AxisCompensation& c, char letter,
                          double reversal_counts)
{
    const std::string key(1, static_cast<char>(letter - 'A' + 'a'));
    // These count as errors, but the axis is not taken out: its other corrections still apply.
    auto report = [&](int line, const std::string& what) {
        result.lines.push_back("comp.cfg line " + std::to_string(line) + ": " + what +
                               " (corrections are applied in whole counts)");
        ++result.errors;
    };
    char counts[32];
    // With 1000 counts per unit a reversal of 0.0004 is 0.4 of a count and rounds to 0.
    if (s.reversal != 0 && c.reversal_counts == 0) {
        std::snprintf(counts, sizeof counts, "%.3g", reversal_counts);
        report(s.reversal_line, key + ".reversal " + shown(s.reversal) + " is " + counts + " of a count of " +
                                    letter + ": it rounds to none, " + letter + " has no reversal");
    }
    // The linear correction is largest at the end of the range: under 0.5 / 8388608, about 0.06
    // ppm, it stays below half a count even there.
    if (c.linear != 0 && std::fabs(c.linear) * counter_half < 0.5)
        report(s.ppm_line, key + (s.has_standard ? ".standard over " + key + ".reading" : ".linear_ppm") + " (" +
                               shown(s.ppm) + " ppm) corrects under half a count of " + letter +
                               " wherever it goes: alone it changes nothing");
    double largest = 0;
    for (const double e : c.errors)
        largest = std::max(largest, std::fabs(e));
    if (largest > 0 && largest < 0.5) {
        std::snprintf(counts, sizeof counts, "%.3g", largest);
        report(s.table_line, key + ".table corrects at most " + counts + " of a count of " + letter +
                                 ": alone it changes nothing");
    }
}

}  // namespace

CompFile read_comp_file()
{
    const char* named = std::getenv("COMP_CFG");
    return read_comp_file(named != nullptr ? named : comp_file_name, named != nullptr);
}

CompFile read_comp_file(const std::string& path, bool named)
{
    CompFile file;
    file.path = path;
    TextFile text;
    if (!text.open(path.c_str())) {
        // A missing default file is no error and leaves found unset; a missing file that was
        // named, or another failure such as no permission, is reported.
        if (named || text.error_number() != ENOENT) {
            file.messages.push_back(
                "comp.cfg: " + cannot("open " + shown_text(text.path(), 80), text.error_number()) +
                "; no axis is compensated");
            ++file.errors;
        }
        return file;
    }
    file.found = true;
    return read_lines(text, file, folder_of(text.path()));
}

CompFile read_comp_text(const std::string& text, const std::string& folder)
{
    TextFile file;
    file.open_text(text);
    CompFile result;
    result.found = true;
    result.path = comp_file_name;
    return read_lines(file, result, folder);
}

// Interpolates between the two points around m and holds the end values outside the table. With
// points 0, 1000, 2000 and errors 0, 4, 2, m = 1500 gives 4 + (2 - 4) * 500 / 1000 = 3. The
// positions must be rising and not empty.
double table_error(AxisCompensation& c, double m)
{
    const std::vector<double>& p = c.positions;
    const std::vector<double>& e = c.errors;
    const std::size_t n = p.size();
    if (m <= p[0]) return e[0];
    if (m >= p[n - 1]) return e[n - 1];
    // The search starts from the segment of the last call, so a small move costs few steps or
    // none. The two returns above leave m strictly between the ends, which keeps i and i + 1
    // inside the table.
    std::size_t i = c.segment;  // p[i] <= m < p[i + 1] afterwards
    while (m < p[i])
        --i;
    while (m >= p[i + 1])
        ++i;
    c.segment = i;
    return e[i] + (e[i + 1] - e[i]) * (m - p[i]) / (p[i + 1] - p[i]);
}

// Turns the settings from file units into counts and widens the dead-band windows in setup. It has
// to run once for a setup, before setup_trackers copies the windows; a second run would widen them
// again. An axis is refused alone, and the others go on.
CompSetup setup_compensation(const CompFile& file, SetupResult& setup, bool four_axes)
{
    CompSetup result;
    result.errors = file.errors;
    result.lines = file.messages;
    // Without four axes only X and Y are looked at; what the file says of Z and W has no effect
    // beyond its messages.
    const int axes_read = four_axes ? axis_count : 2;
    for (int a = 0; a < axes_read; ++a) {
        const CompSettings& s = file.axes[a];
        if (!s.any || s.bad) continue;
        const char letter = axis_letters[a];
        const double scale = a == axis_w ? static_cast<double>(setup.values.w_counts_per_unit)
                                         : static_cast<double>(setup.values.counts_per_inch[a]);
        AxisWindow& window = setup.windows[a];
        auto refuse = [&](const std::string& what) {
            result.lines.push_back("comp.cfg: " + what + "; " + letter + " runs uncompensated");
            ++result.errors;
        };
        if (window.width >= dead_band_whole_counter) {
            result.lines.push_back(std::string("comp.cfg: ") + letter +
                                   " stands still (its dead band): not compensated");
            continue;
        }
        AxisCompensation c;
        c.linear = s.ppm * 1e-6;
        const double reversal = std::fabs(s.reversal * scale);
        // Tested before the conversion to a 32-bit integer, and summed as double so that the sum
        // cannot overflow. The negated comparison also refuses a value that is not a number.
        if (!(reversal < correction_limit_counts) ||
            static_cast<double>(window.width) + std::trunc(reversal) >= dead_band_whole_counter) {
            refuse(std::string(1, static_cast<char>(letter - 'A' + 'a')) + ".reversal " + shown(s.reversal) +
                   " and the dead band pass half the counter");
            continue;
        }
        c.reversal_counts = static_cast<std::int32_t>(std::lround(reversal));
        bool table_fits = true;
        // With 10000 counts per unit the point 1.5:0.0002 becomes position 15000 and an error of 2
        // counts.
        for (std::size_t i = 0; i < s.positions.size(); ++i) {
            c.positions.push_back(s.positions[i] * scale);
            c.errors.push_back(s.errors[i] * scale);
            if (!(std::fabs(c.errors.back()) < correction_limit_counts)) table_fits = false;
        }
        if (!table_fits) {
            refuse(std::string(1, static_cast<char>(letter - 'A' + 'a')) + ".table holds an error beyond " +
                   shown(correction_limit_counts / std::fabs(scale)));
            continue;
        }
        // With -1000 counts per unit, positions 0, 1, 2 become 0, -1000, -2000; reversed they rise
        // again, as table_error needs, and each error stays with its position.
        if (scale < 0) {  // counts run against the unit: the table rises the other way
            std::reverse(c.positions.begin(), c.positions.end());
            std::reverse(c.errors.begin(), c.errors.end());
        }
        // The table is shifted so that it corrects nothing at the origin: with an error of 3
        // counts there, an error of 5 becomes 2. The value is taken before the loop because
        // table_error reads the errors that the loop changes.
        if (!c.positions.empty()) {
            const double at_origin = table_error(c, 0.0);
            for (double& e : c.errors)
                e -= at_origin;
            c.segment = 0;
        }
        report_under_a_count(result, s, c, letter, reversal);
        c.active = c.linear != 0 || !c.positions.empty() || c.reversal_counts != 0;
        if (!c.active) continue;

        // The play lies below the starting window, as if the axis had come to
        // its start moving up: the first move up is the dead band's alone, and
        // the first move down stands still through the play, then goes the dead
        // band's way. A window centred on the start would make the first move
        // down jump up by half the play.
        window.width += c.reversal_counts;
        // The upper edge stays, and the width grows by the same amount because track computes one
        // edge from the other with it. A window of -2 to 2 with a reversal of 10 counts becomes
        // -12 to 2, width 14.
        window.lower -= c.reversal_counts;

        std::string line = std::string("comp.cfg: ") + letter + " compensated:";
        const char* separator = " ";
        if (c.linear != 0) {
            char text[64];
            std::snprintf(text, sizeof text, "%slinear %.6g ppm", separator, s.ppm);
            line += text;
            separator = ", ";
        }
        // The message uses the file's units and order; c.positions is in counts and may be
        // reversed.
        if (!c.positions.empty()) {
            line += std::string(separator) + "a table of " + std::to_string(s.positions.size()) +
                    " points from " + shown(s.positions.front()) + " to " + shown(s.positions.back()) +
                    " (its origin is where " + letter + " stood at start: start with " + letter +
                    " at its reference)";
            separator = ", ";
        }
        if (c.reversal_counts != 0) line += std::string(separator) + "reversal " + shown(s.reversal);
        result.lines.push_back(line);
        result.axes[a] = std::move(c);
    }
    return result;
}
