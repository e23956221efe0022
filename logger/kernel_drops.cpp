// SPDX-License-Identifier: MIT
#include "logger/kernel_drops.h"

#include <cstdio>

namespace {

// Turns a growing drop total into text, with DropReport holding what was last told and when. This
// helper maps snprintf's result to the characters stored: an error gives 0, and a cut line gives
// size - 1, so 40 wanted in 32 bytes counts as 31. Callers must rule out size 0 first, or size - 1
// would wrap.
std::size_t written(int n, std::size_t size)
{
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < size ? static_cast<std::size_t>(n) : size - 1;
}

const char* noun(std::uint64_t count) { return count == 1 ? "datagram" : "datagrams"; }

}  // namespace

std::size_t drop_line(DropReport& report, std::uint64_t total, std::uint64_t now_us, char* out,
                      std::size_t size)
{
    if (total <= report.reported || size == 0) return 0;
    // Drops held back here stay in the difference: with 10 reported, a total of 15 that comes too
    // early and 18 later give one line saying 8.
    if (report.any_line && now_us - report.last_line_us < drop_line_interval_us) return 0;
    const std::uint64_t since = total - report.reported;
    report.reported = total;
    report.last_line_us = now_us;
    report.any_line = true;
    return written(std::snprintf(out, size, "%llu %s dropped by the kernel\n",
                                 static_cast<unsigned long long>(since), noun(since)),
                   size);
}

std::size_t drop_total_line(std::uint64_t total, char* out, std::size_t size)
{
    if (size == 0) return 0;
    return written(std::snprintf(out, size, "%llu %s dropped by the kernel in all\n",
                                 static_cast<unsigned long long>(total), noun(total)),
                   size);
}
