// SPDX-License-Identifier: MIT
// The SHDR lines posmtc serves to MTConnect agents, as pure functions of the
// positions, the units and the times: what each data item holds, the time
// stamp, and a line of the items that changed.
//
//   2027-01-02T09:47:45.123456Z|avail|AVAILABLE|Xact|25.4000|Yact|-3.1750|Zact|0.5000|Wact|UNAVAILABLE
//
// With several devices every key carries its device's name: "mill3:Xact".
// Positions are in millimetres with four decimals; a position whose unit is
// not known, or that is no finite number, is UNAVAILABLE, and so is every
// position while the sender is not live: no stale number looks current.
#pragma once

#include "common/position_packet.h"

#include <cstdint>
#include <string>

// The data items of one device, in the order of every line.
inline constexpr int shdr_item_count = 5;
inline constexpr int shdr_avail = 0;  // then X, Y, Z, W: item axis + 1
inline constexpr const char* shdr_item_names[shdr_item_count] = {"avail", "Xact", "Yact", "Zact", "Wact"};
inline constexpr const char* shdr_unavailable = "UNAVAILABLE";

// A sender's length unit as far as posmtc knows it.
enum class LengthUnit { unknown, inch, millimetre };

// What the command line says the senders send: --unit for X, Y and Z,
// --w-unit for W (W is in the axis's own unit, a length only when said so).
struct UnitSettings {
    LengthUnit xyz = LengthUnit::unknown;
    LengthUnit w = LengthUnit::unknown;
};

// What a sender's status datagram says its numbers mean, when one came.
struct StatusUnits {
    bool millimetres = false;  // X, Y and Z in millimetres; false: inches
    bool y_diameter = false;   // Y shows the diameter (twice the axis's travel)
    bool four_axes = true;     // false: only X and Y are in use
};

// Per axis, whether its unit is known and the factor that makes millimetres.
struct AxisScale {
    bool known[axis_count] = {false, false, false, false};
    double to_mm[axis_count] = {0, 0, 0, 0};
};

// The scale of each axis: a status, when there is one, says what X, Y and Z
// are (a diameter reading of Y is halved into the axis's position; Z and W
// are not in use on a sender of two axes); without one, --unit does; W is
// known only by --w-unit. Nothing is guessed.
AxisScale axis_scale(const UnitSettings& settings, const StatusUnits* status);

// What every data item of a device holds, as it goes on the line.
struct ItemValues {
    std::string text[shdr_item_count];
};

// The items of a device: AVAILABLE and the positions while live, else
// UNAVAILABLE throughout.
ItemValues item_values(bool live, const PositionPacket& position, const AxisScale& scale);

// One position in millimetres with four decimals ("-3.1750"), or UNAVAILABLE
// when its unit is unknown or it is not a finite number.
std::string position_text(float value, bool known, double to_mm);

// UTC, ISO 8601 with microseconds: "2027-01-02T09:47:45.123456Z".
std::string shdr_timestamp(std::int64_t unix_us);

// The wall-clock time of a monotonic instant, given both clocks read together now.
std::int64_t wall_time_of(std::uint64_t monotonic_us, std::uint64_t monotonic_now_us, std::int64_t wall_now_us);

// The line (with its newline) of the items of `now` that differ from
// `before`, every item when before is null; empty when nothing differs.
// prefix: "" for one device, "mill3:" for several.
std::string shdr_line(std::int64_t unix_us, const std::string& prefix, const ItemValues& now,
                      const ItemValues* before);
