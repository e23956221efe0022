// SPDX-License-Identifier: MIT
// What posmqtt puts on the broker: the topics and the payloads. Dashboards and
// databases read these; their shape is an interface and changes only with care.
//
//   PREFIX/SENDER/position          {"x": 1.2345, "y": -0.5, "z": 0, "w": 12.75,
//                                    "time": "2026-12-24T12:00:00.123Z"}
//   PREFIX/SENDER/status            live | stale
//   PREFIX/bridge/CLIENT-ID/status  online | offline
//   PREFIX/bridge/CLIENT-ID/ignored {"outside_subnet": 12}
//
// SENDER is the sender's IPv4 address with dots. The floats are those of the
// sender's newest datagram in their shortest form that reads back as the same
// float; NaN and the infinities, which JSON cannot carry, are null. `time` is
// when that datagram arrived, in UTC with milliseconds.
#pragma once

#include "tools/json_number.h"

#include "common/position_packet.h"
#include "receiver/position_feed.h"

#include <cstdint>
#include <string>
#include <string_view>

std::string position_topic(std::string_view prefix, std::uint32_t sender);
std::string sender_status_topic(std::string_view prefix, std::uint32_t sender);
std::string bridge_status_topic(std::string_view prefix, std::string_view client_id);
std::string bridge_ignored_topic(std::string_view prefix, std::string_view client_id);

// {"outside_subnet": N}: the datagrams from outside the interface's subnets
// the bridge ignored since it started.
std::string ignored_payload(std::uint64_t outside_subnet);

// "live" or "stale"; nothing for a sender not heard yet.
std::string_view sender_status_payload(Signal signal);
inline constexpr std::string_view bridge_online = "online";
inline constexpr std::string_view bridge_offline = "offline";

// The JSON object of one position; arrival_unix_us: microseconds since
// 1970-01-01 00:00 UTC.
std::string position_payload(const PositionPacket& position, std::int64_t arrival_unix_us);

// "2026-12-24T12:00:00.123Z": the time in UTC, milliseconds cut, not rounded.
std::string utc_time_text(std::int64_t unix_us);
