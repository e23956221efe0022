// SPDX-License-Identifier: MIT
#include "tools/posview/display.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Plays write_changes() output onto a frame, as a terminal would show it:
// cursor moves (ESC [ row ; col H), SGR (0, 1, 2, 7) and one cell per character,
// `ink` making an ink cell. Notes every cell written.
class Terminal {
public:
    // The frame takes its size here and play() never resizes it, so the size given must match the
    // frames that write_changes() compared.
    Terminal(int columns, int rows, std::string ink) : ink_(std::move(ink)) { frame.resize(columns, rows); }

    // Cursor, style and `written` carry over from one call to the next, so successive updates can
    // be played onto the same screen, as the terminal would receive them. A failed ASSERT returns
    // from this function only: the test that called it goes on, with the frame as far as it was
    // drawn.
    void play(const std::string& out)
    {
        std::size_t i = 0;
        while (i < out.size()) {
            if (out[i] == '\x1b') {
                ASSERT_LT(i + 1, out.size());
                ASSERT_EQ(out[i + 1], '[') << "at " << i;
                std::size_t end = i + 2;
                // Leaves `end` on the byte that closes the sequence. Output that stops inside a
                // sequence runs `end` to the size and fails the check below.
                while (end < out.size() && (out[end] == ';' || (out[end] >= '0' && out[end] <= '9')))
                    ++end;
                ASSERT_LT(end, out.size());
                std::vector<int> params;
                int value = 0;
                // Digits gather in `value` and a semicolon closes a parameter; the last one has no
                // semicolon after it and is pushed after the loop. For ESC [ 0 ; 7 m, 0 is pushed
                // at the semicolon and 7 at the end, giving {0, 7}. An empty parameter counts as
                // 0, so ESC [ m resets the style.
                for (std::size_t k = i + 2; k < end; ++k) {
                    if (out[k] == ';') {
                        params.push_back(value);
                        value = 0;
                    } else {
                        value = value * 10 + (out[k] - '0');
                    }
                }
                params.push_back(value);
                // Row comes first in the sequence, while Frame takes the column first. Both count
                // from 1.
                if (out[end] == 'H') {
                    ASSERT_EQ(params.size(), 2u);
                    row_ = params[0];
                    column_ = params[1];
                } else if (out[end] == 'm') {
                    // Parameters act from left to right on the style so far: 0 clears it and the
                    // others add a bit. After bold, {0, 7} leaves reverse alone, while a lone 7
                    // would leave bold and reverse.
                    for (int p : params) {
                        if (p == 0)
                            style_ = style_plain;
                        else if (p == 1)
                            style_ |= style_bold;
                        else if (p == 2)
                            style_ |= style_dim;
                        else if (p == 7)
                            style_ |= style_reverse;
                        else
                            ADD_FAILURE() << "SGR " << p;
                    }
                } else {
                    ADD_FAILURE() << "sequence ending in " << out[end];
                }
                // A sequence takes up no cell, so the code that writes a cell and moves the cursor
                // is skipped.
                i = end + 1;
                continue;
            }
            Cell cell{out[i], style_};
            // The ink string may be several bytes long yet fills a single cell, so the whole
            // string is matched and skipped at once. The cell is stored as '#' with the ink bit,
            // the form in which Frame holds ink, so that same() can compare the two frames
            // directly.
            if (out.compare(i, ink_.size(), ink_) == 0) {
                cell = Cell{'#', static_cast<std::uint8_t>(style_ | style_ink)};
                i += ink_.size();
            } else {
                // Where char is signed, a byte from 0x80 up is negative and would fail the
                // comparison without the cast.
                ASSERT_GE(static_cast<unsigned char>(out[i]), 0x20) << "control byte at " << i;
                ++i;
            }
            // Checked before put(). After a write in the last column column_ stands one past the
            // edge, which is fine as long as a cursor move comes next. Wrapping to the next row is
            // not imitated: going on to write there is a failure.
            ASSERT_TRUE(column_ >= 1 && column_ <= frame.columns() && row_ >= 1 && row_ <= frame.rows())
                << "write outside the screen at column " << column_ << ", row " << row_;
            frame.put(column_, row_, cell);
            written.insert({column_, row_});
            ++column_;
        }
        // Reached only when the whole output was played, so after a failed check it still holds
        // the style of an earlier call.
        final_style = style_;
    }

    Frame frame;
    // Grows over all calls of play(); a test that wants the cells of one update has to clear it
    // first. A cell written twice appears once.
    std::set<std::pair<int, int>> written;  // column, row
    std::uint8_t final_style = style_plain;

private:
    std::string ink_;
    // The cursor starts in the top left corner, so output that begins without a cursor move lands
    // there.
    int row_ = 1, column_ = 1;
    std::uint8_t style_ = style_plain;
};

// Equal means the same size and, in each cell, the same character and style. The size is compared
// first, because the loops use the bounds of `a` to read `b`.
bool same(const Frame& a, const Frame& b)
{
    if (a.columns() != b.columns() || a.rows() != b.rows()) return false;
    for (int r = 1; r <= a.rows(); ++r)
        for (int c = 1; c <= a.columns(); ++c)
            if (!(a.at(c, r) == b.at(c, r))) return false;
    return true;
}

// The common starting point of the Compose tests: a live sender with four different values, among
// them a negative one and a zero. The sender's status is left unset, which is why the expected
// texts say "units unknown".
FeedView live_state()
{
    FeedView s;
    s.have_selected = true;
    s.selected.liveness = Liveness::live;
    s.selected.position = PositionPacket{{12.3456f, -0.5f, 0.0f, 1.5f}};
    // The first octet goes into the top byte, which gives 0xC6120001. The u suffixes matter: 198
    // << 24 does not fit a signed 32-bit int.
    s.selected.address = (198u << 24) | (18u << 16) | 1u;  // 198.18.0.1
    s.selected.rate = 1234;
    // 20,000 microseconds are 0.02 s, shown with one decimal as "0.0 s".
    s.selected.age_us = 20'000;
    return s;
}

// The text of `width` cells of a row from column on, ink as '#'.
std::string cells(const Frame& f, int column, int row, int width)
{
    // row_text() leaves out trailing blanks, so the text is padded back to the full width. Without
    // that, substr() would return too few characters or throw for a column past the last one
    // drawn.
    std::string text = f.row_text(row);
    text.resize(static_cast<std::size_t>(f.columns()), ' ');
    // Columns count from 1 and string positions from 0.
    return text.substr(static_cast<std::size_t>(column - 1), static_cast<std::size_t>(width));
}

// The number of axis a as drawn: its large glyph rows at their place, right-aligned in the field.
void expect_big_number(const Frame& f, const Layout& l, int axis, const char* text)
{
    const std::vector<std::string> rows = big_text_rows(text, l.scale);
    const int width = big_text_width(text, l.scale);
    // Right-aligned: in a field 50 cells wide, "+12.3456" is 35 wide and starts 15 cells in. Those
    // 15 cells are what the second check expects to be blank.
    const int column = l.number_column + l.number_width - width;
    for (int r = 0; r < static_cast<int>(rows.size()); ++r) {
        std::string expected = rows[static_cast<std::size_t>(r)];
        // The glyph rows come without trailing blanks, so they are padded to the width of the text
        // before the comparison.
        expected.resize(static_cast<std::size_t>(width), ' ');
        EXPECT_EQ(cells(f, column, l.axis_row[axis] + r, width), expected)
            << text << ", glyph row " << r << " of axis " << axis;
        // Nothing else in the field.
        EXPECT_EQ(cells(f, l.number_column, l.axis_row[axis] + r, l.number_width - width),
                  std::string(static_cast<std::size_t>(l.number_width - width), ' '));
    }
}

TEST(BigText, GlyphsOfANumber)
{
    // The five glyph rows, cut after their last ink cell. The second row has 32 characters
    // although the number is 35 wide, because the 6 has ink only in its first column there. This
    // is why the width has to come from big_text_width() and not from the length of a row.
    const std::vector<std::string> expected = {
        "      #  ####   #### #  # #### ####", " #   ##     #      # #  # #    #",
        "###   #  ####    ### #### #### ####", " #    #  #         #    #    # #  #",
        "     ### #### # ####    # #### ####",
    };
    EXPECT_EQ(big_text_rows("+12.3456"), expected);
    // Sign 3, point 1 and six digits of 4 cells make 28; the seven gaps of one cell between the
    // eight glyphs make it 35.
    EXPECT_EQ(big_text_width("+12.3456"), 35);
    // Nine digits of 4, the sign and the point make 40, and ten gaps bring it to 50. The Layout
    // test requires the number field to hold at least this.
    EXPECT_EQ(big_text_width("+88888.8888"), 50);
    // The horizontal scale widens the gaps along with the glyphs, so the width simply doubles.
    EXPECT_EQ(big_text_width("+88888.8888", {2, 1}), 100);

    const std::vector<std::string> scaled = {
        "    ##", "    ##", "  ####", "  ####",   "    ##",
        "    ##", "    ##", "    ##", "  ######", "  ######",
    };
    // Scaling repeats cells across and whole rows down: five rows become ten, and one ink cell
    // becomes a block of two by two.
    EXPECT_EQ(big_text_rows("1", {2, 2}), scaled);

    // The third argument replaces '#' as the ink character. Index 2 is the middle one of the five
    // rows.
    EXPECT_EQ(big_text_rows("NO SIGNAL", {1, 1}, '@')[2], "@ @ @ @   @      @@@   @  @  @@ @ @ @ @@@@@ @");
    // The bar of the minus lies in this row, so it shows that the sign is drawn.
    EXPECT_EQ(big_text_rows("-0.5000")[2], "### #  #   #### #  # #  # #  #");
}

TEST(BigText, DrawingLeavesBlankGlyphCellsAlone)
{
    Frame f;
    f.resize(10, 5);
    // A visible, reversed background, so that a glyph cell drawn as a blank would show up as a
    // missing dot.
    f.fill(1, 1, 10, 5, Cell{'.', style_reverse});
    // The result is the width of the text, 4 for a single digit, and not the column where it ends.
    EXPECT_EQ(draw_big_text(f, 2, 1, "1", {}, style_reverse), 4);
    // The 1 starts in column 2 and has its top ink in the third of its four cells, hence column 4.
    // The blank glyph cells to the left of it still show dots.
    EXPECT_EQ(f.row_text(1, '#'), "...#......");
    EXPECT_EQ(f.row_text(5, '#'), "..###.....");
    // An ink cell gets the ink bit in addition to the style passed in; the character and style
    // that were there are replaced.
    EXPECT_EQ(f.at(4, 1), (Cell{'#', style_ink | style_reverse}));
    EXPECT_EQ(f.at(1, 1), (Cell{'.', style_reverse}));
}

TEST(Layout, LargeDigitsWhenTheyFitPlainLinesOtherwise)
{
    // A row number of 0 means that the layout has no such row. The scale is compared only where
    // large digits are expected. Four numbers of 5 rows with 3 blank rows between them take 23
    // rows, so 24 rows leave room for the status alone, 25 add the banner, and 30 the help line.
    // Plain lines need one row per axis.
    struct Case {
        int columns, rows;
        bool plain_only;
        bool big;
        BigScale scale;
        int banner_row;
        int first_axis_row;
        int status_row, help_row;
    } cases[] = {
        {80, 24, false, true, {1, 1}, 0, 1, 24, 0},
        {80, 25, false, true, {1, 1}, 1, 2, 25, 0},
        {100, 30, false, true, {1, 1}, 1, 4, 29, 30},
        {120, 30, false, true, {2, 1}, 1, 4, 29, 30},
        {240, 60, false, true, {4, 2}, 1, 7, 59, 60},
        {400, 60, false, true, {4, 2}, 1, 7, 59, 60},  // glyphs at most twice as wide as high
        {57, 24, false, false, {1, 1}, 1, 2, 6, 7},
        {80, 23, false, false, {1, 1}, 1, 2, 6, 7},
        {80, 25, true, false, {1, 1}, 1, 2, 6, 7},
        {40, 12, false, false, {1, 1}, 1, 2, 6, 7},
        {40, 5, false, false, {1, 1}, 0, 1, 5, 0},
        {40, 3, false, false, {1, 1}, 0, 1, 0, 0},
    };
    for (const Case& c : cases) {
        const Layout l = choose_layout(c.columns, c.rows, c.plain_only);
        const std::string name = std::to_string(c.columns) + "x" + std::to_string(c.rows);
        EXPECT_EQ(l.big, c.big) << name;
        EXPECT_EQ(l.banner_row, c.banner_row) << name;
        EXPECT_EQ(l.axis_row[0], c.first_axis_row) << name;
        EXPECT_EQ(l.status_row, c.status_row) << name;
        EXPECT_EQ(l.help_row, c.help_row) << name;
        // The remaining checks are about the field of the large digits, which plain lines do not
        // use.
        if (!c.big) continue;
        EXPECT_EQ(l.scale, c.scale) << name;
        // Four axes one glyph row apart, all of it on the screen, centred across.
        for (int a = 1; a < 4; ++a)
            EXPECT_EQ(l.axis_row[a], l.axis_row[0] + a * 6 * l.scale.y) << name;
        // The bottom glyph row of the fourth axis must stay above the status. For 80x24 the axis
        // starts at row 1 + 3 * 6 = 19 and ends at row 23, with the status in row 24.
        EXPECT_LT(l.axis_row[3] + 5 * l.scale.y - 1, l.status_row) << name;
        EXPECT_GE(l.number_width, big_text_width("+88888.8888", l.scale)) << name;
        // The columns left free to the right of the number field; label_column - 1 is the same on
        // the left. The two may differ by one, since an odd number of free columns cannot be
        // halved.
        const int right_margin = c.columns - (l.number_column + l.number_width - 1);
        EXPECT_GE(right_margin, 0) << name;
        EXPECT_LE(std::abs(right_margin - (l.label_column - 1)), 1) << name;
    }
}

TEST(Compose, LiveShowsEveryAxisInLargeDigitsAndTheSender)
{
    // This size gives scale {1, 1}, on which the fixed glyph rows and the label width of 5 below
    // depend.
    const Layout l = choose_layout(100, 30, false);
    Frame f;
    FeedView s = live_state();
    s.others = 2;
    s.odd_sized = 3;
    compose(f, l, s);
    expect_big_number(f, l, 0, "+12.3456");
    expect_big_number(f, l, 1, "-0.5000");
    expect_big_number(f, l, 2, "+0.0000");
    expect_big_number(f, l, 3, "+1.5000");
    // The axis letters.
    EXPECT_EQ(cells(f, l.label_column, l.axis_row[0] + 2, 5), "  #  ");
    EXPECT_EQ(cells(f, l.label_column, l.axis_row[3] + 3, 5), "## ##");
    // Live digits are plain ink; nothing says waiting or no signal.
    const int x_ink_column = l.number_column + l.number_width - 1;  // the 6 of +12.3456, top row
    EXPECT_EQ(f.at(x_ink_column, l.axis_row[0]), (Cell{'#', style_ink}));
    // Without the sender's status, no unit is shown and the banner says so.
    EXPECT_EQ(f.row_text(l.banner_row), std::string(43, ' ') + "units unknown");
    EXPECT_EQ(
        f.row_text(l.status_row),
        "from 198.18.0.1   1234 datagrams/s   last 0.0 s ago   2 other senders ignored   3 not 16 bytes");
    EXPECT_EQ(f.row_text(l.help_row), "q quit   Ctrl-L redraw");

    // Narrower: the short form of the status.
    const Layout narrow = choose_layout(80, 24, false);
    // The same frame is used again: compose() gives it the size of the new layout, and nothing of
    // the larger picture may remain in the status row.
    compose(f, narrow, s);
    EXPECT_EQ(f.row_text(narrow.status_row), "198.18.0.1  1234/s  0.0 s ago  +2 others  3 odd");
}

TEST(Compose, WaitingAndNoSignalFillTheScreen)
{
    struct Case {
        const char* name;
        int columns, rows;
        Liveness liveness;
        bool chosen;
        const char* banner;   // the banner row, or the status row without one
        const char* overlay;  // large letters over the digits
    } cases[] = {
        {"waiting", 80, 25, Liveness::waiting, false, "WAITING FOR POSITIONS", "WAITING"},
        {"waiting for a chosen sender", 100, 30, Liveness::waiting, true,
         "WAITING FOR POSITIONS FROM 198.18.0.1", "WAITING"},
        {"stale", 80, 25, Liveness::stale, false, "NO SIGNAL - nothing from 198.18.0.1 for 0.7 s", "NO SIGNAL"},
        {"stale without a banner row", 80, 24, Liveness::stale, false,
         "NO SIGNAL - nothing from 198.18.0.1 for 0.7 s", "NO SIGNAL"},
    };
    for (const Case& c : cases) {
        const Layout l = choose_layout(c.columns, c.rows, false);
        FeedView s = live_state();
        // Only the liveness, the fixed selection and the age differ from the live state. Position
        // and address stay filled in while waiting, so the test also shows that compose() does not
        // draw a position then.
        s.selected.liveness = c.liveness;
        s.selection_fixed = c.chosen;
        // 0.749 s, which must appear as 0.7 in the banner.
        s.selected.age_us = 749'000;
        Frame f;
        compose(f, l, s);
        // With 80x24 there is no banner row, and the warning takes the place of the status.
        const int row = l.banner_row != 0 ? l.banner_row : l.status_row;
        EXPECT_NE(f.row_text(row).find(c.banner), std::string::npos) << c.name << ": " << f.row_text(row);
        // The whole row is reversed, with the blanks on both sides of the text. ASSERT stops at
        // the first wrong column instead of reporting one failure per column.
        for (int col = 1; col <= c.columns; ++col)
            ASSERT_EQ(f.at(col, row).style, style_reverse) << c.name << ", column " << col;

        // The large letters, in reverse video, somewhere over the digits.
        const std::vector<std::string> letters = big_text_rows(c.overlay, l.scale);
        bool found = false;
        // Looks for the top glyph row from above, since the test does not fix where the letters
        // are placed. The limit r + 4 keeps all five glyph rows on the screen; five are enough
        // because the sizes in the table give scale {1, 1}.
        for (int r = 1; r + 4 <= c.rows && !found; ++r) {
            const std::size_t at = f.row_text(r).find(letters[0]);
            if (at == std::string::npos) continue;
            found = true;
            for (int k = 0; k < 5; ++k)
                EXPECT_EQ(cells(f, static_cast<int>(at) + 1, r + k, static_cast<int>(letters[k].size())),
                          letters[k])
                    << c.name;
            // The match starts at the first ink cell of the W or the N; `at` counts from 0 and
            // columns from 1.
            EXPECT_EQ(f.at(static_cast<int>(at) + 1, r).style, style_ink | style_reverse) << c.name;
        }
        EXPECT_TRUE(found) << c.name;

        // Stale digits are dimmed; before the first datagram there are none.
        const Cell top_right = f.at(l.number_column + l.number_width - 1, l.axis_row[0]);
        const Cell expected = c.liveness == Liveness::stale ? Cell{'#', style_ink | style_dim} : Cell{};
        EXPECT_EQ(top_right, expected) << c.name;
    }
}

TEST(Compose, PlainLinesOnASmallTerminal)
{
    struct Case {
        Liveness liveness;
        std::vector<std::string> rows;
    } cases[] = {
        {Liveness::live,
         {"", "X       +12.3456 units unknown", "Y        -0.5000 units unknown", "Z        +0.0000 units unknown",
          "W        +1.5000", "198.18.0.1  1234/s  0.0 s ago", "q quit   Ctrl-L redraw"}},
        {Liveness::stale,
         {"          NO SIGNAL for 0.7 s", "X       +12.3456 units unknown", "Y        -0.5000 units unknown",
          "Z        +0.0000 units unknown", "W        +1.5000", "198.18.0.1  1234/s  0.7 s ago",
          "q quit   Ctrl-L redraw"}},
        {Liveness::waiting,
         {"         WAITING FOR POSITIONS", "X", "Y", "Z", "W", "waiting 0.7 s", "q quit   Ctrl-L redraw"}},
    };
    // Gives the banner in row 1, the axes in rows 2 to 5, the status in row 6 and the help in row
    // 7; the lists above follow that order. The 45 characters of the long NO SIGNAL text do not
    // fit into 40 columns, so the 19 of the short one are expected, after (40 - 19) / 2 = 10
    // blanks.
    const Layout l = choose_layout(40, 12, false);
    for (const Case& c : cases) {
        FeedView s = live_state();
        s.selected.liveness = c.liveness;
        s.selected.age_us = c.liveness == Liveness::live ? 20'000 : 700'000;
        Frame f;
        compose(f, l, s);
        for (std::size_t r = 0; r < c.rows.size(); ++r)
            EXPECT_EQ(f.row_text(static_cast<int>(r) + 1), c.rows[r]) << "row " << r + 1;
        // The plain block stays at the top; the rows below it are blank.
        for (int r = static_cast<int>(c.rows.size()) + 1; r <= 12; ++r)
            EXPECT_EQ(f.row_text(r), "") << "row " << r;
        if (c.liveness != Liveness::waiting) {
            // Column 9 of row 2 is the sign of the X number. While waiting there is no number
            // whose style could be checked.
            EXPECT_EQ(f.at(9, 2).style, c.liveness == Liveness::live ? style_plain : style_dim);
        }
    }
}

TEST(Compose, NumbersAndValuesTheDigitsCannotHold)
{
    const Layout l = choose_layout(100, 30, false);
    FeedView s = live_state();
    // This value is exact as a float, so its four decimals are free of rounding.
    s.selected.position.position[0] = -12345.625f;
    s.selected.position.position[1] = std::numeric_limits<float>::quiet_NaN();
    s.selected.position.position[2] = -std::numeric_limits<float>::infinity();
    s.selected.position.position[3] = 1234567.0f;
    Frame f;
    compose(f, l, s);
    expect_big_number(f, l, 0, "-12345.6250");  // the widest the field holds
    expect_big_number(f, l, 1, "NAN");
    expect_big_number(f, l, 2, "-INF");
    // Too wide for the field: the number in full, plainly, in the middle of its block.
    const std::string middle = f.row_text(l.axis_row[3] + 2);
    EXPECT_EQ(middle.substr(middle.size() - 13), "+1234567.0000");
    // As trailing blanks are left out, the length of the row is the column of the last character:
    // the number ends where the large digits would.
    EXPECT_EQ(static_cast<int>(middle.size()), l.number_column + l.number_width - 1);
}

TEST(ScreenUpdate, WritesOnlyWhatChanged)
{
    const Layout l = choose_layout(100, 30, false);
    // Three bytes for a single cell, so the test notices if bytes are counted as columns.
    const std::string ink = "\xe2\x96\x88";
    Terminal terminal(100, 30, ink);
    Frame blank, first, second;
    // Matches the state in which the terminal starts: same size, blank cells, plain style. An
    // update is correct only if its first frame is what the terminal shows.
    blank.resize(100, 30);
    FeedView s = live_state();
    compose(first, l, s);

    std::string out;
    write_changes(blank, first, ink, out);
    terminal.play(out);
    EXPECT_TRUE(same(terminal.frame, first));
    EXPECT_EQ(terminal.final_style, style_plain);

    // The same again: nothing at all.
    out.clear();
    write_changes(first, first, ink, out);
    // Not even a cursor move or a style reset is written when the frames are equal.
    EXPECT_EQ(out, "");

    // One digit changes: only cells of that digit are written.
    s.selected.position.position[0] = 12.3457f;
    compose(second, l, s);
    out.clear();
    // Forgets the cells of the first full drawing, which would otherwise fail the bounds below.
    terminal.written.clear();
    write_changes(first, second, ink, out);
    terminal.play(out);
    EXPECT_TRUE(same(terminal.frame, second));
    // With no cell written, the loop below would pass without checking anything.
    ASSERT_FALSE(terminal.written.empty());
    // A digit is 4 cells wide and the field ends in column number_column + number_width - 1, so
    // its last digit starts three columns before that.
    const int last_digit = l.number_column + l.number_width - 4;
    for (const auto& [column, row] : terminal.written) {
        EXPECT_GE(column, last_digit);
        EXPECT_GE(row, l.axis_row[0]);
        EXPECT_LE(row, l.axis_row[0] + 4);
    }

    // Into no signal and back: styles set where they change, plain at the end.
    FeedView stale = s;
    stale.selected.liveness = Liveness::stale;
    Frame third;
    compose(third, l, stale);
    out.clear();
    write_changes(second, third, ink, out);
    terminal.play(out);
    EXPECT_TRUE(same(terminal.frame, third));
    EXPECT_EQ(terminal.final_style, style_plain);
    // Styles are set by a reset followed by the attribute, so the result does not depend on the
    // style before: reverse for the warning, dim for the stale digits.
    EXPECT_NE(out.find("\x1b[0;7m"), std::string::npos);
    EXPECT_NE(out.find("\x1b[0;2m"), std::string::npos);
    out.clear();
    // On the way back, the cells under the large letters and the banner have to be restored from
    // the frame alone.
    write_changes(third, second, ink, out);
    terminal.play(out);
    EXPECT_TRUE(same(terminal.frame, second));
}

// On many terminals a character in the last cell moves the cursor on and scrolls the screen up.
// Both cells of the bottom row differ here, yet only the y in column 9 is written. Since it is
// plain, no style sequence is expected around it.
TEST(ScreenUpdate, NeverWritesTheBottomRightCell)
{
    Frame before, after;
    before.resize(10, 3);
    after.resize(10, 3);
    after.put(10, 3, Cell{'x', style_plain});
    after.put(9, 3, Cell{'y', style_plain});
    std::string out;
    write_changes(before, after, "#", out);
    EXPECT_EQ(out, "\x1b[3;9Hy");
}

}  // namespace

namespace {

TEST(Compose, TheWarningIsSeenOnTheSmallestTerminals)
{
    // With four rows or fewer there is no row for a banner or a status, so the warning takes the
    // last row, even when that costs an axis. The text depends on the width: 45 characters fit in
    // 100 columns, 30 and 40 columns get the short form of 19, and 12 columns cut that off after
    // "fo".
    struct Case {
        int columns, rows;
        Liveness liveness;
        const char* warning;  // the last row, all in reverse video; null: live, no warning
    } cases[] = {
        {100, 4, Liveness::stale, "NO SIGNAL - nothing from 198.18.0.1 for 0.7 s"},
        {30, 4, Liveness::stale, "NO SIGNAL for 0.7 s"},
        {40, 3, Liveness::stale, "NO SIGNAL for 0.7 s"},
        {40, 2, Liveness::waiting, "WAITING FOR POSITIONS"},
        {40, 1, Liveness::stale, "NO SIGNAL for 0.7 s"},
        {12, 1, Liveness::stale, "NO SIGNAL fo"},
        {40, 4, Liveness::live, nullptr},
    };
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.columns) + "x" + std::to_string(c.rows);
        FeedView s = live_state();
        s.selected.liveness = c.liveness;
        s.selected.age_us = 700'000;
        Frame f;
        compose(f, choose_layout(c.columns, c.rows, false), s);
        // The checks below read the last row, so a frame of another height ends the test here.
        ASSERT_EQ(f.rows(), c.rows) << name;
        if (c.warning == nullptr) {
            // The letter is picked by the row count: with 4 rows it is the fourth, W. The value is
            // fixed as that of W, so a live case in the table needs 4 rows.
            EXPECT_EQ(f.row_text(c.rows),
                      std::string("XYZW").substr(static_cast<std::size_t>(c.rows) - 1, 1) + "        +1.5000")
                << name;
            for (int r = 1; r <= c.rows; ++r)
                EXPECT_EQ(f.at(1, r).style, style_plain) << name;
            continue;
        }
        // Unlike the banner, the text starts in column 1 here.
        EXPECT_TRUE(f.row_text(c.rows).starts_with(c.warning)) << name << ": " << f.row_text(c.rows);
        for (int col = 1; col <= c.columns; ++col)
            ASSERT_EQ(f.at(col, c.rows).style, style_reverse) << name << ", column " << col;
        // The axes above it as they were.
        if (c.rows >= 2) {
            // With a single row the warning has replaced X itself, so there is nothing to compare.
            EXPECT_EQ(f.row_text(1), c.liveness == Liveness::waiting ? "X" : "X       +12.3456 units unknown") << name;
        }
    }
}

TEST(Compose, StatusSaysHowManyDatagramsTheKernelDroppedAndCameFromOutsideTheSubnet)
{
    // A count of 0 leaves its part out. The long form is used while it fits the width: with
    // 4000000 lost datagrams it would take 83 characters, so 80 columns get the short form, while
    // the 104 characters of the case with 5 from outside fit in 120.
    struct Case {
        int columns;
        std::uint64_t drops, outside;
        const char* status;
    } cases[] = {
        {100, 0, 0, "from 198.18.0.1   1234 datagrams/s   last 0.0 s ago   3 not 16 bytes"},
        {100, 12, 0, "from 198.18.0.1   1234 datagrams/s   last 0.0 s ago   3 not 16 bytes   12 lost"},
        {80, 4000000, 0, "198.18.0.1  1234/s  0.0 s ago  3 odd  4000000 lost"},
        {120, 0, 5, "from 198.18.0.1   1234 datagrams/s   last 0.0 s ago   3 not 16 bytes   5 from outside the subnet ignored"},
        {60, 2, 5, "198.18.0.1  1234/s  0.0 s ago  3 odd  5 outside  2 lost"},
    };
    for (const Case& c : cases) {
        FeedView s = live_state();
        s.odd_sized = 3;
        s.kernel_drops = c.drops;
        s.outside_subnet = c.outside;
        const Layout l = choose_layout(c.columns, 30, false);
        Frame f;
        compose(f, l, s);
        EXPECT_EQ(f.row_text(l.status_row), c.status) << c.drops << " " << c.outside;
    }
}

TEST(Format, PositionsWithFourDecimalsAndNoMinusZero)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // The sign follows the rounded value: -0.00004 rounds to zero and gets a plus, while -0.00006
    // rounds to -0.0001 and keeps its minus. Ordinary printf formatting would show "-0.0000" for
    // the first. NAN carries no sign, infinity does.
    const std::pair<float, const char*> cases[] = {
        {12.3456f, "+12.3456"}, {-0.5f, "-0.5000"},     {0.0f, "+0.0000"},     {-0.0f, "+0.0000"},
        {-0.00004f, "+0.0000"}, {-0.00006f, "-0.0001"}, {0.00006f, "+0.0001"}, {-10.0f, "-10.0000"},
        {nan, "NAN"},           {inf, "+INF"},          {-inf, "-INF"},
    };
    for (const auto& [value, text] : cases) {
        // The caller provides the buffer, and its size is position_text_size.
        char shown[position_text_size];
        format_position(value, shown);
        EXPECT_STREQ(shown, text) << value;
    }
}

TEST(Compose, AReversedAxisAtZeroShowsNoMinus)
{
    FeedView s = live_state();
    // Negative zero compares equal to zero but has its sign bit set, so a test for value < 0 would
    // not find it.
    s.selected.position = PositionPacket{{-0.0f, -0.0f, -0.0f, -0.0f}};
    const Layout big = choose_layout(100, 30, false);
    Frame f;
    compose(f, big, s);
    for (int a = 0; a < 4; ++a)
        expect_big_number(f, big, a, "+0.0000");
    // The plain lines must show the same text as the large digits.
    compose(f, choose_layout(40, 12, false), s);
    EXPECT_EQ(f.row_text(2), "X        +0.0000 units unknown");
}

}  // namespace

namespace {

// The sender's status shown: the unit beside X, Y and Z, DIA on Y in diameter
// mode, the title over the digits; W keeps its own unit.
TEST(Compose, TheStatusGivesEachAxisItsUnitAndTheTitle)
{
    FeedView s = live_state();
    // Unit, DIA and title count only with this set; without it the display says "units unknown".
    s.selected.has_status = true;
    s.selected.status.millimetres = true;
    s.selected.status.diameter = true;
    std::snprintf(s.selected.status.title, sizeof s.selected.status.title, "MILL 2");
    Frame f;
    const Layout plain = choose_layout(40, 12, false);
    compose(f, plain, s);
    EXPECT_EQ(f.row_text(2), "X       +12.3456 mm");
    EXPECT_EQ(f.row_text(3), "Y        -0.5000 mm DIA");
    EXPECT_EQ(f.row_text(4), "Z        +0.0000 mm");
    EXPECT_EQ(f.row_text(5), "W        +1.5000");

    const Layout big = choose_layout(100, 30, false);
    compose(f, big, s);
    // Six characters centred in 100 columns: (100 - 6) / 2 = 47 blanks.
    EXPECT_EQ(f.row_text(big.banner_row), std::string(47, ' ') + "MILL 2");
    // The axis letter is 5 glyph cells wide; after it comes one blank column and then the unit.
    const int gap = big.label_column + 5 * big.scale.x + 1;
    // The unit stands level with the bottom glyph row of its axis, and DIA one row above it.
    for (int a = 0; a < 3; ++a)
        EXPECT_EQ(cells(f, gap, big.axis_row[a] + 5 * big.scale.y - 1, 2), "mm") << a;
    EXPECT_EQ(cells(f, gap, big.axis_row[1] + 5 * big.scale.y - 2, 3), "DIA");
    EXPECT_EQ(cells(f, gap, big.axis_row[0] + 5 * big.scale.y - 2, 3), "   ");
    // W has nothing in that place, as the unit applies to X, Y and Z.
    EXPECT_EQ(cells(f, gap, big.axis_row[3] + 5 * big.scale.y - 1, 2), "  ");
    expect_big_number(f, big, 0, "+12.3456");

    // Without millimetres the unit is "in", and DIA goes away with diameter mode.
    s.selected.status.millimetres = false;
    s.selected.status.diameter = false;
    compose(f, plain, s);
    EXPECT_EQ(f.row_text(3), "Y        -0.5000 in");
}

}  // namespace
