// SPDX-License-Identifier: MIT
// The status datagram: what the four numbers of the position datagram mean.
// The sender broadcasts it beside its positions (port 1002 by default), before
// its first position, once a second and after each key that changes the
// meaning (u, d, x, y, z, w). Described once here; written by possend and read
// by every receiver through these two calls; the reference is
// posreadout-status(5).
//
// Its form is one JSON object on one line, printable ASCII, at most
// status_datagram_most bytes, every key always present, in this order:
//   {"v":1,"run":"9f86d081884c7d65","seq":17,"title":"Mill 2","axes":"XYZW",
//    "unit":"mm","w_unit":"own","y":"radius","zeroed":[0,1.25,0,0],
//    "counts_per_inch":[10000,10000,10000],"w_counts_per_unit":20.5254,
//    "comp":["-","LT","-","R"],"max_rate":0}
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/position_packet.h"

// The default port of the status datagram (netstack.cfg's status_port).
inline constexpr std::uint16_t status_port_default = 1002;
// The longest status datagram; a longer one is refused whole.
inline constexpr std::size_t status_datagram_most = 512;
// The version this build writes and the only one it reads.
inline constexpr int status_version = 1;
// The most characters of the setup file's title line it carries.
inline constexpr std::size_t status_title_most = 64;

// Significant digits of each zeroed value on the wire.
inline constexpr int status_zeroed_digits = 10;

// Which compensation of comp.cfg applies to an axis (bits of SenderStatus::comp).
inline constexpr std::uint8_t status_comp_linear = 0x01;
inline constexpr std::uint8_t status_comp_table = 0x02;
inline constexpr std::uint8_t status_comp_reversal = 0x04;

struct SenderStatus {
    std::uint64_t run = 0;       // this run's identity: random, chosen at the sender's start
    std::uint32_t sequence = 0;  // 0 for the first of the run, one more for each sent (wraps)
    char title[status_title_most + 1] = "";  // the setup file's title line: printable ASCII, no " or backslash
    bool four_axes = true;    // "XYZW"; false: "XY"
    bool millimetres = false;  // X, Y and Z in millimetres; false: inches. W is always in its own unit.
    bool diameter = false;     // Y shows the diameter; false: the radius
    // Per axis, what the sender's zero keys have taken away since its start,
    // in the unit and mode shown: position + zeroed = position since the start
    // (carried to status_zeroed_digits significant digits).
    double zeroed[axis_count] = {0, 0, 0, 0};
    std::int32_t counts_per_inch[3] = {0, 0, 0};  // X, Y, Z resolution (kel.cfg), above 0
    float w_counts_per_unit = 0;                  // W resolution, counts per its own unit, above 0
    std::uint8_t comp[axis_count] = {0, 0, 0, 0};  // status_comp_* bits per axis
    std::uint32_t max_rate = 0;                    // netstack.cfg's max_rate; 0: no limit
};

// "in" or "mm", the unit of X, Y and Z as displays name it.
constexpr const char* status_unit_name(const SenderStatus& s) { return s.millimetres ? "mm" : "in"; }

// A title line made fit to carry: at most status_title_most characters,
// trailing blanks and a carriage return dropped, every byte that is not
// printable ASCII, '"' or '\' made '?'.
void set_status_title(SenderStatus& status, std::string_view line);

// Writes the datagram's text into out (no terminating zero) and returns its
// length (never more than status_datagram_most). Allocates nothing.
std::size_t write_status(const SenderStatus& status, char (&out)[status_datagram_most]);

// Reads a datagram's payload, untrusted. Strict: at most
// status_datagram_most bytes of printable ASCII; one JSON object holding
// exactly the keys above, each once, each of its type and range; version 1.
// Returns an empty string and fills `status`, or says in one line what is
// wrong (status is then left as it was).
std::string read_status(std::string_view text, SenderStatus& status);
