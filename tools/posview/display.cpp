// SPDX-License-Identifier: MIT
// posview's picture: the large glyphs, the layout for a terminal's size and
// the readout composed into a frame (the frame and its screen updates are in
// frame.cpp).
#include "tools/posview/display.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "common/position_packet.h"

// ---------------------------------------------------------------------------
// Large glyphs

namespace {

// Turns a feed's state into a frame of character cells for a terminal of a given size.
// choose_layout() picks large digits or plain lines and fixes the rows and columns, counted from
// 1, with row 0 meaning that a line is absent. compose() then draws the axes by that layout and
// adds the banner or warning, the status and the help text. The layout must be chosen anew when
// the terminal's size changes, since compose() fits the frame to the layout and not the other way
// round.
struct Glyph {
    char ch;
    int width;
    const char* rows[glyph_height];  // '#' inked, ' ' blank; each `width` long
};

// Digits four columns wide, letters five (I three), signs three, the point one.
constexpr Glyph glyphs[] = {
    {'0', 4, {"####", "#  #", "#  #", "#  #", "####"}},
    {'1', 4, {"  # ", " ## ", "  # ", "  # ", " ###"}},
    {'2', 4, {"####", "   #", "####", "#   ", "####"}},
    {'3', 4, {"####", "   #", " ###", "   #", "####"}},
    {'4', 4, {"#  #", "#  #", "####", "   #", "   #"}},
    {'5', 4, {"####", "#   ", "####", "   #", "####"}},
    {'6', 4, {"####", "#   ", "####", "#  #", "####"}},
    {'7', 4, {"####", "   #", "  # ", " #  ", " #  "}},
    {'8', 4, {"####", "#  #", "####", "#  #", "####"}},
    {'9', 4, {"####", "#  #", "####", "   #", "####"}},
    {'+', 3, {"   ", " # ", "###", " # ", "   "}},
    {'-', 3, {"   ", "   ", "###", "   ", "   "}},
    {'.', 1, {" ", " ", " ", " ", "#"}},
    {' ', 3, {"   ", "   ", "   ", "   ", "   "}},
    {'A', 5, {" ### ", "#   #", "#####", "#   #", "#   #"}},
    {'F', 5, {"#####", "#    ", "#### ", "#    ", "#    "}},
    {'G', 5, {" ####", "#    ", "#  ##", "#   #", " ####"}},
    {'I', 3, {"###", " # ", " # ", " # ", "###"}},
    {'L', 5, {"#    ", "#    ", "#    ", "#    ", "#####"}},
    {'N', 5, {"#   #", "##  #", "# # #", "#  ##", "#   #"}},
    {'O', 5, {" ### ", "#   #", "#   #", "#   #", " ### "}},
    {'S', 5, {" ####", "#    ", " ### ", "    #", "#### "}},
    {'T', 5, {"#####", "  #  ", "  #  ", "  #  ", "  #  "}},
    {'W', 5, {"#   #", "#   #", "# # #", "## ##", "#   #"}},
    {'X', 5, {"#   #", " # # ", "  #  ", " # # ", "#   #"}},
    {'Y', 5, {"#   #", " # # ", "  #  ", "  #  ", "  #  "}},
    {'Z', 5, {"#####", "   # ", "  #  ", " #   ", "#####"}},
};

// Stands in for characters without a glyph: they take four blank columns, so the text after them
// keeps its distance.
constexpr Glyph no_glyph = {'?', 4, {"    ", "    ", "    ", "    ", "    "}};

const Glyph& glyph_of(char ch)
{
    // A linear search will do for a table this short and texts of about a dozen characters.
    for (const Glyph& g : glyphs)
        if (g.ch == ch) return g;
    return no_glyph;
}

}  // namespace

// Measures without drawing, so that callers can right-align or centre first. Only scale.x matters.
// "+88888.8888" at scale 1: the sign 3, nine digits 36, the point 1 and ten gaps of one column
// make 50.
int big_text_width(std::string_view text, BigScale scale)
{
    if (text.empty()) return 0;
    // An empty text has returned already; here it would give a width of -1.
    int width = static_cast<int>(text.size()) - 1;  // the gaps
    for (char ch : text)
        width += glyph_of(ch).width;
    return width * scale.x;
}

int draw_big_text(Frame& frame, int column, int row, std::string_view text, BigScale scale,
                  std::uint8_t style)
{
    // style_ink marks the cell as part of a glyph; the caller's style, such as dim or reverse, is
    // added to it.
    const Cell inked{'#', static_cast<std::uint8_t>(style_ink | style)};
    int x = column;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const Glyph& g = glyph_of(text[i]);
        for (int gy = 0; gy < glyph_height; ++gy)
            for (int gx = 0; gx < g.width; ++gx)
                if (g.rows[gy][gx] == '#')
                    frame.fill(x + gx * scale.x, row + gy * scale.y, scale.x, scale.y, inked);
        // One blank column, scaled like the glyph, separates the characters. big_text_width()
        // counts the same gaps but none after the last character, so the two must change together.
        x += (g.width + 1) * scale.x;
    }
    return big_text_width(text, scale);
}

std::vector<std::string> big_text_rows(std::string_view text, BigScale scale, char ink)
{
    // Draws into a frame of exactly the text's size with the routine the screen uses, so the rows
    // returned have the same shapes as the display.
    Frame frame;
    frame.resize(big_text_width(text, scale), glyph_height * scale.y);
    draw_big_text(frame, 1, 1, text, scale);
    std::vector<std::string> rows;
    for (int r = 1; r <= frame.rows(); ++r)
        rows.push_back(frame.row_text(r, ink));
    return rows;
}

// ---------------------------------------------------------------------------
// Layout

namespace {

constexpr char axis_letters[4] = {'X', 'Y', 'Z', 'W'};

// The widest number the large digits hold; wider ones are written plainly.
constexpr std::string_view widest_number = "+88888.8888";
// Unscaled: the axis letter, the gap after it, the number field.
constexpr int label_width = 5;
// Both widths are multiplied by the horizontal scale, like the glyphs.
constexpr int label_gap = 3;
// Four axes of glyph rows with one glyph row between them, unscaled.
constexpr int axes_height = 4 * glyph_height + 3;

// The columns a whole axis line needs: 8 for the letter and its gap plus 50 for the widest number,
// so 58 times scale_x. It is the measure for both choosing the scale and centring the block.
int big_width(int scale_x)
{
    return (label_width + label_gap) * scale_x + big_text_width(widest_number, {scale_x, 1});
}

// Plain lines: "X" and the number right-aligned in a field.
constexpr int plain_number_column = 3;
// The field covers columns 3 to 16; "+12345.6789" has 11 characters and starts at column 6.
constexpr int plain_number_width = 14;

// Gives rows to the axes first and to the other lines as the height allows. With 7 rows: banner 1,
// axes 2 to 5, status 6, help 7. With 6 the help goes, with 5 the banner too, and with 4 or fewer
// the status as well.
Layout plain_layout(int columns, int rows)
{
    Layout l;
    l.columns = columns;
    l.rows = rows;
    l.big = false;
    l.label_column = 1;
    l.number_column = plain_number_column;
    l.number_width = plain_number_width;
    const int first = rows >= 6 ? 2 : 1;
    if (rows >= 6) l.banner_row = 1;
    for (int a = 0; a < 4; ++a)
        l.axis_row[a] = first + a;
    if (rows >= first + 4) l.status_row = first + 4;
    if (rows >= first + 5) l.help_row = first + 5;
    // With neither banner nor status row, the last row has to carry the warning: with 3 rows that
    // is the row of Z.
    if (l.banner_row == 0 && l.status_row == 0) l.warning_row = rows;
    return l;
}

}  // namespace

// Finds the largest vertical scale that fits, then widens the digits, then hands out the rows left
// over. In 200 columns by 50 rows, scale 2 needs 47 rows and 116 columns and fits, while scale 3
// would need 70 rows.
Layout choose_layout(int columns, int rows, bool plain_only)
{
    int sy = 0;
    // The extra row is for the status line, which large digits always keep. Both needs grow with
    // s, so the first scale that fails ends the search.
    if (!plain_only)
        for (int s = 1; axes_height * s + 1 <= rows && big_width(s) <= columns; ++s)
            sy = s;
    // Not even scale 1 fits (58 columns by 24 rows), or plain lines were asked for.
    if (sy == 0) return plain_layout(columns, rows);

    Layout l;
    l.columns = columns;
    l.rows = rows;
    l.big = true;
    l.scale.y = sy;
    l.scale.x = sy;
    // Terminal cells are taller than wide, so digits may be stretched up to twice as far across as
    // down. With 200 columns and sy = 2, x becomes 3 (174 columns); 4 would need 232.
    while (l.scale.x < 2 * sy && big_width(l.scale.x + 1) <= columns)
        ++l.scale.x;

    // Spare rows go to the banner first, then to the help line, then to the margins. Of 50 rows at
    // scale 2, three are spare: banner in row 1, help in 50, status in 49, and the one left is too
    // few to move the digits down from row 2.
    int spare = rows - (axes_height * sy + 1);
    int top = 1;
    if (spare >= 1) {
        l.banner_row = 1;
        top = 2;
        --spare;
    }
    // The status takes the last row unless the help line below pushes it up by one.
    l.status_row = rows;
    if (spare >= 1) {
        l.help_row = rows;
        l.status_row = rows - 1;
        --spare;
    }
    // The rest evenly above and below the digits.
    top += spare / 2;
    // Each axis starts one glyph height and one blank glyph row after the one before: at scale 2
    // from row 2, rows 2, 14, 26 and 38.
    for (int a = 0; a < 4; ++a)
        l.axis_row[a] = top + a * (glyph_height + 1) * sy;

    // Centres the block as if the number were the widest one, so it does not shift when the values
    // change length. In 200 columns at x = 3 the letter starts at column 14 and the number field
    // at 38, 150 columns wide.
    const int width = big_width(l.scale.x);
    l.label_column = 1 + (columns - width) / 2;
    l.number_column = l.label_column + (label_width + label_gap) * l.scale.x;
    l.number_width = width - (label_width + label_gap) * l.scale.x;
    return l;
}

// ---------------------------------------------------------------------------
// Composing the display

void format_position(float value, char (&text)[position_text_size])
{
    // NaN and the infinities are spelled out here, with letters that have large glyphs, instead of
    // leaving their form to printf.
    if (std::isnan(value))
        std::snprintf(text, sizeof text, "NAN");
    else if (std::isinf(value))
        std::snprintf(text, sizeof text, value > 0 ? "+INF" : "-INF");
    else
        std::snprintf(text, sizeof text, "%+.4f", static_cast<double>(value));
    // True when only zeros and the point follow the minus: -0.00004 prints as "-0.0000" and
    // becomes "+0.0000", while "-0.0001" and "-INF" keep their sign.
    if (text[0] == '-' && std::strspn(text + 1, "0.") == std::strlen(text + 1))
        text[0] = '+';  // "-0.0000": nothing below zero is shown
}

void format_address(std::uint32_t address, char (&text)[16])
{
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", (address >> 24) & 0xffu, (address >> 16) & 0xffu,
                  (address >> 8) & 0xffu, address & 0xffu);
}

namespace {

// Text built in a fixed buffer: composing a frame allocates nothing.
class Line {
public:
    // printf's format, checked at every call.
    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        // Once 511 characters are in, later calls add nothing.
        if (used_ >= sizeof text_ - 1) return;
        std::va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text_ + used_, sizeof text_ - used_, format, args);
        va_end(args);
        // vsnprintf returns the length the whole text would have had. If that did not fit, the
        // text was cut and used_ goes to the last position before the terminating zero; a negative
        // result leaves used_ as it was.
        if (n > 0)
            used_ += static_cast<std::size_t>(n) < sizeof text_ - used_ ? static_cast<std::size_t>(n)
                                                                        : sizeof text_ - 1 - used_;
    }
    // Points into this object's buffer, so it must not outlive the Line.
    std::string_view view() const { return {text_, used_}; }
    std::size_t size() const { return used_; }

private:
    char text_[512] = {};
    std::size_t used_ = 0;
};

// Seconds with one decimal (cut, not rounded), from microseconds.
double seconds(std::uint64_t us) { return static_cast<double>(us / 100'000) / 10.0; }

// What the banner says while the sender shown is not live.
void banner_text(const FeedView& v, bool compact, Line& line)
{
    const SenderView& s = v.selected;
    char from[16];
    format_address(s.address, from);
    if (s.liveness == Liveness::waiting) {
        line.add("WAITING FOR POSITIONS");
        if (v.selection_fixed && !compact) line.add(" FROM %s", from);
    } else if (compact) {
        line.add("NO SIGNAL for %.1f s", seconds(s.age_us));
    } else {
        line.add("NO SIGNAL - nothing from %s for %.1f s", from, seconds(s.age_us));
    }
    // Why, when the receiving interface is not usable.
    if (v.link_problem[0] != '\0') line.add(" - %s", v.link_problem);
}

// The row under the digits: who sends, how fast, how long ago; others, odd
// datagrams, datagrams from outside the subnet, datagrams the kernel dropped.
void status_text(const FeedView& v, bool compact, Line& line)
{
    const SenderView& s = v.selected;
    char from[16];
    format_address(s.address, from);
    const char* gap = compact ? "  " : "   ";
    if (s.liveness == Liveness::waiting) {
        if (v.selection_fixed)
            line.add("waiting for %s", from);
        else
            line.add(compact ? "waiting" : "waiting for positions");
        if (!compact) line.add(" on port %u", unsigned{position_port});
        line.add(compact ? " %.1f s" : " for %.1f s", seconds(s.age_us));
    } else {
        line.add(compact ? "%s%s%u/s%s%.1f s ago" : "from %s%s%u datagrams/s%slast %.1f s ago", from, gap,
                 s.rate, gap, seconds(s.age_us));
    }
    if (v.others > 0)
        line.add(compact ? "%s+%u other%s" : "%s%u other sender%s ignored", gap, v.others,
                 v.others == 1 ? "" : "s");
    if (v.odd_sized > 0)
        line.add(compact ? "%s%llu odd" : "%s%llu not 16 bytes", gap,
                 static_cast<unsigned long long>(v.odd_sized));
    if (v.outside_subnet > 0)
        line.add(compact ? "%s%llu outside" : "%s%llu from outside the subnet ignored", gap,
                 static_cast<unsigned long long>(v.outside_subnet));
    if (v.kernel_drops > 0) line.add("%s%llu lost", gap, static_cast<unsigned long long>(v.kernel_drops));
}

void put_centred(Frame& frame, int row, std::string_view text, std::uint8_t style)
{
    // Text wider than the frame loses its end, which also keeps the start column from falling
    // below 1. An odd blank column goes to the right: 21 characters in 80 columns start at column
    // 30.
    const int width = frame.columns();
    if (static_cast<int>(text.size()) > width) text = text.substr(0, static_cast<std::size_t>(width));
    frame.put_text(1 + (width - static_cast<int>(text.size())) / 2, row, text, style);
}

// The message in large letters over the middle of the digits, in a reverse box.
void draw_overlay(Frame& frame, const Layout& l, std::string_view message)
{
    const BigScale s = l.scale;
    // The box leaves two scaled columns at each side of the message and one scaled row above and
    // below. "NO SIGNAL" is 49 wide at scale 1, so its box takes 53 of the 58 columns that a large
    // layout has at least.
    const int width = big_text_width(message, s) + 4 * s.x;
    const int height = (glyph_height + 2) * s.y;
    const int first = l.axis_row[0];
    const int last = l.axis_row[3] + glyph_height * s.y - 1;
    // Centred on the span from the top of X to the bottom of W: at scale 1, with the axes in rows
    // 1 to 23, the box covers rows 9 to 15.
    const int row = first + (last - first + 1 - height) / 2;
    const int column = 1 + (l.columns - width) / 2;
    // The fill blanks the digits under the box, so it must come before the message.
    frame.fill(column, row, width, height, Cell{' ', style_reverse});
    draw_big_text(frame, column + 2 * s.x, row + s.y, message, s, style_reverse);
}

// What the sender's status says of an axis: its unit ("in", "mm"; W has its
// own and shows none), and DIA on Y in diameter mode. Nothing without a status.
const char* unit_of(const SenderView& s, int axis)
{
    if (!s.has_status || axis == axis_w) return "";
    return status_unit_name(s.status);
}
bool diameter_on(const SenderView& s, int axis) { return s.has_status && axis == axis_y && s.status.diameter; }

void compose_big(Frame& frame, const Layout& l, const SenderView& s)
{
    const std::uint8_t digits = s.liveness == Liveness::live ? style_plain : style_dim;
    for (int a = 0; a < 4; ++a) {
        const int row = l.axis_row[a];
        draw_big_text(frame, l.label_column, row, std::string_view(&axis_letters[a], 1), l.scale, digits);
        if (s.liveness == Liveness::waiting) continue;
        // The unit in the gap after the letter, on its bottom row; DIA above it.
        const int gap_column = l.label_column + label_width * l.scale.x + 1;
        const int bottom = row + glyph_height * l.scale.y - 1;
        frame.put_text(gap_column, bottom, unit_of(s, a), static_cast<std::uint8_t>(style_bold | digits));
        if (diameter_on(s, a)) frame.put_text(gap_column, bottom - 1, "DIA", static_cast<std::uint8_t>(style_bold | digits));
        char text[position_text_size];
        format_position(s.position.position[a], text);
        const int width = big_text_width(text, l.scale);
        if (width <= l.number_width) {
            draw_big_text(frame, l.number_column + l.number_width - width, row, text, l.scale, digits);
        } else {
            // Too wide for large digits: the number in full, plainly, mid-block.
            const int len = static_cast<int>(std::strlen(text));
            frame.put_text(l.number_column + l.number_width - len, row + glyph_height * l.scale.y / 2, text,
                           static_cast<std::uint8_t>(style_bold | digits));
        }
    }
    if (s.liveness == Liveness::waiting)
        draw_overlay(frame, l, "WAITING");
    else if (s.liveness == Liveness::stale)
        draw_overlay(frame, l, "NO SIGNAL");
}

void compose_plain(Frame& frame, const Layout& l, const SenderView& s)
{
    const std::uint8_t digits = s.liveness == Liveness::live ? style_plain : style_dim;
    for (int a = 0; a < 4; ++a) {
        const int row = l.axis_row[a];
        frame.put(l.label_column, row, Cell{axis_letters[a], digits});
        if (s.liveness == Liveness::waiting) continue;
        char text[position_text_size];
        format_position(s.position.position[a], text);
        const int len = static_cast<int>(std::strlen(text));
        const int column = len < l.number_width ? l.number_column + l.number_width - len : l.number_column;
        frame.put_text(column, row, text, digits);
        // The unit after the number; without a status X, Y and Z say they do not know it.
        Line unit;
        if (a != axis_w) unit.add(" %s%s", s.has_status ? unit_of(s, a) : "units unknown", diameter_on(s, a) ? " DIA" : "");
        frame.put_text(std::max(column + len, l.number_column + l.number_width), row, unit.view(), digits);
    }
}

}  // namespace

void compose(Frame& frame, const Layout& l, const FeedView& s)
{
    if (frame.columns() != l.columns || frame.rows() != l.rows)
        frame.resize(l.columns, l.rows);
    else
        frame.clear();

    if (l.big)
        compose_big(frame, l, s.selected);
    else
        compose_plain(frame, l, s.selected);

    Line banner;
    if (s.selected.liveness != Liveness::live) {
        banner_text(s, false, banner);
        if (static_cast<int>(banner.size()) > l.columns) {
            banner = Line{};
            banner_text(s, true, banner);
        }
    }
    if (l.banner_row != 0 && banner.size() > 0) {
        frame.fill(1, l.banner_row, l.columns, 1, Cell{' ', style_reverse});
        put_centred(frame, l.banner_row, banner.view(), style_reverse);
    } else if (l.banner_row != 0 && s.selected.liveness == Liveness::live) {
        // Live: the sender's title, or that its units are not known (large
        // digits have no room for that beside each axis).
        Line title;
        if (s.selected.has_status)
            title.add("%s", s.selected.status.title);
        else if (l.big)
            title.add("units unknown");
        put_centred(frame, l.banner_row, title.view(), style_bold);
    }
    if (l.warning_row != 0 && banner.size() > 0) {
        // No room for a banner: the warning takes the place of the last axis shown.
        frame.fill(1, l.warning_row, l.columns, 1, Cell{' ', style_reverse});
        frame.put_text(1, l.warning_row, banner.view(), style_reverse);
    }

    if (l.status_row != 0) {
        if (l.banner_row == 0 && banner.size() > 0) {
            // No banner row: the status row carries the message.
            frame.fill(1, l.status_row, l.columns, 1, Cell{' ', style_reverse});
            frame.put_text(1, l.status_row, banner.view(), style_reverse);
        } else {
            Line status;
            status_text(s, false, status);
            if (static_cast<int>(status.size()) > l.columns) {
                status = Line{};
                status_text(s, true, status);
            }
            frame.put_text(1, l.status_row, status.view());
        }
    }

    if (l.help_row != 0) {
        Line help;
        help.add("q quit   Ctrl-L redraw");
        if (s.selection_fixed) {
            char from[16];
            format_address(s.selected.address, from);
            help.add("   only %s is shown", from);
        }
        frame.put_text(1, l.help_row, help.view());
    }
}
