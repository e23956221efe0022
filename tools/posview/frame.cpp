// SPDX-License-Identifier: MIT
// The frame, a grid of cells in memory, and the screen update that turns the
// frame shown into the next one with the fewest bytes (declared in display.h).
#include "tools/posview/display.h"

#include <cstdio>
#include <string>

// ---------------------------------------------------------------------------
// Frames

void Frame::resize(int columns, int rows)
{
    // A negative size becomes 0 here, because the conversion to size_t below would turn it into a
    // huge count.
    columns_ = columns > 0 ? columns : 0;
    rows_ = rows > 0 ? rows : 0;
    // Old cells are overwritten too, so a resized frame matches a cleared screen; take_size in
    // main.cpp relies on this to have the next update draw everything.
    cells_.assign(static_cast<std::size_t>(columns_) * static_cast<std::size_t>(rows_), Cell{});
}

void Frame::clear()
{
    for (Cell& cell : cells_)
        cell = Cell{};
}

Cell Frame::at(int column, int row) const
{
    if (column < 1 || column > columns_ || row < 1 || row > rows_) return Cell{};
    // Rows lie one after another: with 80 columns, column 3 of row 2 is index 1 * 80 + 2 = 82.
    return cells_[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns_) +
                  static_cast<std::size_t>(column - 1)];
}

void Frame::put(int column, int row, Cell cell)
{
    if (column < 1 || column > columns_ || row < 1 || row > rows_) return;
    cells_[static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(columns_) +
           static_cast<std::size_t>(column - 1)] = cell;
}

void Frame::put_text(int column, int row, std::string_view text, std::uint8_t style)
{
    // put does the clipping, so text that starts left of column 1 loses its first characters and
    // the rest keeps its place.
    for (std::size_t i = 0; i < text.size(); ++i)
        put(column + static_cast<int>(i), row, Cell{text[i], style});
}

void Frame::fill(int column, int row, int width, int height, Cell cell)
{
    for (int r = row; r < row + height; ++r)
        for (int c = column; c < column + width; ++c)
            put(c, r, cell);
}

std::string Frame::row_text(int row, char ink) const
{
    std::string text;
    for (int c = 1; c <= columns_; ++c) {
        const Cell cell = at(c, row);
        text += (cell.style & style_ink) ? ink : cell.ch;
    }
    // Styles don't count here: a blank in reverse video at the end of the row goes too.
    while (!text.empty() && text.back() == ' ')
        text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------
// Screen updates

namespace {

// A run of changed cells goes on over at most this many unchanged ones: writing
// them again costs less than a new cursor move.
constexpr int longest_gap = 4;

void append_number(std::string& out, int n)
{
    char digits[16];
    const int len = std::snprintf(digits, sizeof digits, "%d", n);
    out.append(digits, static_cast<std::size_t>(len));
}

void append_style(std::string& out, std::uint8_t style)
{
    // The leading 0 resets all attributes, so the sequence holds whatever the style before it was:
    // bold with reverse gives 0;1;7, plain gives 0 alone.
    out += "\x1b[0";
    if (style & style_bold) out += ";1";
    if (style & style_dim) out += ";2";
    if (style & style_reverse) out += ";7";
    out += 'm';
}

constexpr std::uint8_t sgr_bits = style_dim | style_reverse | style_bold;

}  // namespace

void write_changes(const Frame& shown, const Frame& next, std::string_view ink, std::string& out)
{
    const int columns = next.columns(), rows = next.rows();
    std::uint8_t current = style_plain;  // the terminal's style: plain between updates
    auto changed = [&](int column, int row) {
        if (column == columns && row == rows) return false;
        return !(shown.at(column, row) == next.at(column, row));
    };
    for (int row = 1; row <= rows; ++row) {
        int column = 1;
        while (column <= columns) {
            if (!changed(column, row)) {
                ++column;
                continue;
            }
            int last = column;
            // The run ends at a changed cell, never in a gap. With changes in columns 3 and 8, the
            // four cells between are written again (8 - 3 = 5); a change in column 9 instead
            // starts a run of its own.
            for (int c = column + 1; c <= columns && c - last <= longest_gap + 1; ++c)
                if (changed(c, row)) last = c;
            out += "\x1b[";
            append_number(out, row);
            out += ';';
            append_number(out, column);
            out += 'H';
            for (int c = column; c <= last; ++c) {
                const Cell cell = next.at(c, row);
                // The ink bit picks what is written, not an attribute, so going between ink and
                // text of the same style needs no SGR.
                const std::uint8_t style = cell.style & sgr_bits;
                if (style != current) {
                    append_style(out, style);
                    current = style;
                }
                // Each cell must move the cursor one column, as the run has only one cursor move;
                // control characters and DEL therefore become blanks.
                if (cell.style & style_ink)
                    out += ink;
                else
                    out += (static_cast<unsigned char>(cell.ch) >= 0x20 && cell.ch != 0x7f) ? cell.ch : ' ';
            }
            column = last + 1;
        }
    }
    // The next call assumes a plain terminal when it starts.
    if (current != style_plain) out += "\x1b[0m";
}
