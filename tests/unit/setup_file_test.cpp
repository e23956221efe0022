// SPDX-License-Identifier: MIT
// kel.cfg: the scales, dead bands and starting windows a file's text gives.
#include "sender/setup_file.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// Runs the reader on text held in memory, so a case needs no file on disk. The three calls share
// one TextFile and must keep this order: each reading call goes on from where the one before it
// stopped.
SetupResult read_text(const std::string& bytes, bool four_axes)
{
    TextFile file;
    file.open_text(bytes);
    read_setup_title(file);
    return read_setup_values(file, four_axes);
}

// With four axes the lines after the title are the X, Y and Z counts per inch, the W counts per
// unit, then the X, Y, Z and W dead bands. The windows follow from scale times dead band: 2000 x
// 0.002 = 4 for X, 2000 x 0.003 = 6 for Y, 0 for Z, and 20.5254 x 1.5 = 30.79, cut to 30, for W.
const std::string example_file = "LATHE\n2000\n2000\n1000\n20.5254\n0.002\n0.003\n0\n1.5\n";

// A plain copy of the three numbers a test compares. The bounds are half the width to either side,
// cut toward zero, so an odd width loses one: width 5 gives -2..2, not -3..3 or -2..3.
struct Window {
    std::int32_t width, lower, upper;
    // Compares member by member, so a right width with a wrong bound still fails.
    bool operator==(const Window&) const = default;
};

// GoogleTest finds this through the namespace of Window and uses it in failure messages. Without
// it a mismatch would be printed as raw bytes.
std::ostream& operator<<(std::ostream& out, const Window& w)
{
    return out << "width " << w.width << " window " << w.lower << ".." << w.upper;
}

// Brings the result into the type that has the comparison and the printing, so the tests ask
// neither of AxisWindow.
Window window_of(const AxisWindow& w) { return {w.width, w.lower, w.upper}; }

// The window of no width: from a dead band of zero, from a dead band the file does not reach, and
// from a product below one count, such as 2 counts per inch x 0.002 = 0.004.
constexpr Window closed{0, 0, 0};
// A dead band that holds every 24-bit reading: half the counter's range or more.
constexpr Window whole{16777216, -8388608, 8388608};

// One text and all that reading it must give. Expected values are those in force after the
// reading, so a line that is missing or cannot be used shows up here as the default that stands in
// for it.
struct FileCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores. GoogleTest refuses other characters, hence spellings such
    // as counter_s.
    const char* name;
    std::string text;
    bool four_axes;
    // X, Y and Z in that order. A scale of 0 or one outside 32 bits leaves the default of 1000,
    // while a negative one is kept with its sign.
    std::int32_t counts_per_inch[3];
    // Stored as a float, so the expected values carry the f suffix: 20.5254 as a double is a
    // different number and would not compare equal. A scale also has to leave the widest position,
    // 2^23 counts divided by it, within a float, which is why 1e-31 is kept and 1e-32 is not.
    float w_counts_per_unit;
    // The number as read from the text, in the axis's unit. It stays as read even when its window
    // is replaced by the widest one, so a dead band of 1e300 is still expected here as 1e300.
    double dead_band[4];
    // Derived with the scale in force, not the one written: an X scale of 0 falls back to 1000, so
    // a dead band of 0.002 gives width 2. Products are cut, not rounded. The double nearest 1.2
    // lies just below it, so 2000 x 1.2 gives 2399 and the bounds -1199..1199.
    Window windows[4];
    // A file that ends early counts as one error however many values it lacks. A line can also
    // count twice: "1e30 inches" is both too wide and followed by other text.
    int errors;
    std::vector<std::string> message_parts;  // one entry per message line: text it must hold
};

class SetupFileText : public ::testing::TestWithParam<FileCase> {};

TEST_P(SetupFileText, GivesValuesWindowsAndMessages)
{
    const FileCase& c = GetParam();
    const SetupResult result = read_text(c.text, c.four_axes);

    // Three and not axis_count, because the W scale is a float kept in a field of its own.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(result.values.counts_per_inch[i], c.counts_per_inch[i]) << "axis " << i;
    // Exact equality is meant here and for the dead bands: the text has to give the very number
    // the compiler gives for the same literal, so no tolerance hides a parser that is off by one
    // bit.
    EXPECT_EQ(result.values.w_counts_per_unit, c.w_counts_per_unit);
    // The expected arrays have four entries, so axis_count must not grow past four without them.
    for (int i = 0; i < axis_count; ++i) {
        EXPECT_EQ(result.values.dead_band[i], c.dead_band[i]) << "axis " << i;
        EXPECT_EQ(window_of(result.windows[i]), c.windows[i]) << "axis " << i;
    }
    EXPECT_EQ(result.errors, c.errors);
    // Stops the test on a mismatch, because the loop below uses one index for both lists and would
    // read past the end of a shorter one.
    ASSERT_EQ(result.messages.size(), c.message_parts.size());
    // Messages are matched by position, so their order is part of what is tested. For one line,
    // the report of a dead band that is too wide comes before the report of text after the number.
    for (std::size_t i = 0; i < c.message_parts.size(); ++i) {
        // Looks for a part only, so a row can give just the words that matter to it. The full
        // wording of the early end is checked in a test of its own further down.
        EXPECT_NE(result.messages[i].find(c.message_parts[i]), std::string::npos)
            << '"' << result.messages[i] << "\" lacks \"" << c.message_parts[i] << '"';
        // Messages quote text from the file, and one message must still fill exactly one line.
        EXPECT_EQ(result.messages[i].find('\n'), std::string::npos);
    }
}

using namespace std::string_literals;

// The windows of the example file read with four axes.
constexpr Window x4{4, -2, 2}, y6{6, -3, 3}, w30{30, -15, 15};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Files, SetupFileText,
    ::testing::Values(
        FileCase{"example", example_file, true,
                 {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 1.5},
                 {x4, y6, closed, w30}, 0, {}},
        FileCase{"crlf_and_ctrl_z",
                 "LATHE\r\n2000\r\n2000\r\n1000\r\n20.5254\r\n0.002\r\n0.003\r\n0\r\n1.5\r\n"
                 "\x1a" "9\r\n9\r\n",
                 true, {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 1.5},
                 {x4, y6, closed, w30}, 0, {}},
        FileCase{"text_after_ctrl_z_is_not_read",
                 "LATHE\n2000\n2000\n1000\n20.5254\n0.002\n0.003\x1a" "\n0\n1.5\n", true,
                 {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 0},
                 {x4, y6, closed, closed}, 1, {"kel.cfg ends early"}},
        FileCase{"cr_inside_lines", "LATHE\n20\r00\n2000\n1000\n20.52\r54\n0.0\r02\n0.003\n0\n1.5\n",
                 true, {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 1.5},
                 {x4, y6, closed, w30}, 0, {}},
        FileCase{"long_title_and_long_values",
                 "MILLING MACHINE 3, SHOP B\n2000\n2000\n1000\n20.525400\n0.0020000\n"
                 "0.0030000000\n0\n1.500000000\n",
                 true, {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 1.5},
                 {x4, y6, closed, w30}, 0, {}},
        FileCase{"two_axes_take_lines_4_and_5_as_dead_bands", example_file, false,
                 {2000, 2000, 1000}, 20.5254f, {1000, 20.5254, 0, 0},
                 {{2000000, -1000000, 1000000}, {41050, -20525, 20525}, closed, closed}, 0, {}},
        FileCase{"ends_after_line_3", "LATHE\n2000\n2000\n", true,
                 {2000, 2000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1,
                 {"kel.cfg ends early: no Z counts per inch (line 4)"}},
        FileCase{"ends_after_line_3_without_feed", "LATHE\n2000\n2000", true,
                 {2000, 2000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1, {"kel.cfg ends early"}},
        FileCase{"ends_before_the_last_dead_band", "LATHE\n2000\n2000\n1000\n20.5254\n0.002\n0.003\n0\n",
                 true, {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 0},
                 {x4, y6, closed, closed}, 1, {"no W dead band (line 9)"}},
        FileCase{"two_axes_end_early", "LATHE\n2000\n2000\n0.002\n", false,
                 {2000, 2000, 1000}, 20.5254f, {0.002, 0, 0, 0},
                 {x4, closed, closed, closed}, 1, {"no Y dead band (line 5)"}},
        FileCase{"empty", "", true,
                 {1000, 1000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1, {"kel.cfg ends early: no X counts per inch"}},
        FileCase{"title_only", "LATHE\n", false,
                 {1000, 1000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1, {"kel.cfg ends early"}},
        FileCase{"blanks_and_sign", "T\n  -500\n\t+300\n0.01\n0.01\n", false,
                 {-500, 300, 1000}, 20.5254f, {0.01, 0.01, 0, 0},
                 {{5, -2, 2}, {3, -1, 1}, closed, closed}, 0, {}},
        FileCase{"integer_stops_at_a_non_digit", "T\n3e2\n2000 counts\n1\n.5\n", false,
                 {3, 2000, 1000}, 20.5254f, {1, 0.5, 0, 0},
                 {{3, -1, 1}, {1000, -500, 500}, closed, closed}, 2,
                 {"kel.cfg line 2: X counts per inch \"3e2\" is not just a number; read as 3",
                  "kel.cfg line 3: Y counts per inch \"2000 counts\" is not just a number; read as 2000"}},
        FileCase{"thousands_separator_reads_the_leading_number", "T\n2,000\n2000\n0.002\n0.003\n", false,
                 {2, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 0},
                 {closed, y6, closed, closed}, 1,
                 {"kel.cfg line 2: X counts per inch \"2,000\" is not just a number; read as 2"}},
        FileCase{"text_after_reals", "T\n2000\n2000\n1000\n20,5254\n0.002 in\n1.2.3\nnone\n1.5e\n", true,
                 {2000, 2000, 1000}, 20.0f, {0.002, 1.2, 0, 1.5},
                 {x4, {2399, -1199, 1199}, closed, {30, -15, 15}}, 5,
                 {"kel.cfg line 5: W counts per unit \"20,5254\" is not just a number; read as 20",
                  "kel.cfg line 6: X dead band \"0.002 in\" is not just a number; read as 0.002",
                  "kel.cfg line 7: Y dead band \"1.2.3\" is not just a number; read as 1.2",
                  "kel.cfg line 8: Z dead band \"none\" is not just a number; read as 0",
                  "kel.cfg line 9: W dead band \"1.5e\" is not just a number; read as 1.5"}},
        FileCase{"blanks_around_numbers_and_blank_lines_are_fine",
                 "T\n  2000 \t\n2000\v\f\n\t0.002  \n\n", false,
                 {2000, 2000, 1000}, 20.5254f, {0.002, 0, 0, 0},
                 {x4, closed, closed, closed}, 0, {}},
        FileCase{"text_past_the_line_limit_is_reported",
                 "T\n2000" + std::string(text_line_limit, ' ') + "x\n2000\n0.002\n0.003\n", false,
                 {2000, 2000, 1000}, 20.5254f, {0.002, 0.003, 0, 0},
                 {x4, y6, closed, closed}, 1,
                 {"kel.cfg line 2: X counts per inch \"2000\" is not just a number; read as 2000"}},
        FileCase{"scales_wider_than_16_bits", "T\n40000\n50800\n25400\n20.5254\n0.001\n0.001\n0.001\n0\n",
                 true, {40000, 50800, 25400}, 20.5254f, {0.001, 0.001, 0.001, 0},
                 {{40, -20, 20}, {50, -25, 25}, {25, -12, 12}, closed}, 0, {}},
        FileCase{"negative_scales_are_kept", "T\n-2000\n2000\n-1000\n-20.5254\n0.002\n0.003\n0.005\n1.5\n",
                 true, {-2000, 2000, -1000}, -20.5254f, {0.002, 0.003, 0.005, 1.5},
                 {x4, y6, {5, -2, 2}, w30}, 0, {}},
        FileCase{"zero_scales_keep_the_defaults", "T\n0\nnone\n-0\n0.0\n0.002\n0.002\n0.002\n1.5\n", true,
                 {1000, 1000, 1000}, 20.5254f, {0.002, 0.002, 0.002, 1.5},
                 {{2, -1, 1}, {2, -1, 1}, {2, -1, 1}, w30}, 4,
                 {"kel.cfg: X counts per inch 0 cannot be used; keeping 1000",
                  "kel.cfg: Y counts per inch 0 cannot be used; keeping 1000",
                  "kel.cfg: Z counts per inch -0 cannot be used; keeping 1000",
                  "kel.cfg: W counts per unit 0.0 cannot be used; keeping 20.5254"}},
        FileCase{"scales_beyond_32_bits", "T\n2147483648\n-2147483649\n99999999999999999999999\n1e39\n0\n0\n0\n0\n",
                 true, {1000, 1000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 4,
                 {"X counts per inch 2147483648 cannot be used", "Y counts per inch -2147483649",
                  "Z counts per inch 999999999999999999999", "W counts per unit 1e39"}},
        FileCase{"widest_32_bit_scales", "T\n2147483647\n-2147483648\n0.001\n0\n", false,
                 {2147483647, std::numeric_limits<std::int32_t>::min(), 1000}, 20.5254f, {0.001, 0, 0, 0},
                 {{2147483, -1073741, 1073741}, closed, closed, closed}, 0, {}},
        FileCase{"two_errors_in_one_file", "T\n0\n2000\n", false,
                 {1000, 2000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 2,
                 {"X counts per inch 0", "kel.cfg ends early: no X dead band (line 4)"}},
        FileCase{"dead_band_beyond_the_counter", "T\n50800\n2000\n1000\n20.5254\n1000\n1e300\n-1e400\n0\n",
                 true, {50800, 2000, 1000}, 20.5254f,
                 {1000, 1e300, -HUGE_VAL, 0},
                 {whole, whole,
                  whole, closed}, 3,
                 {"kel.cfg line 6: X dead band 1000 is wider than the counter; X stands still",
                  "kel.cfg line 7: Y dead band 1e300 is wider than the counter; Y stands still",
                  "kel.cfg line 8: Z dead band -1e400 is wider than the counter; Z stands still"}},
        FileCase{"dead_band_of_the_counter_s_range_holds_still", "T\n1\n-1\n16777215\n-16777215\n", false,
                 {1, -1, 1000}, 20.5254f, {16777215, -16777215, 0, 0},
                 {whole, whole, closed, closed}, 2,
                 {"kel.cfg line 4: X dead band 16777215 is wider than the counter; X stands still",
                  "kel.cfg line 5: Y dead band -16777215 is wider than the counter; Y stands still"}},
        // From half the counter's range up, reading - tracked could wrap.
        FileCase{"dead_band_of_half_the_counter_holds_still", "T\n1\n1\n8388607\n8388608\n", false,
                 {1, 1, 1000}, 20.5254f, {8388607, 8388608, 0, 0},
                 {{8388607, -4194303, 4194303}, whole, closed, closed}, 1,
                 {"kel.cfg line 5: Y dead band 8388608 is wider than the counter; Y stands still"}},
        FileCase{"dead_band_of_10000000_counts_holds_still", "T\n1\n1\n10000000\n0\n", false,
                 {1, 1, 1000}, 20.5254f, {10000000, 0, 0, 0},
                 {whole, closed, closed, closed}, 1,
                 {"kel.cfg line 4: X dead band 10000000 is wider than the counter; X stands still"}},
        // 2^23 counts / 1e-40 is no float; / 1e-31 is one.
        FileCase{"w_scale_whose_positions_pass_a_float", "T\n2000\n2000\n1000\n1e-40\n0\n0\n0\n0\n", true,
                 {2000, 2000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1,
                 {"kel.cfg: W counts per unit 1e-40 cannot be used; keeping 20.5254"}},
        FileCase{"w_scale_just_past_a_float", "T\n2000\n2000\n1000\n1e-32\n0\n0\n0\n0\n", true,
                 {2000, 2000, 1000}, 20.5254f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 1,
                 {"kel.cfg: W counts per unit 1e-32 cannot be used; keeping 20.5254"}},
        FileCase{"tiny_w_scale_whose_positions_fit_a_float", "T\n2000\n2000\n1000\n1e-31\n0\n0\n0\n0\n", true,
                 {2000, 2000, 1000}, 1e-31f, {0, 0, 0, 0},
                 {closed, closed, closed, closed}, 0, {}},
        FileCase{"dead_band_one_count_too_wide", "T\n1\n1000\n16777216\n1e30 inches\n", false,
                 {1, 1000, 1000}, 20.5254f, {16777216, 1e30, 0, 0},
                 {whole, whole, closed, closed}, 3,
                 {"kel.cfg line 4: X dead band 16777216 is wider than the counter; X stands still",
                  "kel.cfg line 5: Y dead band 1e30 is wider than the counter; Y stands still",
                  "kel.cfg line 5: Y dead band \"1e30 inches\" is not just a number; read as 1e30"}},
        FileCase{"wide_dead_band_of_a_default_scale", "T\n0\n2000\n20000\n0\n", false,
                 {1000, 2000, 1000}, 20.5254f, {20000, 0, 0, 0},
                 {whole, closed, closed, closed}, 2,
                 {"X counts per inch 0 cannot be used",
                  "kel.cfg line 4: X dead band 20000 is wider than the counter; X stands still"}},
        FileCase{"extended_precision_product", "T\n10\n2000\n0.7\n0.0015\n", false,
                 {10, 2000, 1000}, 20.5254f, {0.7, 0.0015, 0, 0},
                 {{6, -3, 3}, {3, -1, 1}, closed, closed}, 0, {}}),
    [](const ::testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(SetupFile, FileNotOpenGivesDefaultsWithoutMessages)
{
    // Both layouts must give the same defaults, and each pass takes a fresh TextFile so that
    // nothing carries over.
    for (bool four_axes : {false, true}) {
        TextFile file;
        // The failed open is not the end of it: the two reading calls below must still work on a
        // file that never opened.
        EXPECT_FALSE(file.open("/nonexistent-folder/kel.cfg"));
        read_setup_title(file);
        const SetupResult result = read_setup_values(file, four_axes);
        EXPECT_EQ(result.values.counts_per_inch[0], 1000);
        EXPECT_EQ(result.values.counts_per_inch[1], 1000);
        EXPECT_EQ(result.values.counts_per_inch[2], 1000);
        EXPECT_EQ(result.values.w_counts_per_unit, 20.5254f);
        for (int i = 0; i < axis_count; ++i) {
            EXPECT_EQ(result.values.dead_band[i], 0.0);
            EXPECT_EQ(window_of(result.windows[i]), closed);
        }
        // This is what sets a file that is not there apart from an empty one. Both give the
        // defaults, but the empty text in the table above counts one error and gives a message
        // that it ends early.
        EXPECT_EQ(result.errors, 0);
        EXPECT_TRUE(result.messages.empty());
    }
}

// Takes the values of the example through open() and a file on disk instead of open_text(), with
// CR LF line ends and a closing Ctrl-Z, neither of which may reach the numbers or the messages.
TEST(SetupFile, ReadsARealCrlfFile)
{
    TempDir folder;
    const std::string path = folder.file(setup_file_name);
    // Binary mode, so that the CR LF pairs and the Ctrl-Z reach the disk exactly as written below.
    std::FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr) << std::strerror(errno);
    const std::string bytes =
        "LATHE\r\n2000\r\n2000\r\n1000\r\n20.5254\r\n0.002\r\n0.003\r\n0\r\n1.5\r\n\x1a";
    std::fwrite(bytes.data(), 1, bytes.size(), out);
    // Closing writes out what stdio still holds back. It has to come before the file is opened for
    // reading, or the reader could find it empty.
    std::fclose(out);

    TextFile file;
    const bool opened = file.open(path.c_str());
    SetupResult result;
    if (opened) {
        read_setup_title(file);
        result = read_setup_values(file, true);
    }

    // Stops here when the open failed, since result would then hold nothing read from the file.
    // The reason from error_text() is shown instead of a row of wrong values.
    ASSERT_TRUE(opened) << file.error_text();
    EXPECT_EQ(result.values.counts_per_inch[0], 2000);
    EXPECT_EQ(result.values.w_counts_per_unit, 20.5254f);
    EXPECT_EQ(window_of(result.windows[axis_x]), x4);
    EXPECT_EQ(window_of(result.windows[axis_y]), y6);
    EXPECT_EQ(window_of(result.windows[axis_z]), closed);
    EXPECT_EQ(window_of(result.windows[axis_w]), w30);
    EXPECT_EQ(result.errors, 0);
    EXPECT_TRUE(result.messages.empty());
}

// kel.cfg naming something endless is read up to the limit and reported.
TEST(SetupFile, EndlessFileIsReportedAndGivesTheDefaults)
{
    TextFile file;
    // /dev/zero never ends and never gives a line feed, so only the reader's own limit can stop
    // it.
    ASSERT_TRUE(file.open("/dev/zero")) << file.error_text();
    read_setup_title(file);
    const SetupResult result = read_setup_values(file, true);
    EXPECT_EQ(result.values.counts_per_inch[0], 1000);
    EXPECT_EQ(result.values.w_counts_per_unit, 20.5254f);
    // One error for the size and one for the early end. The defaults hold as they do for an empty
    // file.
    EXPECT_EQ(result.errors, 2);
    // Compares the whole list, so the wording, the order and the absence of further messages are
    // all fixed: the size is reported first, then what is missing because of it.
    EXPECT_EQ(result.messages, (std::vector<std::string>{"kel.cfg: longer than 1 MiB, the rest not read",
                                                         "kel.cfg ends early: no X counts per inch (line 2); "
                                                         "using the defaults for it and what follows"}));
}

TEST(SetupFile, MissingMessageIsOneLineNamingTheFirstMissingValue)
{
    // The text stops after the four scales, so all four dead bands are missing, yet only the first
    // of them may be named.
    const SetupResult result = read_text("LATHE\n2000\n2000\n1000\n20.5254\n", true);
    // Guards the access to messages[0] below, which would be out of bounds on an empty list.
    ASSERT_EQ(result.messages.size(), 1u);
    EXPECT_EQ(result.messages[0],
              "kel.cfg ends early: no X dead band (line 6); using the defaults for it and what follows");
    EXPECT_EQ(result.errors, 1);
}

// ---- Parsers ---------------------------------------------------------------

struct IntegerCase {
    std::string text;
    // Out of range, the value is held at the nearer 32-bit limit and does not wrap: 4294967296
    // must give 2147483647, where keeping the low 32 bits would give 0.
    std::int32_t value;
    // Tells only whether the number fits 32 bits, not whether there was one. Texts without a
    // usable digit, such as "", "abc" or "- 5", give 0 and count as in range.
    bool in_range;
};

class SetupInteger : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(SetupInteger, Parses)
{
    // Starts as the opposite of what is expected, so a parser that leaves the flag unwritten fails
    // in every row.
    bool in_range = !GetParam().in_range;
    EXPECT_EQ(parse_setup_integer(GetParam().text, &in_range), GetParam().value);
    EXPECT_EQ(in_range, GetParam().in_range);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, SetupInteger,
    ::testing::Values(
        IntegerCase{"2000", 2000, true}, IntegerCase{"  -500", -500, true},
        IntegerCase{" \t\n\v\f\r+7", 7, true}, IntegerCase{"3e2", 3, true},
        IntegerCase{"12.9", 12, true}, IntegerCase{"", 0, true}, IntegerCase{"abc", 0, true},
        IntegerCase{"-", 0, true}, IntegerCase{"- 5", 0, true}, IntegerCase{"+-5", 0, true},
        IntegerCase{"40000", 40000, true}, IntegerCase{"50800", 50800, true},
        IntegerCase{"000000000000000000000000001", 1, true},
        IntegerCase{"2147483647", 2147483647, true},
        IntegerCase{"-2147483648", std::numeric_limits<std::int32_t>::min(), true},
        IntegerCase{"2147483648", 2147483647, false},
        IntegerCase{"-2147483649", std::numeric_limits<std::int32_t>::min(), false},
        IntegerCase{"4294967296", 2147483647, false},
        IntegerCase{"18446744073709551617", 2147483647, false},
        IntegerCase{"-99999999999999999999999999", std::numeric_limits<std::int32_t>::min(), false}));
// clang-format on

TEST(SetupInteger, RangeReportIsOptional) { EXPECT_EQ(parse_setup_integer("42", nullptr), 42); }

// A text and the double its leading number gives. An exponent counts only if a digit follows it,
// so "2e+" is 2 while "2e+2x" is 200. A comma ends the number, and "inf", "nan" and hexadecimal
// forms, which strtod would accept, give 0.
struct RealCase {
    std::string text;
    // Beyond the range of a double this is infinity, as for "1e400", and a number too small for
    // one gives 0.
    double value;
};

class SetupReal : public ::testing::TestWithParam<RealCase> {};

TEST_P(SetupReal, Parses)
{
    // Compared exactly, because some rows turn on neighbouring doubles. The quotes in the message
    // make blanks in the text visible.
    EXPECT_EQ(parse_setup_real(GetParam().text), GetParam().value) << '"' << GetParam().text << '"';
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, SetupReal,
    ::testing::Values(
        RealCase{"0.002", 0.002}, RealCase{"20.5254", 20.5254}, RealCase{".5", 0.5},
        RealCase{"5.", 5.0}, RealCase{"-.5", -0.5}, RealCase{" \t+3", 3.0},
        RealCase{"1.5e3", 1500.0}, RealCase{"1.5E-3", 0.0015}, RealCase{"2e+2x", 200.0},
        RealCase{"2e", 2.0}, RealCase{"2e+", 2.0}, RealCase{"2E-x", 2.0}, RealCase{"1.2.3", 1.2},
        RealCase{"1,5", 1.0}, RealCase{".", 0.0}, RealCase{"-", 0.0}, RealCase{"e5", 0.0},
        RealCase{"", 0.0}, RealCase{"inf", 0.0}, RealCase{"-infinity", 0.0},
        RealCase{"nan", 0.0}, RealCase{"0x10", 0.0}, RealCase{"0x1p3", 0.0},
        RealCase{"1e400", HUGE_VAL}, RealCase{"1e-400", 0.0},
        // Only 18 significant digits count: the 19th would round this up to the
        // next double after 1.
        RealCase{"1.000000000000000112", 1.0},
        RealCase{"1.00000000000000023", 1.0000000000000002220446049250313}));
// clang-format on

TEST(SetupReal, EighteenDigitsStillReachTheNextDouble)
{
    // The counterpart of the 19-digit row above. This text has 18 digits, so all of them count,
    // and 1 + 2.3e-16 lies nearest to the next double, 1 + 2.22e-16. Cutting at 17 digits would
    // leave 1 + 2e-16, which rounds to the same double, so this fixes the result and not the exact
    // digit limit.
    EXPECT_EQ(parse_setup_real("1.00000000000000023"), std::nextafter(1.0, 2.0));
}

// ---- Windows ---------------------------------------------------------------

struct WindowCase {
    const char* name;
    // Wider than double so that the product keeps the bits that decide where it is cut. Where long
    // double is no wider than double, 10 x 0.7 becomes exactly 7 and the extended_precision row
    // fails.
    long double counts_per_unit;
    // Its sign does not matter, nor does that of the scale: only the size of the product counts,
    // so 1 x -2.5 gives width 2.
    double dead_band;
    // The product is cut toward zero until it reaches 8388608, half the 24-bit range. From there
    // on it is always the widest window: 8388607.99 still gives 8388607 with bounds of 4194303
    // either way, 8388608 gives whole.
    Window window;
};

class SetupWindow : public ::testing::TestWithParam<WindowCase> {};

// Calls derive_window without a file or parser between, so a failure here points at the
// arithmetic. The last row multiplies 0 by infinity, which is not a number; ordinary comparisons
// with it are false, yet it must end up as the widest window and not as a cut integer.
TEST_P(SetupWindow, Derives)
{
    EXPECT_EQ(window_of(derive_window(GetParam().counts_per_unit, GetParam().dead_band)), GetParam().window);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Products, SetupWindow,
    ::testing::Values(
        WindowCase{"x_example", 2000, 0.002, {4, -2, 2}},
        WindowCase{"zero_dead_band", 1000, 0.0, closed},
        WindowCase{"w_float_as_stored", static_cast<long double>(20.5254f), 1.5, {30, -15, 15}},
        WindowCase{"truncates_toward_zero", 1, 2.9999, {2, -1, 1}},
        WindowCase{"negative_product", 1, -2.5, {2, -1, 1}},
        WindowCase{"negative_scale", -2000, 0.002, {4, -2, 2}},
        WindowCase{"odd_width", 1, 5.0, {5, -2, 2}},
        // 10 x 0.7 lies just below 7; a double would round it up to 7.
        WindowCase{"extended_precision", 10, 0.7, {6, -3, 3}},
        WindowCase{"just_below_half_the_counter", 1, 8388607.99, {8388607, -4194303, 4194303}},
        WindowCase{"half_the_counter", 1, 8388608.0, whole},
        WindowCase{"the_counter_s_range", 1, 16777215.0, whole},
        WindowCase{"just_past_the_limit", 1, 16777215.5, whole},
        WindowCase{"far_past_the_limit", -50800, 1e300, whole},
        WindowCase{"infinite", 1000, -HUGE_VAL, whole},
        WindowCase{"not_a_number", 0, HUGE_VAL, whole}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
