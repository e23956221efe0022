// SPDX-License-Identifier: MIT
// The position datagram: the one thing the sender and its receivers share.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>

// Four IEEE-754 single-precision floats in the order X, Y, Z, W, each in the
// sender's own little-endian byte order (not network order): the 16 bytes are
// sent, received and logged exactly as this struct holds them.
static_assert(std::endian::native == std::endian::little,
              "the datagram carries little-endian floats as they lie in memory");

enum Axis : int { axis_x = 0, axis_y = 1, axis_z = 2, axis_w = 3 };
inline constexpr int axis_count = 4;

struct PositionPacket {
    float position[axis_count] = {0.0f, 0.0f, 0.0f, 0.0f};  // X, Y, Z, W
};

inline constexpr std::size_t position_packet_size = 16;
static_assert(sizeof(PositionPacket) == position_packet_size);
static_assert(sizeof(float) == 4 && std::numeric_limits<float>::is_iec559);

// Source and destination port of every position datagram, and the logger's local port.
inline constexpr std::uint16_t position_port = 1001;
