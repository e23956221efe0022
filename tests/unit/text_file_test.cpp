// SPDX-License-Identifier: MIT
// The DOS-text reader: which lines a file's bytes give.
#include "platform/text_file.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

// Checks how TextFile turns bytes into lines: a line feed ends a line, carriage returns vanish,
// Ctrl-Z ends the text, and overlong lines and files are cut at fixed limits. Two tables of cases
// feed bytes through open_text(), one comparing the lines and the other the flags that tell of a
// cut. The tests on disk write files into a temporary folder and go through open(), which adds the
// error number, the error text and the path. The last test covers trim_blanks, which works on
// plain text without a file.
std::vector<std::string> all_lines(TextFile& file)
{
    std::vector<std::string> lines;
    std::string line;
    // An empty line still returns true, so blank lines are collected and only the end of the text
    // stops the loop.
    while (file.read_line(line))
        lines.push_back(line);
    return lines;
}

struct LinesCase {
    // Becomes the last part of the test's name, so it must be unique in the table and hold only
    // letters, digits and underscores.
    const char* name;
    // A std::string, as the bytes may include zeros. In the table "\x1a" stands as a literal of
    // its own where digits follow, because a hex escape would take "1234" in as further digits.
    std::string bytes;
    std::vector<std::string> lines;
};

class TextFileLines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(TextFileLines, GivesTheLinesADosTextStreamGives)
{
    TextFile file;
    file.open_text(GetParam().bytes);
    EXPECT_TRUE(file.is_open());
    // The cases near the file limit count bytes exactly. With text_file_limit - 2 letters and a
    // line feed, one byte of room is left, so "2000" comes out as "2". With text_file_limit - 5
    // letters, the line feed and "2000" just fit.
    EXPECT_EQ(all_lines(file), GetParam().lines);
}

using namespace std::string_literals;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bytes, TextFileLines,
    ::testing::Values(
        LinesCase{"empty", "", {}},
        LinesCase{"unix_lines", "LATHE\n2000\n", {"LATHE", "2000"}},
        LinesCase{"last_line_without_feed", "LATHE\n2000", {"LATHE", "2000"}},
        LinesCase{"empty_lines", "\n\n", {"", ""}},
        LinesCase{"crlf_lines", "LATHE\r\n2000\r\n", {"LATHE", "2000"}},
        LinesCase{"cr_inside_a_line", "20\r00\n0.0\r02\n", {"2000", "0.002"}},
        LinesCase{"lone_cr_is_not_a_line_end", "a\rb\r", {"ab"}},
        LinesCase{"ctrl_z_ends_the_text", "LATHE\r\n2000\r\n\x1a" "1234\r\n", {"LATHE", "2000"}},
        LinesCase{"ctrl_z_inside_a_line", "20\x1a" "00\n3000\n", {"20"}},
        LinesCase{"ctrl_z_first", "\x1a" "LATHE\n", {}},
        LinesCase{"long_line_is_one_line", std::string(5000, 'x') + "\n2000\n",
                  {std::string(5000, 'x'), "2000"}},
        LinesCase{"other_control_bytes_stay", "a\tb\vc\fd\0e\n"s, {"a\tb\vc\fd\0e"s}},
        LinesCase{"line_at_the_limit_is_whole", std::string(text_line_limit, 'x') + "\n2000\n",
                  {std::string(text_line_limit, 'x'), "2000"}},
        LinesCase{"longer_line_is_cut_and_its_rest_skipped",
                  std::string(text_line_limit, 'x') + "2000\r\n3000",
                  {std::string(text_line_limit, 'x'), "3000"}},
        LinesCase{"carriage_returns_do_not_count_toward_the_limit",
                  std::string(text_line_limit, 'x') + "\r\r\n", {std::string(text_line_limit, 'x')}},
        LinesCase{"file_at_the_limit_is_whole", std::string(text_file_limit - 5, 'x') + "\n2000",
                  {std::string(text_line_limit, 'x'), "2000"}},
        LinesCase{"text_past_the_file_limit_is_not_read", std::string(text_file_limit - 2, 'x') + "\n2000\n",
                  {std::string(text_line_limit, 'x'), "2"}},
        LinesCase{"ctrl_z_just_past_the_file_limit",
                  std::string(text_file_limit, 'x') + "\x1a",
                  {std::string(text_line_limit, 'x')}}),
    [](const ::testing::TestParamInfo<LinesCase>& info) { return std::string(info.param.name); });
// clang-format on

struct LimitCase {
    const char* name;
    std::string bytes;
    bool cut;                     // the file was longer than the limit
    std::vector<bool> line_cuts;  // per line read
};

class TextFileLimits : public ::testing::TestWithParam<LimitCase> {};

TEST_P(TextFileLimits, TellWhatWasCut)
{
    TextFile file;
    file.open_text(GetParam().bytes);
    // Known as soon as the text is open, before any line is read. A text of exactly the limit is
    // not cut and one byte more is; a Ctrl-Z right at the limit ends the text there, so what
    // follows it does not count as cut.
    EXPECT_EQ(file.cut(), GetParam().cut);
    // No line has been read yet, so there is none to have been cut.
    EXPECT_FALSE(file.line_cut());
    std::vector<bool> line_cuts;
    std::string line;
    while (file.read_line(line))
        line_cuts.push_back(file.line_cut());
    // The flag speaks of the latest line alone: a long line between two short ones gives false,
    // true, false.
    EXPECT_EQ(line_cuts, GetParam().line_cuts);
    // Closing resets both flags, so nothing of this text is reported for the next one.
    file.close();
    EXPECT_FALSE(file.cut());
    EXPECT_FALSE(file.line_cut());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Bytes, TextFileLimits,
    ::testing::Values(
        LimitCase{"short_lines", "LATHE\n2000\n", false, {false, false}},
        LimitCase{"one_long_line", "LATHE\n" + std::string(text_line_limit + 1, '7') + "\n2000", false,
                  {false, true, false}},
        LimitCase{"last_line_long_without_feed", "T\n" + std::string(text_line_limit + 1, '7'), false,
                  {false, true}},
        LimitCase{"at_the_file_limit", std::string(text_file_limit, 'x'), false, {true}},
        LimitCase{"ctrl_z_at_the_file_limit", std::string(text_file_limit, 'x') + "\x1a" "more", false,
                  {true}},
        LimitCase{"past_the_file_limit", std::string(text_file_limit + 1, 'x'), true, {true}}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(TextFile, NothingOpenGivesNoLineAndLeavesTheLineAsItWas)
{
    TextFile file;
    EXPECT_FALSE(file.is_open());
    std::string line = "kept";
    EXPECT_FALSE(file.read_line(line));
    // A caller that ignores the result would still see its old text, not an empty line.
    EXPECT_EQ(line, "kept");
}

TEST(TextFile, AfterTheEndLineStaysAndCloseEndsTheText)
{
    TextFile file;
    file.open_text("one\ntwo\n");
    std::string line;
    ASSERT_TRUE(file.read_line(line));
    // "two" is still unread here; closing throws it away, and the next read finds nothing.
    file.close();
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.read_line(line));
    EXPECT_EQ(line, "one");

    // The same object can be opened again after a close and starts at the new text's first line.
    file.open_text("three");
    ASSERT_TRUE(file.read_line(line));
    EXPECT_EQ(line, "three");
    EXPECT_FALSE(file.read_line(line));
    EXPECT_EQ(line, "three");
}

// Real files in a folder of the test's own.
class TextFileOnDisk : public ::testing::Test {
protected:
    std::string write(const char* name, const std::string& bytes)
    {
        const std::string path = dir_.file(name);
        // Binary mode keeps the bytes as given, since the carriage returns and Ctrl-Z are what is
        // being tested.
        std::FILE* out = std::fopen(path.c_str(), "wb");
        EXPECT_NE(out, nullptr) << std::strerror(errno);
        // EXPECT only records the failure and ASSERT cannot be used in a function that returns a
        // value, so this return keeps a null stream away from fwrite.
        if (out == nullptr) return path;
        EXPECT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), out), bytes.size());
        EXPECT_EQ(std::fclose(out), 0);
        return path;
    }

    TempDir dir_;
    // Initialised from dir_, so it must stay declared after it.
    const std::string folder_ = dir_.path();
};

TEST_F(TextFileOnDisk, ReadsACrlfFileEndedByCtrlZ)
{
    std::string bytes = "LATHE\r\n2000\r\n2000\r\n20.525400\r\n\x1a";
    bytes += std::string(10000, 'g');  // what a DOS editor may leave after the end
    const std::string path = write("kel.cfg", bytes);

    TextFile file;
    ASSERT_TRUE(file.open(path.c_str())) << file.error_text();
    EXPECT_TRUE(file.error_text().empty());
    // Four lines and no fifth: had the Ctrl-Z been passed over, the letters after it would show up
    // as one more line.
    EXPECT_EQ(all_lines(file), (std::vector<std::string>{"LATHE", "2000", "2000", "20.525400"}));
}

TEST_F(TextFileOnDisk, ReadsAFileLargerThanOneChunk)
{
    std::string bytes;
    std::vector<std::string> expected;
    // The numbers with their line ends come to 16890 bytes. As each line differs from the others,
    // one lost, doubled or split where two reads meet shows up in the comparison.
    for (int i = 0; i < 3000; ++i) {
        expected.push_back(std::to_string(i));
        bytes += expected.back() + "\r\n";
    }
    const std::string path = write("long.cfg", bytes);

    TextFile file;
    ASSERT_TRUE(file.open(path.c_str())) << file.error_text();
    EXPECT_EQ(all_lines(file), expected);
}

// An endless file is read up to the limit, not until the memory runs out.
TEST_F(TextFileOnDisk, EndlessFileIsReadUpToTheLimit)
{
    TextFile file;
    // This device never reports an end of file, so only the reader's own limit lets open() return.
    ASSERT_TRUE(file.open("/dev/zero")) << file.error_text();
    EXPECT_TRUE(file.cut());
    std::string line;
    ASSERT_TRUE(file.read_line(line));
    // Zero bytes are ordinary characters here, and with no line feed among them the whole text is
    // one line, cut at the line limit.
    EXPECT_EQ(line, std::string(text_line_limit, '\0'));
    EXPECT_TRUE(file.line_cut());
    // The rest of the cut line was skipped, not handed out as further lines.
    EXPECT_FALSE(file.read_line(line));
}

TEST_F(TextFileOnDisk, FileLongerThanTheLimitIsCutThere)
{
    // Seven bytes of "LATHE" and its line end come before text_file_limit line feeds, so the last
    // seven line feeds and the "2000" lie past the limit.
    std::string bytes = "LATHE\r\n" + std::string(text_file_limit, '\n');
    const std::string path = write("kel.cfg", bytes + "2000\r\n");

    TextFile file;
    ASSERT_TRUE(file.open(path.c_str())) << file.error_text();
    EXPECT_TRUE(file.cut());
    // Shortened by hand to the limit and read from memory, the same bytes give the expected lines:
    // "LATHE" and then text_file_limit - 7 empty ones.
    bytes.resize(text_file_limit);
    TextFile same;
    same.open_text(bytes);
    EXPECT_EQ(all_lines(file), all_lines(same));
}

TEST_F(TextFileOnDisk, MissingFileIsNotOpenAndTellsWhy)
{
    const std::string path = folder_ + "/kel.cfg";
    TextFile file;
    EXPECT_FALSE(file.open(path.c_str()));
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.error_number(), ENOENT);
    EXPECT_EQ(file.error_text(), std::strerror(ENOENT));
    // The path is kept although the open failed, so that a message can name the file that was
    // tried.
    EXPECT_EQ(file.path(), path);
    std::string line;
    EXPECT_FALSE(file.read_line(line));
}

TEST_F(TextFileOnDisk, FolderIsNotOpenAndTellsWhy)
{
    TextFile file;
    EXPECT_FALSE(file.open(folder_.c_str()));
    EXPECT_FALSE(file.is_open());
    // On Linux a folder can be opened for reading and only the read itself fails, so open() has to
    // report that later failure too.
    EXPECT_EQ(file.error_number(), EISDIR);
    EXPECT_EQ(file.error_text(), std::strerror(EISDIR));
}

// The path a message names: a relative one is taken from the current folder.
TEST_F(TextFileOnDisk, PathTriedIsAbsolute)
{
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr) << std::strerror(errno);
    // The current folder belongs to the whole process. Until it is set back, results are only
    // stored in locals and no check on them can leave the test early.
    ASSERT_EQ(chdir(folder_.c_str()), 0) << std::strerror(errno);
    TextFile file;
    const bool opened = file.open("kel.cfg");
    // Copied now, because the next open() replaces the path.
    const std::string relative = file.path();
    file.open("/etc/../no-such-file");
    const std::string absolute = file.path();
    ASSERT_EQ(chdir(here), 0) << std::strerror(errno);

    EXPECT_FALSE(opened);
    EXPECT_EQ(relative, folder_ + "/kel.cfg");
    // An absolute path is kept as it was spelled, with its ".." left in.
    EXPECT_EQ(absolute, "/etc/../no-such-file");
}

TEST_F(TextFileOnDisk, FailedOpenClosesWhatWasOpenAndASuccessClearsTheReason)
{
    const std::string path = write("kel.cfg", "LATHE\n");
    TextFile file;
    // Gives the failing open() something to close: afterwards the old text must not pass for the
    // content of the missing file.
    file.open_text("old\n");
    EXPECT_FALSE(file.open((folder_ + "/missing").c_str()));
    EXPECT_FALSE(file.is_open());
    EXPECT_FALSE(file.error_text().empty());

    ASSERT_TRUE(file.open(path.c_str()));
    EXPECT_TRUE(file.error_text().empty());
    // A success clears the number as well as the text, so the earlier failure cannot be taken for
    // one of this file.
    EXPECT_EQ(file.error_number(), 0);
    EXPECT_EQ(all_lines(file), std::vector<std::string>{"LATHE"});
}

}  // namespace

// One trimming for every config format; netstack.cfg passes its own blanks.
TEST(TrimBlanks, TakesTheBlanksOfTheSetAtBothEnds)
{
    struct Case {
        std::string_view text, blanks, trimmed;
    };
    // Blanks inside stay, as in "x = 1", and a text of nothing but blanks becomes empty. Trimming
    // stops at the first character outside the set, so with the shorter set a carriage return at
    // the front shields all that follows it.
    const Case cases[] = {
        {" \t x = 1 \v\f", text_blanks, "x = 1"},
        {"\r\nvalue\r\n", text_blanks, "value"},
        {"a b", text_blanks, "a b"},
        {" \t\n\v\f\r", text_blanks, ""},
        {"", text_blanks, ""},
        {"\rvalue\n", " \t\v\f", "\rvalue\n"},  // a set without CR and LF keeps them
        {" \tvalue \f", " \t\v\f", "value"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(trim_blanks(c.text, c.blanks), c.trimmed) << '"' << c.text << '"';
}
