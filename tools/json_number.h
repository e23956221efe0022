// SPDX-License-Identifier: MIT
// Numbers in the JSON that posweb and posmqtt write: a float in its shortest
// form that reads back as the same float, and null for NaN and the infinities,
// which JSON cannot carry.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

inline void append_json_float(std::string& out, float value)
{
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char text[32];  // the longest shortest form of a float is 15 characters
    const auto done = std::to_chars(text, text + sizeof text, value);
    out.append(text, done.ptr);
}

inline void append_json_number(std::string& out, std::uint64_t value)
{
    char text[24];
    const auto done = std::to_chars(text, text + sizeof text, value);
    out.append(text, done.ptr);
}
