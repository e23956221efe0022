// SPDX-License-Identifier: MIT
// What posmqtt puts on the broker: the topics and the payloads. Dashboards and
// databases read these; their shape is an interface and changes only with care.
//
//   PREFIX/SENDER/position          {"x": 1.2345, "y": -0.5, "z": 0, "w": 12.75,
//                                    "unit": "mm", "mode": "radius",
//                                    "time": "2026-12-24T12:00:00.123Z"}
//   PREFIX/SENDER/status            live | stale
//   PREFIX/SENDER/sender_status     the sender's status datagram as it sent it
//                                   (posreadout-status(5)), or unknown
//   PREFIX/bridge/CLIENT-ID/status  online | offline
//   PREFIX/bridge/CLIENT-ID/ignored {"outside_subnet": 12}
//   PREFIX/bridge/CLIENT-ID/senders ["192.168.1.10", "192.168.1.11"]
//   PREFIX/bridge/CLIENT-ID/stock   (not retained: the bridge's own mark, see BrokerLink)
//
// `senders` lists the senders whose topics the bridge holds on the broker,
// ascending; it goes out before the topics of a sender taken in, so that a
// bridge started again (after a crash too) knows what the runs before left.
//
// SENDER is the sender's IPv4 address with dots. The floats are those of the
// sender's newest datagram in their shortest form that reads back as the same
// float; NaN and the infinities, which JSON cannot carry, are null. `time` is
// when that datagram arrived, in UTC with milliseconds. `unit` ("in", "mm")
// and `mode` (Y's "radius" or "diameter") are what the sender's status said
// then, "unknown" both without one. The status topic stays the signal's, as
// dashboards read it; the sender's own status has a topic of its own.
#pragma once

#include "tools/json_number.h"

#include "common/position_packet.h"
#include "receiver/position_feed.h"

#include <cstdint>
#include <string>
#include <string_view>

std::string position_topic(std::string_view prefix, std::uint32_t sender);
std::string sender_status_topic(std::string_view prefix, std::uint32_t sender);
std::string sender_meaning_topic(std::string_view prefix, std::uint32_t sender);

// The sender's status datagram's text (write_status), or "unknown".
std::string sender_meaning_payload(const SenderStatus* status);
std::string bridge_status_topic(std::string_view prefix, std::string_view client_id);
std::string bridge_ignored_topic(std::string_view prefix, std::string_view client_id);
std::string bridge_senders_topic(std::string_view prefix, std::string_view client_id);
std::string bridge_stock_topic(std::string_view prefix, std::string_view client_id);

// ["192.168.1.10", "192.168.1.11"]: the addresses in the order given.
std::string senders_payload(const std::uint32_t* senders, int count);
// The addresses of a `senders` payload, at most `max` of them, in the order
// written: every dotted quad in double quotes; anything else (a payload of an
// older or damaged kind) is passed over. Returns how many were written.
int read_senders_payload(std::string_view payload, std::uint32_t* out, int max);

// {"outside_subnet": N}: the datagrams from outside the interface's subnets
// the bridge ignored since it started.
std::string ignored_payload(std::uint64_t outside_subnet);

// "live" or "stale"; nothing for a sender not heard yet.
std::string_view sender_status_payload(Liveness liveness);
inline constexpr std::string_view bridge_online = "online";
inline constexpr std::string_view bridge_offline = "offline";

// The JSON object of one position; arrival_unix_us: microseconds since
// 1970-01-01 00:00 UTC.
// `status` is the sender's status then; null: none heard.
std::string position_payload(const PositionPacket& position, std::int64_t arrival_unix_us,
                             const SenderStatus* status = nullptr);

// "2026-12-24T12:00:00.123Z": the time in UTC, milliseconds cut, not rounded.
std::string utc_time_text(std::int64_t unix_us);
