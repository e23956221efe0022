// SPDX-License-Identifier: MIT
// The summary of a log whatever it holds: a gap before every record keeps the
// same few gaps in memory (the longest), with the count and length of all;
// values too long for their columns take the exponent form.
#include "tools/posdump/log_summary.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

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
