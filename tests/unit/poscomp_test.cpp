// SPDX-License-Identifier: MIT
// poscomp: the pairs read, the fit and its residuals, the lines printed, and
// those lines pasted into comp.cfg giving back the standard through the
// sender's own trackers. Then the built program on files.
#include "tools/poscomp/calibration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "sender/axis_tracker.h"
#include "sender/compensation.h"
#include "sender/setup_file.h"
#include "tests/support/recording_bus.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"

namespace {

// Follows a calibration run from text to compensation. Pairs of shown and true positions are
// parsed, a straight line is fitted, and settings are printed, with a table when the fit leaves
// too much error. One test takes the printed lines on through the sender's reader and trackers, so
// both sides must agree on sign and units. The last test runs the built program on files and
// checks status and output.
struct PairsCase {
    const char* name;
    std::string text;
    bool ok;
    const char* why;  // part of the reason when refused
    std::size_t pairs;
};

TEST(Poscomp, ReadsPairs)
{
    // clang-format off
    const PairsCase cases[] = {
        {"header_comments_and_separators", "shown,true\n# run 1\n0,0\n1; 1.001\n2 2.002 # end\n\n3\t3.003\n",
         true, "", 4},
        {"windows_lines_unsorted", "2,2.002\r\n0,0\r\n1,1.001\r\n", true, "", 3},
        {"a_line_that_is_no_pair", "0,0\n1,one\n", false, "line 2 \"1,one\" is not shown,true", 0},
        {"a_header_later", "0,0\nshown,true\n", false, "line 2", 0},
        {"a_shown_value_twice", "0,0\n1,1\n1,1.1\n", false, "shown 1 is given twice", 0},
        {"one_pair", "0,0\n", false, "at least two pairs are needed, there is one", 0},
        {"nothing", "", false, "there are none", 0},
    };
    // clang-format on
    for (const PairsCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<CalibrationPair> pairs;
        std::string why;
        EXPECT_EQ(parse_pairs(c.text, pairs, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(pairs.size(), c.pairs);
            // Strictly rising even for the case given as 2, 0, 1: the pairs come back sorted by
            // the shown value.
            for (std::size_t i = 1; i < pairs.size(); ++i)
                EXPECT_LT(pairs[i - 1].shown, pairs[i].shown);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

std::vector<CalibrationPair> run_of(const std::string& text)
{
    std::vector<CalibrationPair> pairs;
    std::string why;
    EXPECT_TRUE(parse_pairs(text, pairs, why)) << why;
    return pairs;
}

TEST(Poscomp, LinearRunGivesPpmAndNoTable)
{
    // A scale 100 ppm short, read from an offset of 0.5.
    std::string text;
    // Truth grows by 1.0001 for each 1 shown, hence 100 ppm. Truth minus shown runs from -0.5 to
    // -0.499; with its mean of -0.4995 taken out, 0.0005 is left at either end.
    for (int i = 0; i <= 10; ++i)
        text += std::to_string(0.5 + i) + "," + std::to_string(i * 1.0001) + "\n";
    const Calibration c = calibrate(run_of(text));
    EXPECT_NEAR(c.ppm, 100, 1e-3);
    EXPECT_NEAR(c.residual_before, 0.0005, 1e-9);
    EXPECT_LT(c.residual_after, 1e-9);
    const std::string lines = paste_lines('y', c, 0.0001);
    EXPECT_NE(lines.find("\ny.linear_ppm = 100\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("y.table"), std::string::npos) << lines;
}

// The lines printed, pasted into comp.cfg, give the standard back through the
// sender's trackers at every point of the run (to a count of 10000 an inch).
TEST(Poscomp, PastedLinesGiveBackTheStandard)
{
    // Truth minus shown goes 0, -0.0006, -0.0010, -0.0010, -0.0010, -0.0005: a curve no straight
    // line follows to within 0.0001, so a table must be printed.
    const std::string text = "0,0\n2,1.9994\n4,3.9990\n6,5.9990\n8,7.9990\n10,9.9995\n";
    const std::vector<CalibrationPair> pairs = run_of(text);
    const Calibration c = calibrate(pairs);
    const std::string lines = paste_lines('x', c, 0.0001);
    ASSERT_NE(lines.find("x.table = 0:"), std::string::npos) << lines;
    EXPECT_NE(lines.find("# residual after the table: 0 at its points"), std::string::npos);

    RecordingBus bus{{}, 0};
    CounterCard card(bus);
    Readout readout(card);
    SetupResult setup;
    // Set before setup_compensation() and setup_trackers(), which both take setup. One count is
    // then 0.0001 inch: shown 2 goes in as 20000 and must track to 19994, give or take one.
    setup.values.counts_per_inch[axis_x] = 10000;
    const CompFile file = read_comp_text(lines, "");
    ASSERT_EQ(file.errors, 0) << file.messages[0];
    const CompSetup comp = setup_compensation(file, setup, true);
    setup_trackers(readout, setup, comp);
    readout.first_pass = false;
    for (const CalibrationPair& p : pairs) {
        track(readout, axis_x, static_cast<std::int32_t>(std::lround(p.shown * 10000)));
        EXPECT_NEAR(readout.trackers[axis_x].tracked, p.truth * 10000, 1.0) << "shown " << p.shown;
    }
}

TEST(Poscomp, RunTooLongForATable)
{
    std::string text;
    // 0 to 1000 makes 1001 points, one over the limit. The 0.001 at odd points zigzags, so no
    // straight line removes it and a table is wanted.
    for (int i = 0; i <= 1000; ++i)
        text += std::to_string(i) + "," + std::to_string(i + (i % 2 ? 0.001 : 0)) + "\n";
    const std::string lines = paste_lines('x', calibrate(run_of(text)), 0.0001);
    EXPECT_NE(lines.find("# a table would have 1001 points, comp.cfg takes at most 1000"), std::string::npos);
    EXPECT_EQ(lines.find("x.table"), std::string::npos);
}

TEST(Poscomp, TableTooLongForALineBecomesATableFile)
{
    std::string text;
    // Exactly 1000 points, as many as comp.cfg takes, so only the length of the line stands in the
    // way.
    for (int i = 0; i < 1000; ++i)
        text += std::to_string(i * 1.5) + "," + std::to_string(i * 1.5 + (i % 2 ? 0.0012345 : 0)) + "\n";
    const std::string lines = paste_lines('w', calibrate(run_of(text)), 0.0001);
    EXPECT_NE(lines.find("# w.table_file = w-table.txt\n"), std::string::npos) << lines.substr(0, 400);
    EXPECT_EQ(lines.find("w.table ="), std::string::npos);
    // comp.cfg's reader takes the columns, read as table lines in parts.
    EXPECT_EQ(refused_by_comp_cfg(lines), "");
    std::string falling = lines;
    // The 8 is the length of the text searched for, line break and space included. The rest of the
    // row stays, so only the order of the points is spoilt.
    falling.replace(falling.rfind("\n1498.5 "), 8, "\n1.5 ");  // the last point back at the second
    EXPECT_NE(refused_by_comp_cfg(falling).find("not rising at 1.5"), std::string::npos);
}

// ---- the built program ---------------------------------------------------------

TEST(Poscomp, ProgramPrintsTheLinesAndTellsItsFailures)
{
    TempDir dir;
    // Truth minus shown has a mean of -0.00072 and a slope of -0.00012, the -120 ppm below. The
    // fit leaves 0.00028 at 4: above the 0.0001 given with --residual, so a table follows, but
    // within the 0.0005 used without that option.
    std::ofstream(dir.file("run.csv")) << "shown,true\n0,0\n2,1.9994\n4,3.9990\n6,5.9990\n8,7.9990\n";
    std::ofstream(dir.file("bad.csv")) << "0,0\n1,x\n";
    std::ofstream(dir.file("huge.csv")) << "0,0\n1e308,1e308\n";
    // The spike sits at the middle point, so it does not tilt the line: the fitted slope is 0
    // instead of 1, which is -1000000 ppm.
    std::ofstream(dir.file("spike.csv")) << "0,0\n1,1e300\n2,0\n";
    const std::string program = POSCOMP_PATH;
    struct Case {
        std::string arguments;
        int status;
        std::string output;  // standard output and error together
    };
    // clang-format off
    const Case cases[] = {
        {"--axis Z --residual 0.0001 run.csv", 0,
         "# poscomp: 5 points of Z, shown 0 to 8\n"
         "# residual before: 0.00072 (the offset taken out)\n"
         "# residual after the linear fit: 0.00028\n"
         "z.linear_ppm = -120\n"
         "# residual after the table: 0 at its points\n"
         "z.table = 0:-0.00024, 2:0.00012, 4:0.00028, 6:0.00004, 8:-0.0002\n"},
        {"< run.csv", 0, "x.linear_ppm = -120\n# within 0.0005: no table needed\n"},
        {"bad.csv", 1, "poscomp: bad.csv: line 2 \"1,x\" is not shown,true\n"},
        {"missing.csv", 1, "poscomp: cannot open missing.csv: No such file or directory\n"},
        // Fits possend refuses: nothing printed, status 1.
        {"huge.csv", 1, "poscomp: the fit is out of comp.cfg's limits: x.linear_ppm \"-nan\" is not a number\n"},
        {"spike.csv", 1, "poscomp: the fit is out of comp.cfg's limits: x.linear_ppm -1000000 is beyond 100000 ppm\n"},
        {"--axis v run.csv", 2, "usage: poscomp"},
        {"run.csv more.csv", 2, "usage: poscomp"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        // Entering the directory first lets the cases name files without a path, as the expected
        // messages show them. The shell also carries out the < of one case.
        const CommandResult r = run_command("cd '" + dir.path() + "' && '" + program + "' " + c.arguments + " 2>&1");
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
        // Settings are printed as name = value, so a failed run must leave nothing that could be
        // pasted into comp.cfg.
        if (c.status != 0) EXPECT_EQ(r.output.find(" = "), std::string::npos) << "printed a line: " << r.output;
    }
}

}  // namespace
