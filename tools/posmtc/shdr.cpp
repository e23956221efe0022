// SPDX-License-Identifier: MIT
// The SHDR lines (see shdr.h).
#include "tools/posmtc/shdr.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace {

// Makes the text for one device in steps: axis_scale settles per axis whether the unit is known
// and its factor, item_values turns a packet into texts with that scale, and shdr_line writes the
// texts that differ from an earlier set. Nothing is kept between calls, so the caller holds the
// earlier set.
constexpr double mm_per_inch = 25.4;

double factor(LengthUnit unit) { return unit == LengthUnit::inch ? mm_per_inch : 1.0; }

}  // namespace

AxisScale axis_scale(const UnitSettings& settings, const StatusUnits* status)
{
    AxisScale s;
    if (status != nullptr) {
        const double f = status->millimetres ? 1.0 : mm_per_inch;
        for (int a = axis_x; a <= axis_z; ++a) {
            s.known[a] = true;
            s.to_mm[a] = f;
        }
        // The factor is halved, not the reading: in inches it is 12.7, so a diameter of 2 becomes
        // 25.4000.
        if (status->y_diameter) s.to_mm[axis_y] = f / 2;
        if (!status->four_axes) s.known[axis_z] = false;
    } else if (settings.xyz != LengthUnit::unknown) {
        for (int a = axis_x; a <= axis_z; ++a) {
            s.known[a] = true;
            s.to_mm[a] = factor(settings.xyz);
        }
    }
    // A status carries no unit for W, so --w-unit is needed even when there is one.
    if (settings.w != LengthUnit::unknown && (status == nullptr || status->four_axes)) {
        s.known[axis_w] = true;
        s.to_mm[axis_w] = factor(settings.w);
    }
    return s;
}

std::string position_text(float value, bool known, double to_mm)
{
    if (!known || !std::isfinite(value)) return shdr_unavailable;
    double mm = static_cast<double>(value) * to_mm;
    if (std::fabs(mm) < 0.00005) mm = 0;  // no "-0.0000"
    // Enough for the largest float: 3.4e38 inches is 40 digits of millimetres before the point.
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", mm);
    return text;
}

ItemValues item_values(bool live, const PositionPacket& position, const AxisScale& scale)
{
    ItemValues v;
    v.text[shdr_avail] = live ? "AVAILABLE" : shdr_unavailable;
    for (int a = 0; a < axis_count; ++a)
        v.text[a + 1] = live ? position_text(position.position[a], scale.known[a], scale.to_mm[a])
                             : std::string(shdr_unavailable);
    return v;
}

std::string shdr_timestamp(std::int64_t unix_us)
{
    std::int64_t seconds = unix_us / 1'000'000;
    std::int64_t micros = unix_us % 1'000'000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 gives 0
    // and -1, corrected here to second -1 and 999999 microseconds.
    if (micros < 0) {
        micros += 1'000'000;
        --seconds;
    }
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char text[48];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%06dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(micros));
    return text;
}

std::int64_t wall_time_of(std::uint64_t monotonic_us, std::uint64_t monotonic_now_us, std::int64_t wall_now_us)
{
    // The clocks are unsigned, so the smaller is subtracted from the larger; the other way round
    // would wrap.
    if (monotonic_us <= monotonic_now_us)
        return wall_now_us - static_cast<std::int64_t>(monotonic_now_us - monotonic_us);
    return wall_now_us + static_cast<std::int64_t>(monotonic_us - monotonic_now_us);
}

std::string shdr_line(std::int64_t unix_us, const std::string& prefix, const ItemValues& now,
                      const ItemValues* before)
{
    std::string line;
    for (int i = 0; i < shdr_item_count; ++i) {
        // Compares the formatted texts, so a move too small to alter the fourth decimal is no
        // change.
        if (before != nullptr && before->text[i] == now.text[i]) continue;
        line += '|';
        line += prefix;
        line += shdr_item_names[i];
        line += '|';
        line += now.text[i];
    }
    if (line.empty()) return line;
    return shdr_timestamp(unix_us) + line + "\n";
}
