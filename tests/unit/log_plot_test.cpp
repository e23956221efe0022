// SPDX-License-Identifier: MIT
// The plot's buckets and script: every excursion kept, a break at every gap,
// a panel for each axis that moved, quoting that no name gets out of.
#include "tools/posdump/log_plot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds made-up timed records, feeds them in one order to a PlotBuckets and a LogSummary, and
// checks the gnuplot script that plot_script makes from the pair. Most checks work on the script's
// text: block() cuts one named datablock out of it, and the tests count its lines, its blank lines
// or its outliers. The quoting and file-name checks call their functions directly on tables of
// cases. The last test gives up regular time steps and looks only at the size limits.
constexpr std::uint64_t ms = 1'000'000ull;
// Nanoseconds like ms, so start + i * ms puts record i + 1 exactly i milliseconds into the log.
constexpr std::uint64_t start = 1'766'676'000ull * 1'000'000'000ull;

// Marks the record as timed whatever ns holds; a test of a log without times has to clear the flag
// afterwards.
TimedRecord at(std::uint64_t number, std::uint64_t ns, float x, float y = 0, float z = 0, float w = 0)
{
    TimedRecord r;
    r.number = number;
    r.ns = ns;
    r.timed = true;
    r.record.position[axis_x] = x;
    r.record.position[axis_y] = y;
    r.record.position[axis_z] = z;
    r.record.position[axis_w] = w;
    return r;
}

// The lines of the datablock $name in the script.
std::vector<std::string> block(const std::string& script, const std::string& name)
{
    std::vector<std::string> lines;
    // The whole header is matched, dollar sign and line end included, so a mention such as "plot
    // $x " is not taken for the block. A missing block and one without lines both come back empty.
    std::size_t at = script.find("$" + name + " << EOD\n");
    if (at == std::string::npos) return lines;
    at = script.find('\n', at) + 1;
    for (std::size_t end = script.find('\n', at); end != std::string::npos; at = end + 1, end = script.find('\n', at)) {
        const std::string line = script.substr(at, end - at);
        if (line == "EOD") break;
        // Blank lines are kept, since the gap test counts them as breaks.
        lines.push_back(line);
    }
    return lines;
}

// Gives each record to both collectors, so the buckets and the summary handed to plot_script
// describe the same log.
struct Plotted {
    PlotBuckets buckets{true};
    LogSummary summary;
    void add(const TimedRecord& r)
    {
        buckets.add(r);
        summary.add(r);
    }
    std::string script() const { return plot_script(buckets, summary, PlotFormat::png, "fout", "start"); }
};

TEST(Plot, AMillionRecordsKeepEveryExcursionInAFewThousandBuckets)
{
    Plotted p;
    for (std::uint64_t i = 0; i < 1'000'000; ++i) {
        const float x = i == 654'321 ? 50.0f : 1.0f;  // one record out of line
        const float y = i == 123'457 ? -7.0f : static_cast<float>(i % 10);
        p.add(at(i + 1, start + i * ms, x, y));
    }
    EXPECT_LE(p.buckets.buckets().size(), plot_bucket_limit);
    // The floor matters as much as the limit: a handful of very wide buckets would pass the check
    // above and lose the shape of the log.
    EXPECT_GE(p.buckets.buckets().size(), plot_bucket_limit / 2);
    const std::string script = p.script();
    int spikes = 0, dips = 0;
    // Ordinary X is 1 and ordinary Y runs from 0 to 9, so only the two outliers can end in 50 or
    // -7. A count of exactly 1 shows each neither lost nor repeated.
    for (const std::string& line : block(script, "x"))
        spikes += line.ends_with(" 50");
    for (const std::string& line : block(script, "y"))
        dips += line.ends_with(" -7");
    EXPECT_EQ(spikes, 1);
    EXPECT_EQ(dips, 1);
    // Leaves room for two lines a bucket, enough for a low and a high value.
    EXPECT_LE(block(script, "x").size(), 2 * plot_bucket_limit);
    // The path keeps them too: the point where X was 50.
    int path_spikes = 0;
    // Lines of the path lead with X instead of a time, hence the match at the start.
    for (const std::string& line : block(script, "path"))
        path_spikes += line.starts_with("50 ");
    EXPECT_EQ(path_spikes, 1);
}

TEST(Plot, AGapLongerThanHalfASecondBreaksTheLine)
{
    struct Case {
        const char* name;
        std::uint64_t gap_ms;   // between record 500 and 501
        std::size_t records;    // at 1 ms apart
        std::size_t breaks;
    } cases[] = {
        {"no gap", 1, 1000, 0},
        {"half a second is no gap", 500, 1000, 0},
        {"a gap", 501, 1000, 1},
        {"a gap in a long log (buckets wider than the gap)", 700, 3'000'000, 1},
    };
    for (const Case& c : cases) {
        Plotted p;
        std::uint64_t t = start;
        for (std::uint64_t i = 0; i < c.records; ++i) {
            p.add(at(i + 1, t, static_cast<float>(i % 7), 1.0f));
            // Index 499 is record 500, so the long step falls right after it. With a gap of 501,
            // record 500 lies at 499 ms and record 501 at 1000 ms.
            t += i == 499 ? c.gap_ms * ms : ms;
        }
        const std::string script = p.script();
        for (const char* name : {"x", "path"}) {
            std::size_t breaks = 0;
            for (const std::string& line : block(script, name))
                breaks += line.empty();
            // One or two blank lines pass for a single gap; where no gap is expected both bounds
            // are 0, so one blank line fails. In gnuplot a blank line in the data interrupts the
            // drawn line.
            EXPECT_LE(breaks, c.breaks * 2) << c.name << " " << name;
            EXPECT_GE(breaks, c.breaks) << c.name << " " << name;
        }
        EXPECT_EQ(p.summary.gaps.size(), c.breaks) << c.name;
    }
}

TEST(Plot, APanelForEachAxisThatMovedAndThePath)
{
    Plotted p;
    for (std::uint64_t i = 0; i < 10; ++i)
        p.add(at(i + 1, start + i * ms, 1.0f, 2.0f, static_cast<float>(i), 4.0f));
    const std::string script = p.script();
    EXPECT_TRUE(block(script, "x").empty());
    EXPECT_TRUE(block(script, "y").empty());
    // Ten records are few enough that each keeps a line of its own.
    EXPECT_EQ(block(script, "z").size(), 10u);
    EXPECT_TRUE(block(script, "w").empty());
    EXPECT_FALSE(block(script, "path").empty());
    EXPECT_NE(script.find("plot $z "), std::string::npos);
    EXPECT_EQ(script.find("plot $x "), std::string::npos);
    EXPECT_NE(script.find("plot $path "), std::string::npos);
    EXPECT_NE(script.find("set terminal pngcairo"), std::string::npos);
    EXPECT_NE(script.find("set multiplot title 'fout'\n"), std::string::npos);
}

TEST(Plot, WithoutTimesTheRecordNumberIsTheAxis)
{
    PlotBuckets buckets(false);
    LogSummary summary;
    for (std::uint64_t i = 0; i < 5; ++i) {
        TimedRecord r = at(i + 1, 0, static_cast<float>(i));
        // at() has set the flag, and ns is 0 throughout, so only the record number can tell the
        // points apart.
        r.timed = false;
        buckets.add(r);
        summary.add(r);
    }
    const std::string script = plot_script(buckets, summary, PlotFormat::svg, "fout", "");
    EXPECT_EQ(block(script, "x"), (std::vector<std::string>{"1 0", "2 1", "3 2", "4 3", "5 4"}));
    EXPECT_NE(script.find("set xlabel 'record'"), std::string::npos);
    EXPECT_NE(script.find("set terminal svg"), std::string::npos);
}

TEST(Plot, NamesAreQuotedAndFormatsTakenFromTheName)
{
    struct Quote {
        std::string text, quoted;
    } quotes[] = {
        {"fout", "'fout'"},
        {"it's", "'it''s'"},
        {"`rm -rf x` $(y) @z \"q\"", "'`rm -rf x` $(y) @z \"q\"'"},  // nothing is read inside single quotes
        {"a\nb\rc\x7f", "'a?b?c?'"},                                  // no line ends the string early
    };
    // gnuplot's single-quoted strings treat only the doubled quote specially, so backticks and
    // dollar signs pass through unchanged.
    for (const Quote& q : quotes)
        EXPECT_EQ(gnuplot_quoted(q.text), q.quoted);
    // A title holds no quote at all, and only whole UTF-8.
    const Quote titles[] = {
        {"g''';x", "g\u2019\u2019\u2019;x"},
        {"''", "\u2019\u2019"},
        {"caf\u00e9 \u20ac \U0001F600", "caf\u00e9 \u20ac \U0001F600"},
        {"\xff\xfe\xc3", "???"},                   // no UTF-8, and a sequence cut short
        {"\xc0\xaf\xed\xa0\x80", "?????"},         // an overlong slash, a surrogate
        {"a\tb\x1b[2J", "a?b?[2J"},
    };
    // Each bad byte becomes one question mark: FF FE C3 gives three, C0 AF with ED A0 80 gives
    // five.
    for (const Quote& t : titles) {
        const std::string safe = gnuplot_title_text(t.text);
        EXPECT_EQ(safe, t.quoted) << t.text;
        EXPECT_EQ(safe.find('\''), std::string::npos);
    }
    // An empty log will do, since only the title line is looked at.
    const std::string script = plot_script(PlotBuckets(true), LogSummary{}, PlotFormat::svg, "g''';x", "");
    EXPECT_NE(script.find("set multiplot title 'g\u2019\u2019\u2019;x'\n"), std::string::npos);
    struct Name {
        const char* name;
        bool ok;
        PlotFormat format;
    } names[] = {
        {"p.png", true, PlotFormat::png}, {"P.PNG", true, PlotFormat::png}, {"dir.svg/p.svg", true, PlotFormat::svg},
        {"p.gif", false, {}},             {"png", false, {}},               {".svgz", false, {}},
    };
    for (const Name& n : names) {
        PlotFormat f = PlotFormat::png;
        EXPECT_EQ(plot_format_of(n.name, f), n.ok) << n.name;
        // For a refused name the table's format means nothing, so it is compared only on success.
        if (n.ok) {
            EXPECT_EQ(f, n.format) << n.name;
        }
    }
}

}  // namespace

namespace {

// Times at random (a times file of noise): the buckets stay within their
// limit, and the summary beside them keeps its few gaps.
TEST(Plot, TimesAtRandomKeepTheBucketsBounded)
{
    Plotted p;
    std::uint64_t state = 88172645463325252ull;
    for (std::uint64_t i = 0; i < 200'000; ++i) {
        // A xorshift step: the fixed nonzero seed gives the same times on every run, and they jump
        // back as well as forward.
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        p.add(at(i + 1, state, static_cast<float>(i % 13), static_cast<float>(i % 5)));
        // Checked after each record, because a limit exceeded for a moment and then restored would
        // not show at the end.
        ASSERT_LE(p.buckets.buckets().size(), plot_bucket_limit) << "after record " << i + 1;
    }
    EXPECT_LE(p.summary.gaps.size(), gaps_kept);
    // Two lines a bucket as before, plus one more for a break.
    EXPECT_LE(block(p.script(), "x").size(), 2 * plot_bucket_limit + plot_bucket_limit);
}

}  // namespace
