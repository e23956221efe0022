// SPDX-License-Identifier: MIT
// What posview shows: the four positions in large digits built from
// characters, the sender and its rate under them, the state of the signal; and
// the screen updates that write only the cells that changed.
//
// Everything here works on a Frame, a grid of cells in memory; nothing touches
// the terminal. posview composes the next frame from the receiving layer's view,
// compares it with the frame the terminal shows and writes the difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "receiver/position_feed.h"

// ---- cells and frames -------------------------------------------------------

// Style bits of a cell.
enum CellStyle : std::uint8_t {
    style_plain = 0,
    style_ink = 1,      // a cell of a large glyph: drawn with the ink (see write_changes)
    style_dim = 2,      // faint, SGR 2
    style_reverse = 4,  // reverse video, SGR 7
    style_bold = 8,     // SGR 1
};

struct Cell {
    char ch = ' ';
    std::uint8_t style = style_plain;
    bool operator==(const Cell&) const = default;
};

// A screen's worth of cells; columns and rows counted from 1, as on the terminal.
class Frame {
public:
    // Resizes to columns x rows, every cell blank. Only this allocates.
    void resize(int columns, int rows);
    // Every cell blank, the size kept.
    void clear();

    int columns() const { return columns_; }
    int rows() const { return rows_; }

    // The cell at column, row; a blank cell outside the frame.
    Cell at(int column, int row) const;
    // Cells outside the frame are left out.
    void put(int column, int row, Cell cell);
    // Text from column on, one character a cell, cut at the right edge.
    void put_text(int column, int row, std::string_view text, std::uint8_t style = style_plain);
    void fill(int column, int row, int width, int height, Cell cell);

    // One row as text, ink cells as `ink`, trailing blanks removed.
    std::string row_text(int row, char ink = '#') const;

private:
    std::vector<Cell> cells_;
    int columns_ = 0;
    int rows_ = 0;
};

// Appends to `out` what turns a terminal that shows `shown` into one that shows
// `next` (both of one size): for each run of changed cells of a row, a cursor
// move and the cells, with SGR changes where the style changes; the style is
// plain again at the end. Nothing for equal frames. Ink cells are written as
// `ink` (one column wide: "#", or the UTF-8 full block). The bottom-right cell
// is never written, so that the terminal never scrolls.
void write_changes(const Frame& shown, const Frame& next, std::string_view ink, std::string& out);

// ---- large glyphs -----------------------------------------------------------

// Large glyphs are glyph_height rows high before scaling: digits, '+', '-',
// '.', ' ' and the letters of the axes and of the messages (A F G I L N O S T W
// X Y Z). Other characters take the room of a digit and show nothing.
inline constexpr int glyph_height = 5;

struct BigScale {
    int x = 1;  // every glyph column becomes x columns
    int y = 1;  // every glyph row becomes y rows
    bool operator==(const BigScale&) const = default;
};

// Columns that text in large glyphs takes, one blank glyph column between glyphs.
int big_text_width(std::string_view text, BigScale scale = {});

// Draws text in large glyphs with its top left at column, row. Inked cells get
// style_ink | style; the blank cells of the glyphs are left as they were.
// Returns the width drawn.
int draw_big_text(Frame& frame, int column, int row, std::string_view text, BigScale scale = {},
                  std::uint8_t style = style_plain);

// The glyph_height * scale.y rows of text in large glyphs, ink as `ink`,
// trailing blanks removed.
std::vector<std::string> big_text_rows(std::string_view text, BigScale scale = {}, char ink = '#');

// ---- what is shown ----------------------------------------------------------

// The place of everything on a terminal of columns x rows.
struct Layout {
    int columns = 0;
    int rows = 0;
    bool big = false;  // large digits; false: one plain line per axis
    BigScale scale;
    int banner_row = 0;     // the row that says WAITING / NO SIGNAL; 0: none (the status row says it)
    int axis_row[4] = {};   // top row of each axis (its only row in plain lines)
    int label_column = 0;   // the axis letter
    int number_column = 0;  // the number field, right-aligned within it
    int number_width = 0;
    int status_row = 0;  // sender, rate, time since the last datagram; 0: none
    int help_row = 0;    // keys; 0: none
    // Without a banner row and a status row (four rows or fewer): the row that
    // says WAITING / NO SIGNAL instead of what it shows while the signal is live.
    int warning_row = 0;
};

// Large digits when the terminal holds four rows of them, with a digit field
// for "+12345.6789", and a status row; the largest scale that fits, glyphs at
// most twice as wide as high. Otherwise (or with plain_only) plain lines.
Layout choose_layout(int columns, int rows, bool plain_only);

// A position as the display shows it: four decimals with the sign
// ("+12.3456", "-0.5000"), "NAN", "+INF", "-INF". What shows as zero has the
// plus sign ("+0.0000" for -0.0 and -0.00001: a reversed axis at zero).
inline constexpr std::size_t position_text_size = 64;
void format_position(float value, char (&text)[position_text_size]);

// Dotted quad of an address in host byte order, into text (16 bytes).
void format_address(std::uint32_t address, char (&text)[16]);

// Draws the whole display for the view into frame, which gets the layout's
// size: the selected sender's positions, its signal, address, rate and age, the
// others, the odd-sized datagrams and the kernel's drops.
void compose(Frame& frame, const Layout& layout, const FeedView& view);
