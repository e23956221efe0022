// SPDX-License-Identifier: MIT
// What a log says in a few lines: its span, records and rate, each axis's
// lowest and highest value and the distance it travelled, and the gaps in the
// times longer than half a second (the signal lost): the gaps_kept longest,
// and the count and total length of all, so that the memory stays the same
// whatever the log holds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/posdump/log_reader.h"
#include "tools/posdump/log_statuses.h"

// Longer than this between two records is a gap.
inline constexpr std::uint64_t gap_threshold_ns = 500'000'000;
// The gaps a summary names one by one: the longest.
inline constexpr std::size_t gaps_kept = 20;

struct TimeGap {
    std::uint64_t start_ns = 0;   // the time of the last record before it
    std::uint64_t length_ns = 0;  // to the first record after it
    std::uint64_t after_record = 0;
};

struct AxisSpread {
    bool any = false;  // a finite value was seen
    float min = 0, max = 0;
    double travelled = 0;  // the sum of the steps between finite values
    float last = 0;
};

struct LogSummary {
    std::uint64_t records = 0;
    std::uint64_t timed = 0;  // records with a time
    std::uint64_t first_ns = 0, last_ns = 0;  // of the timed records: the first and the last taken
    AxisSpread axes[axis_count];
    std::vector<TimeGap> gaps;   // the gaps_kept longest so far (a heap: the shortest first)
    std::uint64_t gap_count = 0;  // every gap
    double gaps_total_s = 0;      // their lengths together
    bool any_time = false;
    std::uint64_t previous_ns = 0;
    std::uint64_t previous_number = 0;
    // With the status file: a step across a change of meaning (a unit, Y's
    // mode, a zero at the sender, a restart) is no travel.
    StatusCursor statuses;
    bool have_statuses = false;
    StatusMeaning meaning;  // at the previous record
    bool any_inch = false, any_mm = false;  // units the statuses gave the records
    std::uint64_t meaning_changes = 0;

    void add(const TimedRecord& r);
};

// The unit of X, Y and Z the statuses gave the records: "in", "mm", "in and
// mm" (a unit change in the log), or "units unknown".
const char* summary_units(const LogSummary& s);

// Whether the axis's values changed.
inline bool axis_moved(const AxisSpread& a) { return a.any && a.max > a.min; }

// The summary as posdump prints it, each line ending in a line feed. log_name
// names the log, times_name its times file (empty: none).
std::string summary_text(const LogSummary& s, const std::string& log_name, const std::string& times_name,
                         bool local);
