// SPDX-License-Identifier: MIT
// The screen interpreter: one small function per state of the byte stream
// (text and controls, ESC, ESC [ ..., a string sequence) and per kind of
// sequence.
#include "tests/e2e/screen.h"

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace e2e {

// Turns a stream of terminal bytes into a grid of characters and a cursor, and answers questions
// about the result. feed hands each byte to take, which picks a handler by state_; as the state
// outlives the call, a sequence may be split between two feeds. Printable bytes end in put, and a
// finished ESC [ sequence goes to csi_dispatch, which fills params_ before the erase and cursor
// methods read it. row_ and column_ stay inside the grid, so cells are indexed unchecked.
// Positions count from 0 inside and from 1 in the public queries.
Screen::Screen() : grid_(rows, std::string(columns, ' ')) {}

void Screen::feed(std::string_view bytes)
{
    // Where char is signed, a byte from 0x80 up would be negative and fail the c >= 0x20 test for
    // text; the cast keeps it printable, one cell per byte.
    for (char c : bytes)
        take(static_cast<unsigned char>(c));
}

void Screen::take(unsigned char c)
{
    switch (state_) {
    case State::ground:
        ground(c);
        return;
    case State::escape:
        escape(c);
        return;
    case State::escape_intermediate:
        // The byte that ends the sequence is swallowed here, so the B of ESC ( B is not printed.
        if (c < 0x20 || c > 0x2f) state_ = State::ground;
        return;
    case State::csi:
        if (c == '\r' || c == '\n' || c == '\b')
            ground(c);  // a control inside a sequence acts as usual
        else
            csi_byte(c);
        return;
    case State::string:
        string_byte(c);
        return;
    }
}

// Text and the controls outside a sequence.
void Screen::ground(unsigned char c)
{
    switch (c) {
    case 0x1b:
        state_ = State::escape;
        break;
    case '\r':
        column_ = 0;
        wrap_pending_ = false;
        break;
    case '\n':
    case 0x0b:
    case 0x0c:
        line_feed();
        break;
    case '\b':
        if (column_ > 0) --column_;
        wrap_pending_ = false;
        break;
    case '\t':
        // Tab stops lie every 8 columns: from column 5 to 8, from 8 to 16. From 72 on the next
        // stop would be 80, so the cursor is held at 79.
        column_ = std::min(columns - 1, (column_ / 8 + 1) * 8);
        wrap_pending_ = false;
        break;
    default:
        if (c >= 0x20 && c != 0x7f) put(static_cast<char>(c));
        break;  // BEL and the other controls show nothing
    }
}

// The byte after ESC.
void Screen::escape(unsigned char c)
{
    // Sequences of a single byte, and unknown ones, end here; the branches that need more bytes
    // set another state.
    state_ = State::ground;
    if (c == '[') {
        state_ = State::csi;
        csi_.clear();
    } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
        state_ = State::string;
        string_escape_ = false;
    } else if (c == '7') {
        // ESC [ s and u share this pair, so either kind of restore can follow either kind of save.
        saved_row_ = row_;
        saved_column_ = column_;
    } else if (c == '8') {
        row_ = saved_row_;
        column_ = saved_column_;
        wrap_pending_ = false;
    } else if (c == 'c') {
        erase(0, 0, rows - 1, columns - 1);
        ++clears_;
        row_ = column_ = 0;
        wrap_pending_ = false;
        cursor_visible_ = true;
    } else if (c == 'D') {
        line_feed();
    } else if (c == 'E') {
        column_ = 0;
        line_feed();
    } else if (c == 'M') {
        if (row_ > 0) --row_;
    } else if (c >= 0x20 && c <= 0x2f) {
        state_ = State::escape_intermediate;  // e.g. ESC ( B: one more byte
    } else if (c == 0x1b) {
        state_ = State::escape;
    }
}

// A byte of ESC [ ...: parameters and intermediates, then the final byte.
void Screen::csi_byte(unsigned char c)
{
    if (c >= 0x20 && c <= 0x3f) {
        csi_ += static_cast<char>(c);
    } else if (c >= 0x40 && c <= 0x7e) {
        state_ = State::ground;
        csi_dispatch(static_cast<char>(c));
    } else if (c == 0x1b) {
        // The unfinished sequence is dropped: csi_ is emptied when the next ESC [ begins.
        state_ = State::escape;
    } else if (c == 0x18 || c == 0x1a) {
        state_ = State::ground;  // CAN and SUB cancel the sequence
    }
}

// A byte of a string sequence (OSC, DCS, ...), which ends with BEL or ESC \.
void Screen::string_byte(unsigned char c)
{
    if (c == 0x07) {
        state_ = State::ground;
    } else if (string_escape_) {
        string_escape_ = false;
        if (c == '\\') state_ = State::ground;
    } else if (c == 0x1b) {
        string_escape_ = true;
    }
}

// Wrapping is put off until the next character. The 80th character leaves the cursor on the last
// column with wrap_pending_ set, and the 81st first moves to the next row. A full row followed by
// CR LF therefore leaves no empty row behind it, and filling the bottom row does not scroll by
// itself.
void Screen::put(char c)
{
    if (wrap_pending_) {
        column_ = 0;
        line_feed();
    }
    grid_[row_][column_] = c;
    if (column_ == columns - 1)
        wrap_pending_ = true;
    else
        ++column_;
}

void Screen::line_feed()
{
    wrap_pending_ = false;
    if (row_ == rows - 1)
        scroll_up();
    else
        ++row_;
}

void Screen::scroll_up()
{
    // One row goes and one comes, so the grid keeps its height; the top row is lost.
    grid_.erase(grid_.begin());
    grid_.push_back(std::string(columns, ' '));
}

// The range runs in reading order, not as a rectangle: erase(3, 10, 5, 4) blanks row 3 from column
// 10, all of row 4, and row 5 up to column 4. The cursor does not move.
void Screen::erase(int from_row, int from_col, int to_row, int to_col)
{
    for (int r = from_row; r <= to_row; ++r) {
        int first = r == from_row ? from_col : 0;
        int last = r == to_row ? to_col : columns - 1;
        for (int c = first; c <= last; ++c)
            grid_[r][c] = ' ';
    }
}

int Screen::param(std::size_t i, int fallback) const
{
    if (i >= params_.size() || params_[i] < 0) return fallback;
    return params_[i];
}

// The parameters of the sequence just read, -1 where one was left out.
void Screen::read_params(std::string_view body)
{
    // "12;;7" gives 12, -1, 7, and an empty body gives a single -1.
    params_.clear();
    int value = -1;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            // The cap keeps the next multiplication, and later sums with the cursor position,
            // within an int however many digits arrive.
            if (value > 100000) value = 100000;
        } else if (c == ';' || c == ':') {
            params_.push_back(value);
            value = -1;
        }
    }
    params_.push_back(value);
}

void Screen::csi_dispatch(char final_byte)
{
    std::string_view body = csi_;
    char private_marker = 0;
    if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f) {
        private_marker = body[0];
        body.remove_prefix(1);
    }
    // Intermediate bytes make a sequence this interpreter does not know.
    if (std::any_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x2f; })) return;
    read_params(body);
    // Each parameter is looked at, so ESC [ ? 7 ; 25 l hides the cursor too. The return keeps a
    // marked sequence such as ESC [ ? 2 J from erasing.
    if (private_marker == '?') {
        if (final_byte == 'h' || final_byte == 'l')
            for (int p : params_)
                if (p == 25) cursor_visible_ = final_byte == 'h';
        return;
    }
    if (private_marker) return;
    if (final_byte == 'J')
        erase_in_display(param(0, 0));
    else if (final_byte == 'K')
        erase_in_line(param(0, 0));
    else
        move_cursor(final_byte);
}

// ESC [ n J
void Screen::erase_in_display(int how)
{
    // Modes 0 and 1 both include the cursor's own cell. Mode 0 from the top left corner blanks
    // everything as well, but is not counted in clears_.
    switch (how) {
    case 0:
        erase(row_, column_, rows - 1, columns - 1);
        break;
    case 1:
        erase(0, 0, row_, column_);
        break;
    case 2:
    case 3:
        erase(0, 0, rows - 1, columns - 1);
        ++clears_;
        break;
    }
}

// ESC [ n K
void Screen::erase_in_line(int how)
{
    switch (how) {
    case 0:
        erase(row_, column_, row_, columns - 1);
        break;
    case 1:
        erase(row_, 0, row_, column_);
        break;
    case 2:
        erase(row_, 0, row_, columns - 1);
        break;
    }
}

// The sequences that move the cursor or save and restore it; every other one
// (colours, m, among them) changes nothing the screen shows.
void Screen::move_cursor(char final_byte)
{
    auto clamp_row = [](int r) { return std::clamp(r, 0, rows - 1); };
    auto clamp_col = [](int c) { return std::clamp(c, 0, columns - 1); };
    // A count of 0 or one left out moves by 1.
    const int n = std::max(1, param(0, 1));
    switch (final_byte) {
    case 'H':
    case 'f':
        // ESC [ H goes to the top left corner; ESC [ 99 ; 200 H is held at row 24, column 79,
        // counted from 0.
        row_ = clamp_row(std::max(1, param(0, 1)) - 1);
        column_ = clamp_col(std::max(1, param(1, 1)) - 1);
        break;
    case 'A':
        row_ = clamp_row(row_ - n);
        break;
    case 'B':
        row_ = clamp_row(row_ + n);
        break;
    case 'C':
        column_ = clamp_col(column_ + n);
        break;
    case 'D':
        column_ = clamp_col(column_ - n);
        break;
    case 'E':
        row_ = clamp_row(row_ + n);
        column_ = 0;
        break;
    case 'F':
        row_ = clamp_row(row_ - n);
        column_ = 0;
        break;
    case 'G':
        column_ = clamp_col(n - 1);
        break;
    case 'd':
        row_ = clamp_row(n - 1);
        break;
    case 's':
        saved_row_ = row_;
        saved_column_ = column_;
        return;  // the cursor stays where it is, a pending wrap too
    case 'u':
        row_ = saved_row_;
        column_ = saved_column_;
        break;
    default:
        // Returning early keeps a pending wrap, so a colour change between the 80th and 81st
        // characters does not disturb the line break.
        return;
    }
    wrap_pending_ = false;
}

std::string Screen::text_at(int column, int row, int length) const
{
    std::string text;
    if (row < 1 || row > rows) return text;
    // Trailing blanks are kept, unlike in row_text. Columns off the grid shorten the result: 5
    // cells from column 79 give 2 characters.
    for (int c = column; c < column + length; ++c)
        if (c >= 1 && c <= columns) text += grid_[row - 1][c - 1];
    return text;
}

std::string Screen::row_text(int row) const
{
    if (row < 1 || row > rows) return {};
    std::string text = grid_[row - 1];
    // On a blank row the search gives npos, and adding 1 wraps it to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

int Screen::find_row(std::string_view text) const
{
    for (int r = 1; r <= rows; ++r)
        if (row_text(r) == text) return r;
    return 0;
}

bool Screen::contains(std::string_view text) const
{
    // The rows are searched untrimmed, so trailing blanks in the text can match, but a text
    // wrapped onto the next row is not found.
    return std::any_of(grid_.begin(), grid_.end(),
                       [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

bool Screen::blank() const
{
    return std::all_of(grid_.begin(), grid_.end(), [](const std::string& row) {
        return row.find_first_not_of(' ') == std::string::npos;
    });
}

std::string Screen::dump() const
{
    std::ostringstream out;
    for (int r = 1; r <= rows; ++r) {
        std::string text = row_text(r);
        if (!text.empty()) out << std::setw(2) << r << "|" << text << "\n";
    }
    out << "(cursor at column " << cursor_column() << ", row " << cursor_row()
        << (cursor_visible_ ? ", shown" : ", hidden") << ")";
    return out.str();
}

}  // namespace e2e
