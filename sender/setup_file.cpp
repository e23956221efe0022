// SPDX-License-Identifier: MIT
// kel.cfg: the scale and dead band of every axis.
#include "sender/setup_file.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>

#include <locale.h>

#include "base/failure.h"

namespace {

// ---- Parsing ---------------------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Where the number of a line stands, as written: [begin, end). Empty when the
// line holds no number.
struct Extent {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool empty() const { return begin == end; }
};

std::size_t skip_blanks(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && is_blank(text[i]))
        ++i;
    return i;
}

std::size_t skip_digits(const std::string& text, std::size_t i)
{
    while (i < text.size() && is_digit(text[i]))
        ++i;
    return i;
}

std::size_t skip_sign(const std::string& text, std::size_t i)
{
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    return i;
}

// Blanks, an optional sign, digits.
Extent integer_extent(const std::string& text)
{
    const std::size_t begin = skip_blanks(text);
    const std::size_t digits = skip_sign(text, begin);
    const std::size_t end = skip_digits(text, digits);
    if (end == digits) return {begin, begin};
    return {begin, end};
}

// Blanks, an optional sign, digits with at most one point (at least one digit
// in all), then an exponent only when a digit follows its letter and sign.
Extent real_extent(const std::string& text)
{
    const std::size_t begin = skip_blanks(text);
    const std::size_t whole = skip_sign(text, begin);
    std::size_t i = skip_digits(text, whole);
    std::size_t digit_count = i - whole;
    if (i < text.size() && text[i] == '.') {
        const std::size_t fraction = i + 1;
        i = skip_digits(text, fraction);
        digit_count += i - fraction;
    }
    if (digit_count == 0) return {begin, begin};
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        const std::size_t exponent = skip_sign(text, i + 1);
        const std::size_t end = skip_digits(text, exponent);
        if (end > exponent) i = end;
    }
    return {begin, i};
}

// Only this many significant digits of a real take part in its value; the
// digits after them count as zeros.
constexpr int real_significant_digits = 18;

// The "C" locale, so that the decimal point is always '.'.
locale_t c_locale()
{
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return locale;
}

// ---- The file's lines ------------------------------------------------------

enum class ItemKind { integer_scale, real_scale, dead_band };

struct Item {
    const char* name;
    ItemKind kind;
    Axis axis;
};

constexpr Item four_axis_items[] = {
    {"X counts per inch", ItemKind::integer_scale, axis_x},
    {"Y counts per inch", ItemKind::integer_scale, axis_y},
    {"Z counts per inch", ItemKind::integer_scale, axis_z},
    {"W counts per unit", ItemKind::real_scale, axis_w},
    {"X dead band", ItemKind::dead_band, axis_x},
    {"Y dead band", ItemKind::dead_band, axis_y},
    {"Z dead band", ItemKind::dead_band, axis_z},
    {"W dead band", ItemKind::dead_band, axis_w},
};

constexpr Item two_axis_items[] = {
    {"X counts per inch", ItemKind::integer_scale, axis_x},
    {"Y counts per inch", ItemKind::integer_scale, axis_y},
    {"X dead band", ItemKind::dead_band, axis_x},
    {"Y dead band", ItemKind::dead_band, axis_y},
};

constexpr int first_value_line = 2;  // line 1 is the title

// Whether anything but blanks follows the number.
bool more_than_the_number(const std::string& text, Extent extent)
{
    for (std::size_t i = extent.end; i < text.size(); ++i)
        if (!is_blank(text[i])) return true;
    return false;
}

// A number as the line wrote it, for a message; a line without one shows 0.
std::string shown_number(const std::string& text, Extent extent)
{
    constexpr std::size_t longest = 24;
    if (extent.empty()) return "0";
    std::string shown = text.substr(extent.begin, extent.end - extent.begin);
    if (shown.size() > longest) {
        shown.resize(longest - 3);
        shown += "...";
    }
    return shown;
}

std::string unusable_scale(const Item& item, const std::string& number, const std::string& kept)
{
    return std::string("kel.cfg: ") + item.name + " " + number + " cannot be used; keeping " + kept;
}

std::string not_just_a_number(const Item& item, int line, const std::string& text, const std::string& number)
{
    return "kel.cfg line " + std::to_string(line) + ": " + item.name + " \"" + shown_text(trim_blanks(text), 24) +
           "\" is not just a number; read as " + number;
}

std::string wider_than_the_counter(const Item& item, int line, const std::string& number)
{
    return "kel.cfg line " + std::to_string(line) + ": " + item.name + " " + number +
           " is wider than the counter; " + item.name[0] + " stands still";
}

std::string ends_early(const Item& item, int line, bool last)
{
    return std::string("kel.cfg ends early: no ") + item.name + " (line " + std::to_string(line) +
           (last ? "); using the default for it" : "); using the defaults for it and what follows");
}

std::string shown_float(float value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(value));
    return text;
}

long double counts_per_unit(const SetupValues& values, int axis)
{
    if (axis == axis_w) return static_cast<long double>(values.w_counts_per_unit);
    return static_cast<long double>(values.counts_per_inch[axis]);
}

// Takes one value line into the values; a scale that cannot be used leaves the
// default in place and is reported. Otherwise a line that holds more than its
// number (or was cut, so that its rest is unknown) is reported, its number used.
void take_item(const Item& item, int line_number, const std::string& line, bool cut, SetupResult& result)
{
    SetupValues& values = result.values;
    Extent extent;
    std::string read_as;
    switch (item.kind) {
    case ItemKind::integer_scale: {
        bool in_range = false;
        const std::int32_t value = parse_setup_integer(line, &in_range);
        extent = integer_extent(line);
        if (!in_range || value == 0) {
            result.messages.push_back(unusable_scale(item, shown_number(line, extent),
                                                     std::to_string(values.counts_per_inch[item.axis])));
            ++result.errors;
            return;
        }
        values.counts_per_inch[item.axis] = value;
        read_as = std::to_string(value);
        break;
    }
    case ItemKind::real_scale: {
        // Kept as a float; that float is what the axis works with.
        const float value = static_cast<float>(parse_setup_real(line));
        extent = real_extent(line);
        if (value == 0.0f || !std::isfinite(value) || !w_scale_fits_a_float(value)) {
            result.messages.push_back(
                unusable_scale(item, shown_number(line, extent), shown_float(values.w_counts_per_unit)));
            ++result.errors;
            return;
        }
        values.w_counts_per_unit = value;
        read_as = shown_number(line, extent);
        break;
    }
    case ItemKind::dead_band:
        // The scales come before the dead bands, so the axis's scale is final.
        values.dead_band[item.axis] = parse_setup_real(line);
        extent = real_extent(line);
        read_as = shown_number(line, extent);
        if (beyond_the_counter(counts_per_unit(values, item.axis), values.dead_band[item.axis])) {
            result.messages.push_back(wider_than_the_counter(item, line_number, read_as));
            ++result.errors;
        }
        break;
    }
    if (cut || more_than_the_number(line, extent)) {
        result.messages.push_back(not_just_a_number(item, line_number, line, read_as));
        ++result.errors;
    }
}

}  // namespace

std::string read_setup_title(TextFile& file)
{
    std::string title;
    file.read_line(title);
    return title;
}

SetupResult read_setup_values(TextFile& file, bool four_axes)
{
    SetupResult result;
    const Item* items = four_axes ? four_axis_items : two_axis_items;
    const int item_count = four_axes ? static_cast<int>(std::size(four_axis_items))
                                     : static_cast<int>(std::size(two_axis_items));

    if (file.is_open()) {
        if (file.cut()) {
            result.messages.push_back("kel.cfg: longer than 1 MiB, the rest not read");
            ++result.errors;
        }
        std::string line;
        for (int i = 0; i < item_count; ++i) {
            const int line_number = first_value_line + i;
            if (!file.read_line(line)) {
                result.messages.push_back(ends_early(items[i], line_number, i == item_count - 1));
                ++result.errors;
                break;
            }
            take_item(items[i], line_number, line, file.line_cut(), result);
        }
    }

    const int axes_read = four_axes ? axis_count : 2;
    for (int axis = 0; axis < axes_read; ++axis) {
        result.windows[axis] = derive_window(counts_per_unit(result.values, axis),
                                             result.values.dead_band[axis]);
    }
    return result;
}

std::int32_t parse_setup_integer(const std::string& text, bool* in_range)
{
    const Extent extent = integer_extent(text);
    std::size_t i = extent.begin;
    bool negative = false;
    if (!extent.empty()) {
        negative = text[i] == '-';
        i = skip_sign(text, i);
    }

    // The magnitude is gathered in 64 bits and stops growing once it is past
    // every 32-bit value, so that any number of digits is safe.
    constexpr std::int64_t past_range = std::int64_t{1} << 32;
    std::int64_t magnitude = 0;
    for (; i < extent.end; ++i) {
        if (magnitude < past_range) magnitude = magnitude * 10 + (text[i] - '0');
    }

    const std::int64_t value = negative ? -magnitude : magnitude;
    constexpr std::int64_t lowest = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t highest = std::numeric_limits<std::int32_t>::max();
    const bool fits = value >= lowest && value <= highest;
    if (in_range != nullptr) *in_range = fits;
    if (value < lowest) return std::numeric_limits<std::int32_t>::min();
    if (value > highest) return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(value);
}

double parse_setup_real(const std::string& text)
{
    const Extent extent = real_extent(text);
    if (extent.empty()) return 0.0;

    // The number as written, with the digits past the significant ones turned
    // into zeros (they keep their place, so the magnitude stays).
    std::string number;
    number.reserve(extent.end - extent.begin);
    int significant = 0;
    bool in_exponent = false;
    for (std::size_t i = extent.begin; i < extent.end; ++i) {
        char c = text[i];
        if (c == 'e' || c == 'E') in_exponent = true;
        if (!in_exponent && is_digit(c)) {
            if (significant > 0 || c != '0') ++significant;
            if (significant > real_significant_digits) c = '0';
        }
        number += c;
    }

    const locale_t locale = c_locale();
    if (locale == static_cast<locale_t>(0)) return std::strtod(number.c_str(), nullptr);
    return strtod_l(number.c_str(), nullptr, locale);
}

bool beyond_the_counter(long double counts_per_unit, double dead_band)
{
    // Formed in extended precision, never rounded to double.
    const long double magnitude = std::fabs(counts_per_unit * static_cast<long double>(dead_band));
    return !(magnitude < static_cast<long double>(dead_band_whole_counter));  // also not a number
}

bool w_scale_fits_a_float(float counts_per_unit)
{
    constexpr double largest_count = 8388608.0;  // 2^23
    const double largest = largest_count / std::fabs(static_cast<double>(counts_per_unit));
    return largest <= static_cast<double>(std::numeric_limits<float>::max());
}

AxisWindow derive_window(long double counts_per_unit, double dead_band)
{
    // Formed and truncated in extended precision, never rounded to double.
    AxisWindow window;
    if (beyond_the_counter(counts_per_unit, dead_band)) {
        window.width = dead_band_width_limit;
    } else {
        const long double magnitude = std::fabs(counts_per_unit * static_cast<long double>(dead_band));
        window.width = static_cast<std::int32_t>(magnitude);  // truncates toward zero
    }
    window.upper = window.width / 2;
    window.lower = -window.width / 2;
    return window;
}
