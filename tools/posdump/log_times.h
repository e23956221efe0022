// SPDX-License-Identifier: MIT
// The times of a log's records (fout.time, its entries as common/log_files.h
// describes them) as posdump shows them (ISO 8601 with microseconds, in UTC or the local
// time zone) and as its --since and --until take them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/log_files.h"

// "2026-12-25T15:37:06.123456Z" (UTC), or with `local` the time in the local
// time zone with its offset, "2026-12-25T16:37:06.123456+01:00". Microseconds
// are cut, not rounded. Returns the length written to out, time_text_size
// always being enough.
inline constexpr std::size_t time_text_size = 40;
std::size_t format_time(std::uint64_t ns, bool local, char* out, std::size_t out_size);

// A moment as --since and --until take it: a date and a time of day
// ("2026-12-25T14:03", "2026-12-25 14:03:07.25", "2026-12-25"), or a time of
// day alone ("14:03"), which falls on the day of the log's first record. Then
// "Z" or an offset ("+01:00", "-0500"); without either the time is UTC, or the
// local time zone's with --local.
struct TimeSelection {
    bool time_of_day = false;  // no date: on the day of the log's first record
    bool zoned = false;        // the text gave Z or an offset
    int offset_s = 0;          // the offset given (east of UTC positive)
    int year = 1970, month = 1, day = 1;
    int hour = 0, minute = 0, second = 0;
    std::uint32_t nanosecond = 0;
};

// Reads `text`; false when it is none of the forms above or names no real day
// and time.
bool parse_time_selection(std::string_view text, TimeSelection& selection);

// The moment in nanoseconds since the Unix epoch, a time of day taking its day
// from first_ns (in UTC, or the local time zone with `local`). A moment before
// the epoch gives 0.
std::uint64_t resolve_time_selection(const TimeSelection& selection, bool local, std::uint64_t first_ns);
