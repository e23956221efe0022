// SPDX-License-Identifier: MIT
// Datagrams from outside the receiving interface's subnets: the subnets as
// the interface has them (read again now and then: an address may come or
// go), the datagrams counted from elsewhere, the latest such source, and when
// a line about them is due (at most once a minute). A machine on the segment
// sends from the segment's own subnet. The logger logs such datagrams like
// every other (the log's readers expect every datagram) and says how many came
// from elsewhere, and in all at the end; the live receivers never show them
// (their feed counts them) and say so in their own words.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/datagram_port.h"
#include "platform/netstack.h"

inline constexpr std::uint64_t outside_line_interval_us = 60'000'000;
// The interface's subnets are read again this often (an address may come or go).
inline constexpr std::uint64_t outside_subnets_refresh_us = 10'000'000;

struct OutsideSources {
    Ipv4Subnet subnets[udp_most_subnets];
    int subnet_count = 0;  // 0: the subnets are not known, and nothing is counted
    std::uint64_t subnets_read_us = 0;
    std::uint64_t count = 0;     // datagrams from outside since the start
    std::uint64_t reported = 0;  // of those, told in a line
    std::uint32_t latest = 0;    // the latest such source, host byte order
    std::uint64_t last_line_us = 0;
    bool any_line = false;
};

// Reads the port's interface's subnets (the ones known stay when they
// cannot be read).
void read_outside_subnets(OutsideSources& outside, DatagramPort& port, std::uint64_t now_us);

// True when the subnets are outside_subnets_refresh_us old (or `now` asks for
// it, as after the interface changed).
inline bool outside_subnets_due(const OutsideSources& outside, std::uint64_t now_us)
{
    return now_us - outside.subnets_read_us >= outside_subnets_refresh_us;
}

// Counts the datagrams whose source lies outside the subnets.
void count_outside(OutsideSources& outside, const UdpDatagram* datagrams, int count);

// True when some came since the last line and that line is at least
// outside_line_interval_us old (or there was none).
bool outside_line_due(const OutsideSources& outside, std::uint64_t now_us);

// Takes those counted since the last line as told at now_us; returns how many.
std::uint64_t outside_told(OutsideSources& outside, std::uint64_t now_us);

// Writes "N datagrams from outside SUBNETS (the latest from ADDRESS)\n" into
// out when some came since the last such line and that line is at least
// outside_line_interval_us old; returns its length, or 0 when no line is due.
std::size_t outside_line(OutsideSources& outside, std::uint64_t now_us, char* out, std::size_t size);

// Writes "N datagrams from outside the subnet in all\n" when any came at all;
// returns its length, or 0.
std::size_t outside_total_line(const OutsideSources& outside, char* out, std::size_t size);
