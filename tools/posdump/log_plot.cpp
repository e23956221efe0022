// SPDX-License-Identifier: MIT
#include "tools/posdump/log_plot.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// Thins a log of any length to a bounded row of buckets and writes those out as a gnuplot script
// that carries its own data. PlotBuckets::add takes the records in log order and doubles the
// bucket width whenever a key falls past the last allowed bucket. plot_script then reads the
// finished buckets: it first writes a datablock for each moved axis and one for the path, then the
// plot commands that refer to those blocks by name. Both halves rely on keys that never decrease
// from one record to the next.
constexpr std::uint64_t first_width_ns = 1'000'000;  // 1 ms: finer than any picture shows

// Offers one point to the low and high of each axis. The whole point is stored, not just the
// value, so the path can later draw X and Y of the same record. A value that is not finite never
// replaces anything, but a first record may have left one in place; the first finite value then
// takes over. On a tie the earlier record stays.
void keep_extremes(PlotBucket& into, const PlotPoint& p)
{
    for (int a = 0; a < axis_count; ++a) {
        const float v = p.position[a];
        if (!std::isfinite(v)) continue;
        const float low = into.low[a].position[a], high = into.high[a].position[a];
        if (!std::isfinite(low) || v < low) into.low[a] = p;
        if (!std::isfinite(high) || v > high) into.high[a] = p;
    }
}

void merge_into(PlotBucket& into, const PlotBucket& from)
{
    if (!from.used) return;
    if (!into.used) {
        into = from;
        return;
    }
    // A gap between the two buckets would vanish once they are one, so it is noted here. The
    // unsigned difference cannot wrap, because from lies later in the row than into.
    into.broken = into.broken || from.broken || from.first_key - into.last_key > gap_threshold_ns;
    into.last_key = from.last_key;
    for (int a = 0; a < axis_count; ++a) {
        keep_extremes(into, from.low[a]);
        keep_extremes(into, from.high[a]);
    }
}

}  // namespace

PlotBuckets::PlotBuckets(bool timed) : timed_(timed), width_(timed ? first_width_ns : 1) {}

void PlotBuckets::merge_pairs()
{
    // Bucket i goes to i / 2, which is where its keys fall at twice the width; an odd last bucket
    // moves over alone.
    std::vector<PlotBucket> merged((buckets_.size() + 1) / 2);
    for (std::size_t i = 0; i < buckets_.size(); ++i)
        merge_into(merged[i / 2], buckets_[i]);
    buckets_.swap(merged);
    width_ *= 2;
}

void PlotBuckets::add(const TimedRecord& r)
{
    if (timed_ && !r.timed) return;  // no place in time for it
    // Must run before seq_ is counted up below: seq_ is 0 only for the first record that is kept,
    // and its time becomes the origin of the keys.
    if (seq_ == 0 && timed_) first_ns_ = r.ns;
    PlotPoint p;
    p.seq = seq_++;
    // A time before the origin becomes key 0, since the unsigned subtraction would otherwise wrap
    // to a huge key.
    p.key = timed_ ? (r.ns > first_ns_ ? r.ns - first_ns_ : 0) : r.number - 1;
    std::copy(r.record.position, r.record.position + axis_count, p.position);
    if (p.key < previous_key_) p.key = previous_key_;  // a clock set back: the line goes on
    // One record may need several merges. With times, 4000 buckets of 1 ms reach 4 s; a record
    // 3600 s in doubles the width ten times, to 1.024 s, and lands in bucket 3515.
    while (p.key / width_ >= plot_bucket_limit)
        merge_pairs();
    const std::size_t index = static_cast<std::size_t>(p.key / width_);
    // Buckets skipped by a jump in time stay unused, and datablock passes over them.
    if (index >= buckets_.size()) buckets_.resize(index + 1);
    PlotBucket& b = buckets_[index];
    if (!b.used) {
        b.used = true;
        b.first_key = p.key;
        for (int a = 0; a < axis_count; ++a)
            b.low[a] = b.high[a] = p;
    } else {
        // With keys in order, the previous record lies in this same bucket, so the difference is
        // the gap just before this record.
        if (timed_ && p.key - previous_key_ > gap_threshold_ns) b.broken = true;
        keep_extremes(b, p);
    }
    b.last_key = p.key;
    previous_key_ = p.key;
}

bool plot_format_of(const std::string& file_name, PlotFormat& format)
{
    // Compares the last four characters only, so a name that is just ".PNG" counts as well; on
    // false, format is left untouched.
    std::string end = file_name.size() >= 4 ? file_name.substr(file_name.size() - 4) : "";
    for (char& c : end)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (end == ".png") format = PlotFormat::png;
    else if (end == ".svg") format = PlotFormat::svg;
    else return false;
    return true;
}

std::string gnuplot_quoted(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        // The cast matters where char is signed: the bytes of a UTF-8 character would be negative
        // there, count as below 0x20 and turn into '?'.
        if (c == '\'') out += "''";
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) out += '?';
        else out += c;
    }
    return out + "'";
}

std::string gnuplot_title_text(const std::string& text)
{
    std::string out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c == '\'') {
            out += "\u2019";  // RIGHT SINGLE QUOTATION MARK
            ++i;
            continue;
        }
        if (c < 0x80) {
            out += c < 0x20 || c == 0x7f ? '?' : static_cast<char>(c);
            ++i;
            continue;
        }
        // A whole, shortest UTF-8 sequence of a character stays; any other byte is '?'.
        const std::size_t length = c >= 0xc2 && c <= 0xdf   ? 2
                                   : c >= 0xe0 && c <= 0xef ? 3
                                   : c >= 0xf0 && c <= 0xf4 ? 4
                                                            : 0;
        // The length is tested first, so a sequence cut off by the end of the text is never read
        // past it.
        bool whole = length != 0 && i + length <= size;
        for (std::size_t k = 1; whole && k < length; ++k)
            whole = (bytes[i + k] & 0xc0) == 0x80;
        // For these four lead bytes the second byte has a narrower range than 0x80 to 0xBF; the
        // later bytes need no further test.
        if (whole && length >= 3) {
            const unsigned second = bytes[i + 1];
            if (c == 0xe0 && second < 0xa0) whole = false;   // too long a form
            if (c == 0xed && second >= 0xa0) whole = false;  // a surrogate
            if (c == 0xf0 && second < 0x90) whole = false;   // too long a form
            if (c == 0xf4 && second >= 0x90) whole = false;  // past U+10FFFF
        }
        // Only the lead byte is replaced and the scan resumes at the next one, so 0xE2 followed by
        // 'A' gives "?A" and the letter survives.
        if (!whole) {
            out += '?';
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

namespace {

// The x value of a point: seconds since the first record, or the record number.
double x_of(const PlotBuckets& b, std::uint64_t key)
{
    return b.timed() ? static_cast<double>(key) / 1e9 : static_cast<double>(key + 1);
}

// The points of one bucket for a panel, in the order they were logged.
void bucket_points(const PlotBucket& b, const int* axes, int axis_total, std::vector<const PlotPoint*>& points)
{
    points.clear();
    for (int i = 0; i < axis_total; ++i) {
        points.push_back(&b.low[axes[i]]);
        points.push_back(&b.high[axes[i]]);
    }
    // One record can be the extreme of several axes and then appears more than once; sorting by
    // seq puts the copies side by side, where unique drops them.
    std::sort(points.begin(), points.end(), [](const PlotPoint* l, const PlotPoint* r) { return l->seq < r->seq; });
    points.erase(std::unique(points.begin(), points.end(),
                             [](const PlotPoint* l, const PlotPoint* r) { return l->seq == r->seq; }),
                 points.end());
}

// A datablock of one panel: an axis against time (path false) or Y against X.
std::string datablock(const PlotBuckets& pb, const char* name, int axis, bool path)
{
    std::string out = std::string("$") + name + " << EOD\n";
    const int path_axes[2] = {axis_x, axis_y};
    std::vector<const PlotPoint*> points;
    const PlotBucket* previous = nullptr;
    char line[128];
    for (const PlotBucket& b : pb.buckets()) {
        if (!b.used) continue;
        // Where the gap lies inside a broken bucket is not recorded, so the line is interrupted
        // both before and after such a bucket.
        const bool gap_before = previous != nullptr && pb.timed() &&
                                (previous->broken || b.broken || b.first_key - previous->last_key > gap_threshold_ns);
        if (gap_before) out += "\n";  // a blank line: gnuplot breaks the line here
        // A panel of one axis passes the address of axis as an array of one; the path needs the
        // extremes of both X and Y.
        bucket_points(b, path ? path_axes : &axis, path ? 2 : 1, points);
        for (const PlotPoint* p : points) {
            // Nine significant digits are enough to tell any two float values apart.
            const int n = path ? std::snprintf(line, sizeof line, "%.9g %.9g\n", static_cast<double>(p->position[axis_x]),
                                               static_cast<double>(p->position[axis_y]))
                               : std::snprintf(line, sizeof line, "%.9g %.9g\n", x_of(pb, p->key),
                                               static_cast<double>(p->position[axis]));
            if (n > 0) out.append(line, static_cast<std::size_t>(n));
        }
        previous = &b;
    }
    return out + "EOD\n";
}

}  // namespace

std::string plot_script(const PlotBuckets& pb, const LogSummary& summary, PlotFormat format,
                        const std::string& title, const std::string& start_text)
{
    static const char* const names[axis_count] = {"x", "y", "z", "w"};
    static const char* const labels[axis_count] = {"X", "Y", "Z", "W"};
    std::vector<int> moved;
    for (int a = 0; a < axis_count; ++a)
        if (axis_moved(summary.axes[a])) moved.push_back(a);
    const int width = 1000, height = 220 * static_cast<int>(moved.size()) + 520;

    std::string s;
    char line[256];
    if (format == PlotFormat::png)
        std::snprintf(line, sizeof line, "set terminal pngcairo size %d,%d noenhanced font 'sans,10'\n", width, height);
    else
        std::snprintf(line, sizeof line, "set terminal svg size %d,%d noenhanced font 'sans,10'\n", width, height);
    s += line;
    // The fixed left margin keeps the panels' left edges in line, however wide their tick labels
    // are.
    s += "set encoding utf8\nset grid\nset key off\nset lmargin 10\n";
    for (const int a : moved)
        s += datablock(pb, names[a], a, false);
    s += datablock(pb, "path", axis_x, true);

    // The title holds a file's name: in a form with no quote in it (gnuplot
    // misreads some runs of doubled quotes) and valid UTF-8.
    s += "set multiplot title " + gnuplot_quoted(gnuplot_title_text(title)) + "\n";
    // Each axis a strip, the path a square below.
    const double path_share = 500.0 / height;
    // The strips share what the path and the 4 % kept for the title leave. Three moved axes give a
    // height of 1180, a path share of 0.4237 and strips of 0.1788, so the last strip ends where
    // the path begins.
    const double strip = moved.empty() ? 0 : (1.0 - path_share - 0.04) / static_cast<double>(moved.size());
    double top = 0.96;
    const std::string x_label =
        pb.timed() ? "seconds since " + start_text : std::string("record");
    for (const int a : moved) {
        // gnuplot counts the origin from the bottom left, hence top - strip.
        std::snprintf(line, sizeof line, "set origin 0,%.4f\nset size 1,%.4f\n", top - strip, strip);
        s += line;
        s += "set xlabel " + gnuplot_quoted(x_label) + "\n";
        // The unit beside X, Y and Z as the status file gives it; W has its own.
        const std::string unit = a == axis_w ? "" : std::string(" (") + summary_units(summary) + ")";
        s += std::string("set ylabel '") + labels[a] + unit + "'\n";
        s += std::string("plot $") + names[a] + " using 1:2 with lines lw 1 lc rgb '#1f5fa8'\n";
        top -= strip;
    }
    // A ratio of -1 gives X and Y the same length per unit, so the path keeps its true shape.
    std::snprintf(line, sizeof line, "set origin 0.2,0\nset size ratio -1 0.6,%.4f\n", path_share);
    s += line;
    const std::string unit = std::string(" (") + summary_units(summary) + ")";
    s += "set title 'X–Y path'\nset xlabel 'X" + unit + "'\nset ylabel 'Y" + unit + "'\n";
    // When no axis moved, the path is a single spot, which a line would not show.
    s += std::string("plot $path using 1:2 with ") + (moved.empty() ? "points pt 7" : "lines lw 1") +
         " lc rgb '#a83a1f'\n";
    s += "unset multiplot\n";
    return s;
}
