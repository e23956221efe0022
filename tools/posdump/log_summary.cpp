// SPDX-License-Identifier: MIT
#include "tools/posdump/log_summary.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// The heap of the gaps kept: its front is the shortest of them.
bool longer(const TimeGap& a, const TimeGap& b) { return a.length_ns > b.length_ns; }

// Keeps at most gaps_kept gaps without sorting on each call: the shortest one is at the front, so
// one comparison tells whether a new gap belongs. If the shortest kept is 0.6 s, a gap of 0.7 s
// takes its place.
void keep_gap(std::vector<TimeGap>& kept, const TimeGap& gap)
{
    if (kept.size() == gaps_kept) {
        // On equal lengths the gap already kept stays.
        if (gap.length_ns <= kept.front().length_ns) return;
        // pop_heap only moves the shortest gap to the back, where pop_back then removes it.
        std::pop_heap(kept.begin(), kept.end(), longer);
        kept.pop_back();
    }
    kept.push_back(gap);
    std::push_heap(kept.begin(), kept.end(), longer);
}

}  // namespace

const char* summary_units(const LogSummary& s)
{
    return s.any_inch && s.any_mm ? "in and mm" : s.any_mm ? "mm" : s.any_inch ? "in" : "units unknown";
}

// Records must come in log order, as the status cursor only moves forward and each step is taken
// from the record before. A record without a time still counts in records and in the axes, but not
// in the span, the rate or the gaps.
void LogSummary::add(const TimedRecord& r)
{
    ++records;
    bool same_meaning = true;
    if (have_statuses && r.timed) {
        const StatusMeaning now = statuses.at(r.ns);
        same_meaning = now == meaning;
        // The first record has nothing before it to differ from, so it never counts as a change.
        if (!same_meaning && records > 1) ++meaning_changes;
        meaning = now;
        if (now.known) (now.millimetres ? any_mm : any_inch) = true;
    }
    for (int a = 0; a < axis_count; ++a) {
        const float v = r.record.position[a];
        // last stays as it was, so the next step runs from the latest finite value across the nan
        // or infinite ones.
        if (!std::isfinite(v)) continue;
        AxisSpread& s = axes[a];
        if (!s.any) {
            s.any = true;
            s.min = s.max = v;
        } else {
            if (v < s.min) s.min = v;
            if (v > s.max) s.max = v;
            // Only the travel is left out at a change of meaning. From 1.0 in inches to 25.4 in
            // millimetres no distance is added, but max becomes 25.4 and last moves on, so that
            // the next step is measured in the new unit.
            if (same_meaning) s.travelled += std::fabs(static_cast<double>(v) - static_cast<double>(s.last));
        }
        s.last = v;
    }
    if (!r.timed) return;
    ++timed;
    if (!any_time) {
        any_time = true;
        first_ns = r.ns;
    } else if (r.ns > previous_ns && r.ns - previous_ns > gap_threshold_ns) {
        ++gap_count;
        gaps_total_s += static_cast<double>(r.ns - previous_ns) / 1e9;
        keep_gap(gaps, {previous_ns, r.ns - previous_ns, previous_number});
    }
    last_ns = r.ns;
    previous_ns = r.ns;
    previous_number = r.number;
}

namespace {

std::string time_text(std::uint64_t ns, bool local)
{
    char text[time_text_size];
    return std::string(text, format_time(ns, local, text, sizeof text));
}

std::string seconds_text(std::uint64_t ns)
{
    char text[48];
    std::snprintf(text, sizeof text, "%.6f s", static_cast<double>(ns) / 1e9);
    return text;
}

std::string value_text(const AxisSpread& a, float v)
{
    if (!a.any) return "-";
    char text[value_text_size];
    format_value(v, text);
    return text;
}

}  // namespace

std::string summary_text(const LogSummary& s, const std::string& log_name, const std::string& times_name,
                         bool local)
{
    static const char names[axis_count] = {'X', 'Y', 'Z', 'W'};
    std::string out = "log: " + log_name +
                      (times_name.empty() ? ", no times file\n" : ", times from " + times_name + "\n");
    char line[256];
    std::snprintf(line, sizeof line, "records: %llu\n", static_cast<unsigned long long>(s.records));
    out += line;
    if (!times_name.empty() && s.timed < s.records) {
        std::snprintf(line, sizeof line, "records without a time: %llu\n",
                      static_cast<unsigned long long>(s.records - s.timed));
        out += line;
    }
    const bool timed = s.timed > 0;
    if (timed) {
        // A last time earlier than the first gives a span of 0, and so an unknown rate.
        const std::uint64_t span = s.last_ns > s.first_ns ? s.last_ns - s.first_ns : 0;
        out += "span: " + time_text(s.first_ns, local) + " to " + time_text(s.last_ns, local) + " (" +
               seconds_text(span) + ")\n";
        if (span > 0 && s.timed > 1) {
            // The span covers one interval fewer than the timed records: 101 records over 10 s
            // make 10.0 a second.
            std::snprintf(line, sizeof line, "rate: %.1f records a second\n",
                          static_cast<double>(s.timed - 1) / (static_cast<double>(span) / 1e9));
            out += line;
        } else {
            out += "rate: unknown (no time between the first record and the last)\n";
        }
    } else {
        out += "span, rate and gaps: unknown without times\n";
    }
    if (s.records == 0) return out;
    if (!s.have_statuses) {
        out += "units: unknown (no status file)\n";
    } else {
        // summary_units would answer "units unknown", which would repeat the label of this line.
        const char* units = s.any_inch || s.any_mm ? summary_units(s) : "unknown";
        std::snprintf(line, sizeof line,
                      "units: %s (X, Y, Z; W its own); %llu changes of meaning at the sender, not counted as travel\n",
                      units, static_cast<unsigned long long>(s.meaning_changes));
        out += line;
    }
    std::snprintf(line, sizeof line, "axis %14s%14s%14s\n", "min", "max", "travelled");
    out += line;
    for (int a = 0; a < axis_count; ++a) {
        const AxisSpread& x = s.axes[a];
        // snprintf returns the length the whole text needs even when it had to cut it, so the
        // comparison also catches a number longer than this buffer.
        char travelled[value_text_size] = "-";
        // Too long for its column (a log of wild values): with an exponent.
        if (x.any && std::snprintf(travelled, sizeof travelled, "%.4f", x.travelled) >
                         static_cast<int>(value_column_text))
            std::snprintf(travelled, sizeof travelled, "%.6e", x.travelled);
        std::snprintf(line, sizeof line, "%c    %14s%14s%14s\n", names[a], value_text(x, x.min).c_str(),
                      value_text(x, x.max).c_str(), travelled);
        out += line;
    }
    if (timed) {
        std::snprintf(line, sizeof line, "gaps longer than 0.5 s: %llu", static_cast<unsigned long long>(s.gap_count));
        out += line;
        // A copy, because the summary is const and its gaps are in heap order, not the order of
        // the log.
        std::vector<TimeGap> kept = s.gaps;
        if (s.gap_count > kept.size()) {
            double shown_s = 0;
            for (const TimeGap& g : kept)
                shown_s += static_cast<double>(g.length_ns) / 1e9;
            // The two sums add the lengths in different orders, so rounding could leave their
            // difference slightly below zero; max keeps "-0.000000" out of the text.
            std::snprintf(line, sizeof line, " (the %zu longest below; the other %llu together %.6f s)", kept.size(),
                          static_cast<unsigned long long>(s.gap_count - kept.size()),
                          std::max(0.0, s.gaps_total_s - shown_s));
            out += line;
        }
        out += "\n";
        // Equal to the order in which the gaps were met, as long as record numbers rise.
        std::sort(kept.begin(), kept.end(),
                  [](const TimeGap& a, const TimeGap& b) { return a.after_record < b.after_record; });
        for (const TimeGap& g : kept) {
            std::snprintf(line, sizeof line, ", after record %llu\n", static_cast<unsigned long long>(g.after_record));
            out += "  " + time_text(g.start_ns, local) + " for " + seconds_text(g.length_ns) + line;
        }
    }
    return out;
}
