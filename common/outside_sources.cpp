// SPDX-License-Identifier: MIT
#include "common/outside_sources.h"

#include <cstdio>
#include <string>

#include "platform/ipv4_text.h"

namespace {

// Turns snprintf's result, the length the whole line would have had, into the characters that are
// in the buffer: with a size of 64 a result of 80 gives 63, as the last byte holds the terminating
// zero. An error or an empty buffer gives 0.
std::size_t written(int n, std::size_t size)
{
    if (n <= 0 || size == 0) return 0;
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

const char* datagrams_word(std::uint64_t n) { return n == 1 ? "datagram" : "datagrams"; }

}  // namespace

void read_outside_subnets(OutsideSources& outside, DatagramPort& port, std::uint64_t now_us)
{
    // Stamped before the read, so that after a failed read too outside_subnets_due waits a full
    // interval before asking for another.
    outside.subnets_read_us = now_us;
    Ipv4Subnet subnets[udp_most_subnets];
    const int count = port.subnets(subnets, udp_most_subnets);
    if (count < 0) return;
    for (int i = 0; i < count; ++i)
        outside.subnets[i] = subnets[i];
    outside.subnet_count = count;
}

void count_outside(OutsideSources& outside, const UdpDatagram* datagrams, int count)
{
    if (outside.subnet_count == 0) return;
    for (int i = 0; i < count; ++i) {
        if (ipv4_on_subnets(datagrams[i].source, outside.subnets, outside.subnet_count)) continue;
        ++outside.count;
        outside.latest = datagrams[i].source;
    }
}

bool outside_line_due(const OutsideSources& outside, std::uint64_t now_us)
{
    if (outside.count == outside.reported) return false;
    // any_line lets the first line out at once; after a line at 100'000'000 the next may come from
    // 160'000'000 on.
    return !outside.any_line || now_us - outside.last_line_us >= outside_line_interval_us;
}

std::uint64_t outside_told(OutsideSources& outside, std::uint64_t now_us)
{
    // count runs on for the total at the end, and only reported catches up: with count 12 and
    // reported 5 this returns 7 and leaves both at 12.
    const std::uint64_t n = outside.count - outside.reported;
    outside.reported = outside.count;
    outside.last_line_us = now_us;
    outside.any_line = true;
    return n;
}

std::size_t outside_line(OutsideSources& outside, std::uint64_t now_us, char* out, std::size_t size)
{
    if (!outside_line_due(outside, now_us)) return 0;
    const std::string subnets = subnets_text(outside.subnets, outside.subnet_count);
    const std::string latest = ipv4_text(outside.latest);
    // Reached only when a line is due; from here the datagrams are taken as told, even if the line
    // is cut to fit out.
    const std::uint64_t n = outside_told(outside, now_us);
    return written(std::snprintf(out, size, "%llu %s from outside %s (the latest from %s)\n",
                                 static_cast<unsigned long long>(n), datagrams_word(n), subnets.c_str(),
                                 latest.c_str()),
                   size);
}

std::size_t outside_total_line(const OutsideSources& outside, char* out, std::size_t size)
{
    if (outside.count == 0) return 0;
    return written(std::snprintf(out, size, "%llu %s from outside the subnet in all\n",
                                 static_cast<unsigned long long>(outside.count), datagrams_word(outside.count)),
                   size);
}
