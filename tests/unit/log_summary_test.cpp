// SPDX-License-Identifier: MIT
// The summary of a log whatever it holds: a gap before every record keeps the
// same few gaps in memory (the longest), with the count and length of all;
// values too long for their columns take the exponent form.
#include "tools/posdump/log_summary.h"
#include "tools/posdump/log_plot.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/log_files.h"

namespace {

constexpr std::uint64_t second = 1'000'000'000ull;
constexpr std::uint64_t start = 1'766'676'000ull * second;

TimedRecord at(std::uint64_t number, std::uint64_t ns, float x = 0)
{
    TimedRecord r;
    r.number = number;
    r.ns = ns;
    r.timed = true;
    r.record.position[axis_x] = x;
    return r;
}

TEST(LogSummary, AGapBeforeEveryRecordKeepsOnlyTheLongest)
{
    LogSummary s;
    std::uint64_t t = start;
    constexpr std::uint64_t records = 200'000;
    double total_s = 0;
    for (std::uint64_t i = 1; i <= records; ++i) {
        s.add(at(i, t));
        // 1 s apart, and every 1000th record 10 s + i ns after the one before.
        const std::uint64_t step = i % 1000 == 0 ? 10 * second + i : second;
        t += step;
        if (i < records) total_s += static_cast<double>(step) / 1e9;
        ASSERT_LE(s.gaps.capacity(), 2 * gaps_kept) << "after record " << i;  // the memory stays put
    }
    EXPECT_EQ(s.gap_count, records - 1);
    ASSERT_EQ(s.gaps.size(), gaps_kept);
    EXPECT_NEAR(s.gaps_total_s, total_s, 1e-3);
    // The 20 longest: the last twenty of the 10-second ones.
    for (const TimeGap& g : s.gaps) {
        EXPECT_EQ(g.after_record % 1000, 0u);
        EXPECT_GE(g.after_record, records - 20 * 1000);
    }
    const std::string text = summary_text(s, "fout", "fout.time", false);
    EXPECT_NE(text.find("gaps longer than 0.5 s: 199999 (the 20 longest below; the other 199979 together "),
              std::string::npos)
        << text.substr(0, 600);
    // In the order of the log: after records 180000 ... 199000.
    const std::size_t first = text.find("after record ");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.compare(first, 19, "after record 180000"), 0) << text.substr(first, 40);
}

TEST(LogSummary, TimesAtRandomStayBounded)
{
    LogSummary s;
    std::mt19937_64 random(7);
    for (std::uint64_t i = 1; i <= 100'000; ++i)
        s.add(at(i, random()));
    EXPECT_EQ(s.gaps.size(), gaps_kept);
    EXPECT_GT(s.gap_count, 40'000u);
}

TEST(LogSummary, LargeValuesKeepTheirColumns)
{
    LogSummary s;
    const float big = std::numeric_limits<float>::max();
    s.add(at(1, start, -big));
    s.add(at(2, start + 1, big));
    const std::string text = summary_text(s, "fout", "", false);
    EXPECT_NE(text.find("X     -3.402823e+38 +3.402823e+38  6.805647e+38\n"), std::string::npos) << text;
}

}  // namespace

// With the status file beside the log: the units the sender gave, and a unit
// change or a zero at the sender is no travel.
namespace status_lines {

constexpr std::uint64_t second = 1'000'000'000;

std::string line_of(std::uint64_t ns, const SenderStatus& s)
{
    char text[status_datagram_most];
    const std::size_t n = write_status(s, text);
    char line[status_line_most];
    return std::string(line, put_status_line(ns, reinterpret_cast<const unsigned char*>(text), n, line));
}

SenderStatus status(bool millimetres, double zeroed_x = 0)
{
    SenderStatus s;
    s.run = 7;
    s.millimetres = millimetres;
    s.zeroed[axis_x] = zeroed_x;
    s.counts_per_inch[0] = s.counts_per_inch[1] = s.counts_per_inch[2] = 1000;
    s.w_counts_per_unit = 20.5254f;
    return s;
}

std::vector<StatusAt> read_lines(const std::string& text, std::uint64_t* skipped)
{
    std::FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "rb");
    EXPECT_NE(f, nullptr);
    std::vector<StatusAt> out = read_status_file(f, skipped);
    std::fclose(f);
    return out;
}

TEST(LogSummary, AUnitChangeOrAZeroAtTheSenderIsNoTravel)
{
    // Inches from 0.5 s, mm from 3.5 s, X zeroed at 5.5 s; a forged line and a
    // cut one between are skipped.
    const std::string file = line_of(second / 2, status(false)) + "12 {\"v\":1}\n" +
                             line_of(3 * second + second / 2, status(true)) + "99 {\"v\":1,\"run\n" +
                             line_of(5 * second + second / 2, status(true, 30.98));
    std::uint64_t skipped = 0;
    const std::vector<StatusAt> statuses = read_lines(file, &skipped);
    ASSERT_EQ(statuses.size(), 3u);
    EXPECT_EQ(skipped, 2u);

    const float x[] = {1.0f, 1.1f, 1.2f, 30.48f, 30.98f, 0.0f, 0.5f};
    const auto summed = [&](bool with_statuses) {
        LogSummary s;
        if (with_statuses) {
            s.statuses = StatusCursor(&statuses);
            s.have_statuses = true;
        }
        for (int i = 0; i < 7; ++i) {
            TimedRecord r;
            r.number = static_cast<std::uint64_t>(i + 1);
            r.record.position[axis_x] = x[i];
            r.ns = static_cast<std::uint64_t>(i + 1) * second;
            r.timed = true;
            s.add(r);
        }
        return s;
    };
    // Without the statuses every step counts.
    EXPECT_NEAR(summed(false).axes[axis_x].travelled, 0.1 + 0.1 + 29.28 + 0.5 + 30.98 + 0.5, 1e-4);
    const LogSummary s = summed(true);
    EXPECT_NEAR(s.axes[axis_x].travelled, 0.1 + 0.1 + 0.5 + 0.5, 1e-4);
    EXPECT_EQ(s.meaning_changes, 2u);
    const std::string text = summary_text(s, "fout", "fout.time", false);
    EXPECT_NE(text.find("units: in and mm (X, Y, Z; W its own); 2 changes of meaning at the sender, not counted as travel\n"),
              std::string::npos)
        << text;
    EXPECT_NE(summary_text(summed(false), "fout", "fout.time", false).find("units: unknown (no status file)\n"),
              std::string::npos);
    // The plot's labels carry the unit; W has its own.
    const std::string script = plot_script(PlotBuckets(true), s, PlotFormat::svg, "fout", "");
    EXPECT_NE(script.find("set ylabel 'X (in and mm)'\n"), std::string::npos) << script;
    EXPECT_NE(script.find("set xlabel 'X (in and mm)'\nset ylabel 'Y (in and mm)'\n"), std::string::npos) << script;
    EXPECT_NE(plot_script(PlotBuckets(true), summed(false), PlotFormat::svg, "fout", "").find("set ylabel 'X (units unknown)'\n"),
              std::string::npos);
}

}  // namespace status_lines
