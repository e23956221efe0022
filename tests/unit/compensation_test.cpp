// SPDX-License-Identifier: MIT
// comp.cfg read line by line, and the corrections it gives through the
// trackers: linear, segmented, reversal, their combination, zeroing mid-table.
#include "sender/compensation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "sender/axis_tracker.h"
#include "sender/setup_file.h"
#include "tests/support/recording_bus.h"
#include "tests/support/temp_dir.h"

namespace {

// ---- reading the file --------------------------------------------------------

struct LineCase {
    // Also becomes the googletest parameter name, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    std::string text;
    int errors;
    std::vector<std::string> message_parts;  // one per message, in order
    std::vector<bool> bad;                   // X, Y, Z, W run uncompensated
};

// googletest finds this by argument-dependent lookup and prints the name of a failing case instead
// of the raw bytes of the struct.
void PrintTo(const LineCase& c, std::ostream* out) { *out << c.name; }

class CompLines : public ::testing::TestWithParam<LineCase> {};

// Each expected part is searched for within its message, so a case pins only the wording it cares
// about, while the number and the order of the messages must match exactly.
TEST_P(CompLines, NamedOnOneLineEachAndTheirAxisUncompensated)
{
    const LineCase& c = GetParam();
    const CompFile file = read_comp_text(c.text, "");
    EXPECT_EQ(file.errors, c.errors);
    // Stops the test here on a mismatch, because the loop below indexes messages by the position
    // of the expected part.
    ASSERT_EQ(file.messages.size(), c.message_parts.size());
    for (std::size_t i = 0; i < c.message_parts.size(); ++i) {
        EXPECT_NE(file.messages[i].find(c.message_parts[i]), std::string::npos)
            << '"' << file.messages[i] << "\" lacks \"" << c.message_parts[i] << '"';
        EXPECT_EQ(file.messages[i].find('\n'), std::string::npos);
    }
    // All four axes are compared, so a bad line of one axis that also disabled another would show.
    for (int a = 0; a < axis_count; ++a)
        EXPECT_EQ(file.axes[a].bad, c.bad[a]) << "axis " << a;
}

// Builds "0:0, 1:0, 2:0" and so on as one line. 1000 points make about 6900 bytes, below the
// 8192-byte limit of a line, so the case with 1001 points meets the limit on points and not the
// one on length.
std::string rising_table(std::size_t points)
{
    std::string text = "x.table = ";
    for (std::size_t i = 0; i < points; ++i)
        text += (i ? ", " : "") + std::to_string(i) + ":0";
    return text + "\n";
}

const std::vector<bool> none_bad{false, false, false, false}, x_bad{true, false, false, false};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Lines, CompLines,
    ::testing::Values(
        LineCase{"good_lines_with_comments", "# the mill\n\nx.linear_ppm = -30  # from the laser\n"
                 "Y.standard = 500.000\ny.reading = 499.950\nz.table = -1:0.001, 0:0, 10:-0.002\n"
                 "w.reversal = 0.012\n", 0, {}, none_bad},
        LineCase{"number_with_trailing_text", "x.linear_ppm = -30 ppm\n", 1,
                 {"comp.cfg line 1: x.linear_ppm \"-30 ppm\" is not a number; X runs uncompensated"}, x_bad},
        LineCase{"unknown_key_of_an_axis", "x.linear = 5\ny.linear_ppm = 3\n", 1,
                 {"comp.cfg line 1: unknown key \"x.linear\"; X runs uncompensated"}, x_bad},
        LineCase{"unknown_key_of_no_axis", "scale = 5\nq.linear_ppm = 3\n", 2,
                 {"comp.cfg line 1: unknown key \"scale\"", "comp.cfg line 2: unknown key \"q.linear_ppm\""}, none_bad},
        LineCase{"no_equals", "x.linear_ppm 5\n", 1, {"comp.cfg line 1: \"x.linear_ppm 5\" is not key = value"}, none_bad},
        LineCase{"table_not_rising", "x.table = 0:0, 10:0.01, 10:0.02\n", 1,
                 {"comp.cfg line 1: x.table: not rising at 10; X runs uncompensated"}, x_bad},
        LineCase{"table_item_not_a_pair", "x.table = 0:0, 10 0.01\n", 1,
                 {"x.table: \"10 0.01\" is not POSITION:ERROR; X runs uncompensated"}, x_bad},
        LineCase{"table_of_1000_points", rising_table(1000), 0, {}, none_bad},
        LineCase{"table_of_1001_points", rising_table(1001), 1, {"x.table: more than 1000 points"}, x_bad},
        LineCase{"line_past_the_limit", "x.table = 0:0" + std::string(10000, ' ') + ", 1:0\n", 1,
                 {"comp.cfg line 1: \"x.table\" is longer than 8192 bytes"}, x_bad},
        LineCase{"two_tables", "x.table = 0:0\nx.table_file = t\n", 1, {"the axis has a table already"}, x_bad},
        LineCase{"given_twice", "x.linear_ppm = 1\nx.linear_ppm = 2\n", 1, {"x.linear_ppm given twice"}, x_bad},
        LineCase{"standard_without_reading", "x.standard = 500\n", 1,
                 {"comp.cfg: x.standard without x.reading; X runs uncompensated"}, x_bad},
        LineCase{"both_ways_of_linear", "x.standard = 500\nx.reading = 499\nx.linear_ppm = 3\n", 1,
                 {"x.linear_ppm and x.standard both given"}, x_bad},
        LineCase{"reading_of_zero", "x.standard = 500\nx.reading = 0\n", 1, {"x.reading 0 cannot be used"}, x_bad},
        LineCase{"no_scale_error", "x.linear_ppm = 200000\n", 1, {"beyond 100000 ppm"}, x_bad},
        LineCase{"negative_reversal", "x.reversal = -0.01\n", 1, {"x.reversal -0.01 is negative"}, x_bad},
        // Every bad line is named, also the second of an axis already bad.
        LineCase{"two_bad_lines_of_one_axis", "x.linear_ppm = ten\nx.reversal = -1\n", 2,
                 {"x.linear_ppm \"ten\" is not a number", "x.reversal -1 is negative"}, x_bad},
        LineCase{"not_a_finite_number", "x.reversal = inf\ny.linear_ppm = nan\n", 2,
                 {"\"inf\" is not a number", "\"nan\" is not a number"}, {true, true, false, false}},
        LineCase{"table_file_named_with_control_bytes", "x.table_file = /nonexistent\x1b[2Jtable\n", 1,
                 {"cannot open /nonexistent.[2Jtable: No such file or directory"}, x_bad},
        LineCase{"missing_table_file", "x.table_file = /nonexistent-comp-table\n", 1,
                 {"x.table_file: cannot open /nonexistent-comp-table: No such file or directory"}, x_bad}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(CompFile, StandardOverReadingGivesPpm)
{
    const CompFile file = read_comp_text("x.standard = 500.000\nx.reading = 499.950\n", "");
    // The difference is divided by the reading, not by the standard: 0.05 / 499.95 gives about
    // 100.01 ppm, where 0.05 / 500 would give 100. The tolerance is tight enough to tell them
    // apart.
    EXPECT_NEAR(file.axes[axis_x].ppm, (500.0 - 499.95) / 499.95 * 1e6, 1e-9);
}

TEST(CompFile, TableFileOfTwoColumnsBesideTheFile)
{
    TempDir dir;
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. Its rows use a space, a comma, a semicolon and a colon as
    // separators, with a blank line and comments between them.
    std::ofstream(dir.file("x-table.txt"))
        << "# position  error\n0 0\n\n10, 0.01\n20;0.015  # end\n30:0.02\n";
    const CompFile file = read_comp_text("x.table_file = x-table.txt\n", dir.path());
    // The streamed message is evaluated only when the assertion fails, so messages[0] is not
    // touched while the list is empty.
    ASSERT_EQ(file.errors, 0) << file.messages[0];
    EXPECT_EQ(file.axes[axis_x].positions, (std::vector<double>{0, 10, 20, 30}));
    EXPECT_EQ(file.axes[axis_x].errors, (std::vector<double>{0, 0.01, 0.015, 0.02}));

    std::ofstream(dir.file("bad.txt")) << "0 0\n10 0.01 mm\n";
    // The second argument is the folder in which a relative table_file is looked up.
    const CompFile bad = read_comp_text("x.table_file = bad.txt\n", dir.path());
    ASSERT_EQ(bad.errors, 1);
    EXPECT_NE(bad.messages[0].find("bad.txt line 2 \"10 0.01 mm\" is not two numbers"), std::string::npos)
        << bad.messages[0];
}

TEST(CompFile, MissingFileIsNoErrorUnlessNamed)
{
    // The flag says whether the file was asked for by name: with false a missing file is only
    // reported as not found, with true it is an error.
    const CompFile by_default = read_comp_file("/nonexistent-folder/comp.cfg", false);
    EXPECT_FALSE(by_default.found);
    EXPECT_EQ(by_default.errors, 0);
    EXPECT_TRUE(by_default.messages.empty());
    SetupResult setup;
    // The fields are width, lower and upper edge. Nothing in an absent file may change them.
    setup.windows[axis_x] = {4, -2, 2};
    const CompSetup comp = setup_compensation(by_default, setup, true);
    EXPECT_TRUE(comp.lines.empty());
    for (const AxisCompensation& c : comp.axes)
        EXPECT_FALSE(c.active);
    EXPECT_EQ(setup.windows[axis_x].width, 4);

    const CompFile named = read_comp_file("/nonexistent-folder/comp.cfg", true);
    EXPECT_EQ(named.errors, 1);
    ASSERT_EQ(named.messages.size(), 1u);
    EXPECT_NE(named.messages[0].find("cannot open /nonexistent-folder/comp.cfg"), std::string::npos);
}

TEST(CompSetup, OneLinePerCompensatedAxis)
{
    SetupResult setup;
    setup.values.counts_per_inch[axis_x] = 1000;
    setup.values.counts_per_inch[axis_y] = 2000;
    setup.windows[axis_y] = derive_window(2000, 0.005);  // 10 counts: 5 ... -5
    const CompSetup comp = setup_compensation(
        read_comp_text("x.linear_ppm = -30\nx.table = 0:0, 10:0.01\ny.reversal = 0.003\nz.linear_ppm = 5\n",
                       ""),
        setup, false);
    ASSERT_EQ(comp.lines.size(), 2u);  // Z is not read with two axes
    EXPECT_EQ(
        comp.lines[0],
        "comp.cfg: X compensated: linear -30 ppm, a table of 2 points from 0 to 10 (its origin is where X "
        "stood at start: start with X at its reference)");
    EXPECT_EQ(comp.lines[1], "comp.cfg: Y compensated: reversal 0.003");
    EXPECT_EQ(comp.errors, 0);
    // The reversal's 6 counts widen Y's dead band, below the starting window.
    EXPECT_EQ(setup.windows[axis_y].width, 16);
    EXPECT_EQ(setup.windows[axis_y].upper, 5);
    EXPECT_EQ(setup.windows[axis_y].lower, -11);
    EXPECT_FALSE(comp.axes[axis_z].active);
}

// ---- the corrections through the trackers -------------------------------------

struct Fixture {
    RecordingBus bus{{}, 0};
    CounterCard card{bus};
    Readout readout{card};

    // X at 1000 counts an inch with the given dead band (counts) and comp.cfg text.
    explicit Fixture(const std::string& comp_text, std::int32_t dead_band = 0)
    {
        SetupResult setup;
        setup.values.counts_per_inch[axis_x] = 1000;
        setup.windows[axis_x] = {dead_band, dead_band / 2, -dead_band / 2};
        const CompSetup comp = setup_compensation(read_comp_text(comp_text, ""), setup, true);
        EXPECT_EQ(comp.errors, 0);
        setup_trackers(readout, setup, comp);
        readout.first_pass = false;
    }

    // Runs the readings through track() in order and returns the count after the last one. The
    // tracker keeps its state between calls, so a second call goes on from where the first one
    // ended.
    std::int32_t shown_after(const std::vector<std::int32_t>& readings)
    {
        for (std::int32_t r : readings)
            track(readout, axis_x, r);
        return readout.trackers[axis_x].tracked;
    }
};

struct CorrectionCase {
    const char* name;
    std::string comp;
    std::int32_t dead_band;
    std::vector<std::int32_t> readings;  // raw counts, 1000 an inch
    std::int32_t shown;                  // tracked count afterwards
};

void PrintTo(const CorrectionCase& c, std::ostream* out) { *out << c.name; }

class Corrections : public ::testing::TestWithParam<CorrectionCase> {};

// The linear part adds its ppm of the travel, the table takes its error off, and the reversal
// widens the dead band. In "all_three", 5000 counts give 5000 + 5 - 5 = 5000 corrected. Coming
// down from 10000 that is the lower edge of a window 4 + 2 = 6 wide, and tracked is its upper
// edge, 5006.
TEST_P(Corrections, GiveTheTrackedCount)
{
    const CorrectionCase& c = GetParam();
    Fixture f(c.comp, c.dead_band);
    // In "table_between_points" 5000 counts are 5 inches, half-way from an error of 0 to one of
    // 0.01, so 0.005 inch or 5 counts come off and 4995 is left. In "reversal_then_follows" 100
    // gives the window 95 to 100, and 94 drags it to 94 to 99, so 99 is shown.
    EXPECT_EQ(f.shown_after(c.readings), c.shown);
    // Divided as double and rounded to float once, so that the exact comparison holds.
    EXPECT_EQ(f.readout.packet.position[axis_x], static_cast<float>(c.shown / 1000.0));
}

// The table's errors are shown - true: the correction takes them off.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Corrections,
    ::testing::Values(
        CorrectionCase{"linear_plus", "x.linear_ppm = 1000\n", 0, {10000}, 10010},
        CorrectionCase{"linear_minus", "x.linear_ppm = -30\n", 0, {100000}, 99997},
        CorrectionCase{"linear_negative_travel", "x.linear_ppm = -30\n", 0, {-100000}, -99997},
        CorrectionCase{"standard_over_reading", "x.standard = 500.05\nx.reading = 500\n", 0, {500000}, 500050},
        CorrectionCase{"table_between_points", "x.table = 0:0, 10:0.01\n", 0, {5000}, 4995},
        CorrectionCase{"table_on_a_point", "x.table = 0:0, 10:0.01, 20:-0.01\n", 0, {10000}, 9990},
        CorrectionCase{"table_beyond_the_upper_end", "x.table = 0:0, 10:0.01\n", 0, {25000}, 24990},
        CorrectionCase{"table_beyond_the_lower_end", "x.table = 0:0, 10:0.01\n", 0, {-5000}, -5000},
        // The error at the origin is where the table stands at start: it shows 0 there.
        CorrectionCase{"table_of_an_error_at_the_origin", "x.table = -10:0.01, 0:0.02, 10:0.01\n", 0,
                       {0, 10000, -20000}, -19990},
        CorrectionCase{"table_walked_back_and_forth", "x.table = 0:0, 1:0.001, 2:0, 3:0.002, 4:0\n", 0,
                       {3000, 500, 3500, 2500}, 2499},
        CorrectionCase{"linear_and_table", "x.linear_ppm = 1000\nx.table = 0:0, 10:0.01\n", 0, {10000}, 10000},
        // Play of 5 counts: held for 5 counts after the reversal, then follows.
        CorrectionCase{"reversal_held", "x.reversal = 0.005\n", 0, {100, 96, 95}, 100},
        CorrectionCase{"reversal_then_follows", "x.reversal = 0.005\n", 0, {100, 94}, 99},
        CorrectionCase{"reversal_back_up", "x.reversal = 0.005\n", 0, {100, 90, 95, 101}, 101},
        // Smaller than the dead band of 10: the two together, 13 counts.
        CorrectionCase{"reversal_inside_the_dead_band", "x.reversal = 0.003\n", 10, {100, 88, 87}, 100},
        CorrectionCase{"reversal_beyond_the_dead_band", "x.reversal = 0.003\n", 10, {100, 86}, 99},
        CorrectionCase{"reversing_inside_the_dead_band", "x.reversal = 0.003\n", 10, {100, 95, 101}, 101},
        CorrectionCase{"all_three", "x.linear_ppm = 1000\nx.table = 0:0, 10:0.01\nx.reversal = 0.002\n", 4,
                       {10000, 5000}, 5000 + 5 - 5 + 4 + 2}),
    [](const ::testing::TestParamInfo<CorrectionCase>& info) { return std::string(info.param.name); });
// clang-format on

// The first move from the start, either way, with a reversal: the play must
// never make the readout move against the axis. At 2000 counts an inch, the
// tracked count after each reading. Against the dead band alone (no comp.cfg)
// the play changes nothing on the way up, and on the way down the readout is
// the dead band's own as if the axis stood at the start until it has taken up
// the play: it adds no jump of its own.
struct FirstMoveCase {
    const char* name;
    std::int32_t dead_band;              // counts
    double reversal;                     // inches
    std::vector<std::int32_t> readings;  // raw counts from the start
    std::vector<std::int32_t> tracked;   // after each
    int way;                             // 1 up, -1 down; 0 both (no comparison)
};

void PrintTo(const FirstMoveCase& c, std::ostream* out) { *out << c.name; }

class FirstMove : public ::testing::TestWithParam<FirstMoveCase> {};

std::vector<std::int32_t> tracked_through(const std::string& comp_text, std::int32_t dead_band,
                                          const std::vector<std::int32_t>& readings)
{
    RecordingBus bus{{}, 0};
    CounterCard card{bus};
    Readout readout{card};
    SetupResult setup;
    setup.values.counts_per_inch[axis_x] = 2000;
    setup.windows[axis_x] = derive_window(2000, dead_band / 2000.0);
    EXPECT_EQ(setup.windows[axis_x].width, dead_band);
    const CompSetup comp = setup_compensation(read_comp_text(comp_text, ""), setup, true);
    EXPECT_EQ(comp.errors, 0);
    setup_trackers(readout, setup, comp);
    std::vector<std::int32_t> tracked;
    for (const std::int32_t r : readings) {
        track(readout, axis_x, r);
        readout.first_pass = false;
        tracked.push_back(readout.trackers[axis_x].tracked);
    }
    return tracked;
}

TEST_P(FirstMove, AddsNoJumpEitherWay)
{
    const FirstMoveCase& c = GetParam();
    char comp_text[64];
    std::snprintf(comp_text, sizeof comp_text, "x.reversal = %g\n", c.reversal);
    EXPECT_EQ(tracked_through(comp_text, c.dead_band, c.readings), c.tracked);
    if (c.way == 0) return;
    std::vector<std::int32_t> delayed = c.readings;
    if (c.way < 0)
        for (std::int32_t& r : delayed)
            r = std::min(r + static_cast<std::int32_t>(std::lround(c.reversal * 2000)), 0);
    EXPECT_EQ(tracked_through("", c.dead_band, delayed), c.tracked);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, FirstMove,
    ::testing::Values(
        // 24 counts of play, no dead band: down stands still through the play, then follows.
        FirstMoveCase{"down_first", 0, 0.012, {-5, -13, -20, -24, -30}, {0, 0, 0, 0, -6}, -1},
        FirstMoveCase{"up_first", 0, 0.012, {5, 13, 20, 24, 30}, {5, 13, 20, 24, 30}, 1},
        FirstMoveCase{"up_then_back_down", 0, 0.012, {10, 0, -14, -15}, {10, 10, 10, 9}, 0},
        // 4 counts of play inside a dead band of 10 (window 5 ... -5 at start).
        FirstMoveCase{"smaller_than_the_dead_band_up", 10, 0.002, {3, 5, 6, 12}, {0, 0, 6, 12}, 1},
        FirstMoveCase{"smaller_than_the_dead_band_down", 10, 0.002, {-5, -6, -9, -10, -12}, {0, 0, 0, 4, 2}, -1}),
    [](const ::testing::TestParamInfo<FirstMoveCase>& info) { return std::string(info.param.name); });
// clang-format on

// Corrections are applied in whole counts: one that comes to less is named on
// its line and counted, never dropped in silence. X at 2000 counts an inch, W
// at 20.5254 counts a unit (the shipped kel.cfg).
struct UnderACountCase {
    const char* name;
    std::string text;
    int errors;
    std::string message;  // part of the last line; "" for none besides the axes' lines
    bool active;          // the axis is still compensated
};

void PrintTo(const UnderACountCase& c, std::ostream* out) { *out << c.name; }

class UnderACount : public ::testing::TestWithParam<UnderACountCase> {};

TEST_P(UnderACount, IsNamedOnItsLine)
{
    const UnderACountCase& c = GetParam();
    SetupResult setup;
    setup.values.counts_per_inch[axis_x] = 2000;
    setup.values.w_counts_per_unit = 20.5254f;
    const CompSetup comp = setup_compensation(read_comp_text(c.text, ""), setup, true);
    EXPECT_EQ(comp.errors, c.errors);
    bool found = c.message.empty();
    for (const std::string& line : comp.lines)
        found = found || line.find(c.message) != std::string::npos;
    EXPECT_TRUE(found) << "no line holds \"" << c.message << '"';
    EXPECT_EQ(comp.axes[axis_x].active || comp.axes[axis_w].active, c.active);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, UnderACount,
    ::testing::Values(
        UnderACountCase{"reversal_of_a_quarter_count", "# W\nw.reversal = 0.012\n", 1,
                        "comp.cfg line 2: w.reversal 0.012 is 0.246 of a count of W: it rounds to none, W has "
                        "no reversal (corrections are applied in whole counts)", false},
        UnderACountCase{"reversal_of_a_count", "x.reversal = 0.0005\n", 0, "X compensated: reversal 0.0005",
                        true},
        UnderACountCase{"reversal_of_none", "x.reversal = 0\n", 0, "", false},
        UnderACountCase{"linear_under_a_count", "x.linear_ppm = 0.05\n", 1,
                        "comp.cfg line 1: x.linear_ppm (0.05 ppm) corrects under half a count", true},
        UnderACountCase{"table_under_a_count", "x.linear_ppm = 1\nx.table = 0:0, 1:0.0001\n", 1,
                        "comp.cfg line 2: x.table corrects at most 0.2 of a count of X", true},
        UnderACountCase{"table_of_zeros", "x.table = 0:0, 1:0\n", 0, "", true}),
    [](const ::testing::TestParamInfo<UnderACountCase>& info) { return std::string(info.param.name); });
// clang-format on

// The table belongs to the machine: a zero taken mid-table moves the display's
// zero, not the table, so a machine position has the same correction before
// and after it.
TEST(Compensation, ZeroingMidTableKeepsTheTableOnTheMachine)
{
    // Flat past 5 inches: a table that moved with the zero would differ there.
    Fixture f("x.table = 0:0, 5:0.005, 10:0.005\n");
    // The table's error at 5 inches is 0.005, which is 5 counts: 5000 - 5 = 4995.
    const std::int32_t at_5 = f.shown_after({5000});
    ASSERT_EQ(at_5, 4995);
    EXPECT_EQ(f.shown_after({10000}), 9995);
    // Goes back to 5 inches so that the zero is taken in the middle of the table and not at 10
    // inches.
    f.shown_after({5000});
    zero_axis(f.readout, axis_x);
    // Only the 5 counts of correction stay in the counter. From here on a machine position is the
    // counter plus 4995, and the shown count is the earlier one less 4995.
    EXPECT_EQ(f.bus.loaded(1), 5000 - 4995) << "the counter goes on from reading - tracked";
    EXPECT_EQ(f.readout.packet.position[axis_x], 0.0f);
    // The counter now reads 5 at machine position 5000.
    EXPECT_EQ(f.shown_after({5}), 0);
    // 5005 + 4995 is machine position 10000, which showed 9995 before the zero, so 5000 is
    // expected now.
    EXPECT_EQ(f.shown_after({5 + 5000}), 9995 - 4995) << "machine position 10000";
    // -4995 + 4995 is machine position 0, where the table's error is 0.
    EXPECT_EQ(f.shown_after({5 - 5000}), 0 - 4995) << "machine position 0";
    EXPECT_EQ(f.shown_after({5}), 0) << "machine position 5000 again";
}

// The remembered segment gives what a search from the start gives, whatever
// the jumps between passes.
TEST(Compensation, RememberedSegmentAgreesWithASearch)
{
    // One object serves all the steps below, so the segment remembered from one lookup is the
    // starting point of the next.
    AxisCompensation c;
    // A fixed seed, so that a failing step comes back on the next run.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> error(-50, 50);
    for (int i = 0; i < 1000; ++i) {
        // The added 0, 1 or 2 makes the segments uneven, 101, 101 and 98 long, while the positions
        // still rise. A lookup that counted on equal spacing would fail.
        c.positions.push_back(i * 100.0 + (i % 3));
        c.errors.push_back(error(random));
    }
    // The table runs from 0 to 99900, so the range goes past both ends and tests the held end
    // values too.
    std::uniform_real_distribution<double> where(-1000, 101000);
    for (int step = 0; step < 5000; ++step) {
        // Every other position is a whole number, which gives lookups a chance to land exactly on
        // a point.
        const double m = step % 2 ? where(random) : std::floor(where(random));
        // Stands when no segment below matches, that is at or beyond the last point.
        double expected = c.errors.back();
        if (m <= c.positions.front()) {
            expected = c.errors.front();
        } else {
            for (std::size_t i = 0; i + 1 < c.positions.size(); ++i) {
                // The first point above m ends its segment. An m exactly on a point falls into the
                // segment that starts there, where the interpolation gives that point's own error.
                if (m < c.positions[i + 1]) {
                    expected = c.errors[i] + (c.errors[i + 1] - c.errors[i]) * (m - c.positions[i]) /
                                                 (c.positions[i + 1] - c.positions[i]);
                    break;
                }
            }
        }
        ASSERT_NEAR(table_error(c, m), expected, 1e-9) << "at " << m;
    }
}

// Without comp.cfg the pass is today's, count for count.
TEST(Compensation, UncompensatedAxisTracksTheRawReading)
{
    // No text means no correction and, by the fixture's default, no dead band, so tracked equals
    // the reading.
    Fixture f("");
    EXPECT_FALSE(f.readout.comp[axis_x].active);
    EXPECT_EQ(f.shown_after({12345}), 12345);
    zero_axis(f.readout, axis_x);
    // Reading minus tracked is 12345 - 12345 = 0: with nothing corrected or held back, the counter
    // restarts at 0.
    EXPECT_EQ(f.bus.loaded(1), 0);
}

// The manual's example of comp.cfg with the shipped kel.cfg: every line of it
// applies (none comes to less than a count), every axis it names is compensated.
TEST(CompSetup, ManualsExampleAppliesWithTheShippedKelCfg)
{
    std::ifstream page(std::string(SOURCE_FOLDER) + "/packaging/man/comp.cfg.5.scd");
    ASSERT_TRUE(page.is_open());
    std::string line, example;
    bool in_section = false, in_block = false;
    while (std::getline(page, line)) {
        if (!in_block && line.starts_with("# ")) in_section = line == "# EXAMPLE";
        if (in_section && line == "```") {
            if (in_block) break;
            in_block = true;
        } else if (in_block) {
            example += line + "\n";
        }
    }
    ASSERT_FALSE(example.empty());
    TextFile kel;
    ASSERT_TRUE(kel.open((std::string(SOURCE_FOLDER) + "/packaging/examples/kel.cfg").c_str()));
    read_setup_title(kel);
    SetupResult setup = read_setup_values(kel, true);
    ASSERT_EQ(setup.errors, 0);
    const CompSetup comp = setup_compensation(read_comp_text(example, ""), setup, true);
    EXPECT_EQ(comp.errors, 0) << ::testing::PrintToString(comp.lines);
    for (const char letter : {'x', 'y', 'z', 'w'})
        if (example.find(std::string("\n") + letter + ".") != std::string::npos || example.starts_with(letter))
            EXPECT_TRUE(comp.axes[letter == 'w' ? 3 : letter - 'x'].active) << letter;
}

}  // namespace
