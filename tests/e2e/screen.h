// SPDX-License-Identifier: MIT
// What a program shows on its terminal: a small terminal-screen interpreter
// over the bytes it writes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace e2e {

// A tiny VT100/ANSI interpreter over an 80 x 25 grid. Understands printable
// text, CR, LF (a pure line feed, scrolling at the bottom), BS, TAB, BEL
// (ignored), ESC [ row ; col H and f, ESC [ J / K with 0, 1, 2, cursor moves
// (A B C D G d), ESC [ ... m (ignored), ESC [ ? 25 h / l (cursor shown), ESC 7 / 8
// and ESC [ s / u (save / restore the cursor). Any other sequence is skipped.
class Screen {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    Screen();

    // Interprets the bytes as a terminal would display them.
    void feed(std::string_view bytes);

    // The text of `length` cells starting at column, row (counted from 1);
    // cells outside the grid are left out.
    std::string text_at(int column, int row, int length) const;
    // One whole row, trailing blanks removed.
    std::string row_text(int row) const;
    // The first row (from 1) whose text, trailing blanks removed, equals
    // `text`; 0 when there is none.
    int find_row(std::string_view text) const;
    // True when `text` appears anywhere within one row.
    bool contains(std::string_view text) const;
    bool blank() const;
    // Every row that is not blank, numbered, for failure messages.
    std::string dump() const;

    int cursor_column() const { return column_ + 1; }
    int cursor_row() const { return row_ + 1; }
    bool cursor_visible() const { return cursor_visible_; }
    // How many times the whole screen was erased (ESC [ 2J or 3J).
    int clears() const { return clears_; }

private:
    enum class State { ground, escape, escape_intermediate, csi, string };
    void take(unsigned char c);
    void ground(unsigned char c);
    void escape(unsigned char c);
    void csi_byte(unsigned char c);
    void string_byte(unsigned char c);
    void put(char c);
    void line_feed();
    void scroll_up();
    void erase(int from_row, int from_col, int to_row, int to_col);  // inclusive, 0-based
    void csi_dispatch(char final_byte);
    void read_params(std::string_view body);
    void erase_in_display(int how);
    void erase_in_line(int how);
    void move_cursor(char final_byte);
    int param(std::size_t i, int fallback) const;

    std::vector<std::string> grid_;
    int row_ = 0, column_ = 0;  // 0-based
    bool wrap_pending_ = false;
    bool cursor_visible_ = true;
    int saved_row_ = 0, saved_column_ = 0;
    int clears_ = 0;
    State state_ = State::ground;
    std::vector<int> params_;  // of the sequence being dispatched; -1 where one was left out
    std::string csi_;          // parameter and intermediate bytes of the sequence being read
    bool string_escape_ = false;
};

}  // namespace e2e
