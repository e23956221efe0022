// SPDX-License-Identifier: MIT
// The logger's word on datagrams the kernel dropped before the logger could
// take them (its receive area full: the logger stopped, or slower than the
// senders): at most one line a second while it runs, and the total at the end.
#pragma once

#include <cstddef>
#include <cstdint>

// Least time between two lines about drops.
inline constexpr std::uint64_t drop_line_interval_us = 1'000'000;

struct DropReport {
    std::uint64_t reported = 0;      // the total as of the last line
    std::uint64_t last_line_us = 0;  // when that line was written
    bool any_line = false;
};

// Writes "N datagrams dropped by the kernel\n" ("1 datagram ...") into out
// (N: the drops since the last such line) when the total has grown since that
// line and it was written at least drop_line_interval_us before now_us (the
// first line comes at once). Returns the length written, 0 when no line is due.
std::size_t drop_line(DropReport& report, std::uint64_t total, std::uint64_t now_us, char* out,
                      std::size_t size);

// Writes "N datagrams dropped by the kernel in all\n" into out; returns its length.
std::size_t drop_total_line(std::uint64_t total, char* out, std::size_t size);
