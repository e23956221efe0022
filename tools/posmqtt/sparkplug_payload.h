// SPDX-License-Identifier: MIT
// Sparkplug B payloads in and out: the few kinds of metric posmqtt sends,
// encoded with protobuf-c from sparkplug_b.proto, and the commands it reads
// back, decoded the same way with a bound on what it takes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Sparkplug B's data types (the numbers on the wire).
enum class SpType : std::uint32_t {
    int64 = 4,
    uint32 = 7,
    uint64 = 8,
    float32 = 9,
    boolean = 11,
    string = 12,
};

struct SpMetric {
    std::string name;  // empty: known by its alias alone (data after a birth)
    bool has_alias = false;
    std::uint64_t alias = 0;
    bool has_timestamp = false;
    std::uint64_t timestamp_ms = 0;
    bool has_type = false;  // a command may leave it out; posmqtt always sends it
    SpType type = SpType::boolean;
    bool is_null = false;
    // The value, in the member its type uses.
    std::uint64_t integer = 0;  // int64 (two's complement), uint32, uint64
    float real = 0.0f;
    bool flag = false;
    std::string text;
    // String properties (Sparkplug's property set), e.g. {"engUnit", "mm"}.
    std::vector<std::pair<std::string, std::string>> properties;
};

struct SpPayload {
    bool has_timestamp = false;
    std::uint64_t timestamp_ms = 0;
    bool has_seq = false;
    std::uint64_t seq = 0;
    std::vector<SpMetric> metrics;
};

// The protobuf bytes of a payload.
std::string sp_encode(const SpPayload& payload);

// A command payload (NCMD) at most this long is decoded; a longer one is not.
inline constexpr std::size_t sp_command_most_bytes = 4096;
// At most this many of its metrics are looked at.
inline constexpr std::size_t sp_command_most_metrics = 64;

// Decodes a payload that came from the broker: false for bytes that are no
// Sparkplug B payload or longer than sp_command_most_bytes. Only the metrics'
// names, aliases, types, scalar values and string properties are taken.
bool sp_decode(std::string_view bytes, SpPayload& out);
