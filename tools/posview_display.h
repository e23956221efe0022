// What posview shows: the four positions in large digits built from
// characters, the sender and its rate under them, the state of the signal; and
// the screen updates that write only the cells that changed.
//
// Everything here works on a Frame, a grid of cells in memory; nothing touches
// the terminal. posview composes the next frame from the state of the readout,
// compares it with the frame the terminal shows and writes the difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

enum class Signal {
    waiting,  // nothing from the sender yet
    live,     // its last datagram is less than stale_after_ms old
    stale,    // no datagram for stale_after_ms or longer
};
inline constexpr int stale_after_ms = 500;

struct ViewState {
    Signal signal = Signal::waiting;
    float position[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // X, Y, Z, W of the newest datagram shown
    std::uint32_t sender = 0;    // its source address, host byte order
    bool sender_chosen = false;  // named on the command line (--from); shown while waiting too
    std::uint32_t rate = 0;      // the sender's datagrams per second
    std::uint64_t quiet_ms = 0;  // since its last datagram; while waiting, since the start
    std::uint32_t others = 0;    // other senders heard lately
    std::uint64_t odd_sized = 0; // datagrams ignored for not being 16 bytes long
};

// The place of everything on a terminal of columns x rows.
struct Layout {
    int columns = 0;
    int rows = 0;
    bool big = false;       // large digits; false: one plain line per axis
    BigScale scale;
    int banner_row = 0;     // the row that says WAITING / NO SIGNAL; 0: none (the status row says it)
    int axis_row[4] = {};   // top row of each axis (its only row in plain lines)
    int label_column = 0;   // the axis letter
    int number_column = 0;  // the number field, right-aligned within it
    int number_width = 0;
    int status_row = 0;     // sender, rate, time since the last datagram; 0: none
    int help_row = 0;       // keys; 0: none
};

// Large digits when the terminal holds four rows of them, with a digit field
// for "+12345.6789", and a status row; the largest scale that fits, glyphs at
// most twice as wide as high. Otherwise (or with plain_only) plain lines.
Layout choose_layout(int columns, int rows, bool plain_only);

// A position as the display shows it: four decimals with the sign
// ("+12.3456", "-0.5000"), "NAN", "+INF", "-INF".
inline constexpr std::size_t position_text_size = 64;
void format_position(float value, char (&text)[position_text_size]);

// Dotted quad of an address in host byte order, into text (16 bytes).
void format_address(std::uint32_t address, char (&text)[16]);

// Draws the whole display for the state into frame, which gets the layout's size.
void compose(Frame& frame, const Layout& layout, const ViewState& state);
