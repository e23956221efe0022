// SPDX-License-Identifier: MIT
// A log as a picture: each axis that moved against time (or the record number
// when there are no times), one panel each, and the X-Y path, drawn by
// gnuplot from the script made here. A large log is cut into a few thousand
// buckets in time, each keeping the records where every axis was lowest and
// highest, so that no excursion vanishes; a gap longer than half a second
// breaks the lines.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/posdump/log_reader.h"
#include "tools/posdump/log_summary.h"

// Most buckets kept; past it, neighbours are merged two into one.
inline constexpr std::size_t plot_bucket_limit = 4000;

// A record where an axis was at an extreme of its bucket.
struct PlotPoint {
    std::uint64_t seq = 0;  // its place in the log, to keep the points in order
    std::uint64_t key = 0;  // its time since the first record (ns), or its number - 1
    float position[axis_count] = {};
};

struct PlotBucket {
    bool used = false;
    bool broken = false;  // a gap lies between two of its records
    std::uint64_t first_key = 0, last_key = 0;
    PlotPoint low[axis_count], high[axis_count];  // the records at each axis's minimum and maximum
};

class PlotBuckets {
public:
    // timed: keys are times (ns since the first record); else record numbers.
    explicit PlotBuckets(bool timed);
    void add(const TimedRecord& r);
    bool timed() const { return timed_; }
    bool empty() const { return seq_ == 0; }
    std::uint64_t first_ns() const { return first_ns_; }
    const std::vector<PlotBucket>& buckets() const { return buckets_; }
    std::uint64_t width() const { return width_; }

private:
    void merge_pairs();
    bool timed_;
    std::uint64_t width_;
    std::uint64_t first_ns_ = 0;
    std::uint64_t seq_ = 0;
    std::uint64_t previous_key_ = 0;
    std::vector<PlotBucket> buckets_;
};

enum class PlotFormat { png, svg };

// The format a file name asks for: ".png" or ".svg", in any case; false for
// any other name.
bool plot_format_of(const std::string& file_name, PlotFormat& format);

// The gnuplot script that draws the picture on its standard output; the data
// are in the script's own blocks, never read from a file by its name. `title`
// (the log's name and span) is shown in its gnuplot_title_text() form, quoted
// here for gnuplot, never read as a command.
std::string plot_script(const PlotBuckets& buckets, const LogSummary& summary, PlotFormat format,
                        const std::string& title, const std::string& start_text);

// Text for a gnuplot single-quoted string: quotes doubled, control bytes
// replaced by '?'.
std::string gnuplot_quoted(const std::string& text);

// A text (a file's name) as a title shows it, safe in any gnuplot string: each
// single quote becomes U+2019 (a run of doubled quotes is misread by
// gnuplot), control bytes and bytes that are no UTF-8 become '?'.
std::string gnuplot_title_text(const std::string& text);
