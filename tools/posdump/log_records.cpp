// SPDX-License-Identifier: MIT
#include "tools/posdump/log_records.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Turns the bytes of a log into records and records into lines of text. On the way in, LogDecoder
// passes the bytes through DosTextUndo if the log needs it and gathers them in partial_ until a
// record is whole; both keep their state between calls, so pieces may be cut anywhere, but finish
// has to follow the last one. On the way out, the values are first written as separate texts and
// then set into a row by one format string. The widths in the record formats and in the heading
// have to agree for the columns to line up.
constexpr unsigned char carriage_return = 0x0D;
constexpr unsigned char line_feed = 0x0A;

// Four decimals; `sign` (the aligned columns) puts a '+' before values that
// are not negative, and writes a value too long for its column (beyond
// 99,999,999) with an exponent instead: "+3.402823e+38".
void format_number(float value, bool sign, char (&text)[value_text_size])
{
    // The last condition does the printing itself: the plain text is already in place and is
    // overwritten only if it is too long for a signed column. 9999999 gives "+9999999.0000", 13
    // characters, and stays; 10000000 would need 14 and becomes "+1.000000e+07". The names for nan
    // and inf are spelled out because printf's own spelling can vary.
    if (std::isnan(value))
        std::snprintf(text, sizeof text, "nan");
    else if (std::isinf(value))
        std::snprintf(text, sizeof text, value > 0 ? "inf" : "-inf");
    else if (std::snprintf(text, sizeof text, sign ? "%+.4f" : "%.4f", static_cast<double>(value)) >
                 static_cast<int>(value_column_text) &&
             sign)
        std::snprintf(text, sizeof text, "%+.6e", static_cast<double>(value));
}

// snprintf's count, bounded by what fitted into out.
std::size_t fitted(int written, std::size_t out_size)
{
    // snprintf returns the length the whole text would have had: 300 wanted in a buffer of 256
    // means 255 were written. A size of 0 is caught first, as out_size - 1 would wrap.
    if (written < 0 || out_size == 0) return 0;
    return static_cast<std::size_t>(written) < out_size ? static_cast<std::size_t>(written) : out_size - 1;
}

}  // namespace

void format_value(float value, char (&text)[value_text_size]) { format_number(value, true, text); }

std::size_t DosTextUndo::feed(const unsigned char* in, std::size_t size, unsigned char* out)
{
    std::size_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char b = in[i];
        // Settles the byte held back earlier, perhaps in the previous call; it can add one byte to
        // the output, hence the room for size + 1.
        if (held_cr_) {
            held_cr_ = false;
            if (b == line_feed) {
                out[n++] = line_feed;  // the pair the DOS write made of one 0x0A
                continue;
            }
            // No continue here: the current byte still has to be looked at and may be held in
            // turn. 0x0D 0x0D 0x0A thus comes out as 0x0D 0x0A.
            out[n++] = carriage_return;  // a 0x0D of the record itself
        }
        if (b == carriage_return)
            held_cr_ = true;
        else
            out[n++] = b;
    }
    return n;
}

std::size_t DosTextUndo::finish(unsigned char* out)
{
    if (!held_cr_) return 0;
    held_cr_ = false;
    out[0] = carriage_return;
    return 1;
}

void LogDecoder::take(const unsigned char* bytes, std::size_t size, std::vector<PositionPacket>& records)
{
    while (size > 0) {
        // partial_ is never full at this point, so room is at least 1 and each round makes
        // progress.
        const std::size_t room = log_record_size - partial_size_;
        const std::size_t n = size < room ? size : room;
        std::memcpy(partial_ + partial_size_, bytes, n);
        partial_size_ += n;
        bytes += n;
        size -= n;
        if (partial_size_ == log_record_size) {
            records.push_back(log_record_value(partial_));
            ++records_;
            partial_size_ = 0;
        }
    }
}

void LogDecoder::feed(const unsigned char* bytes, std::size_t size, std::vector<PositionPacket>& records)
{
    if (!dos_text_) {
        take(bytes, size, records);
        return;
    }
    // Translated in slices, so that the undo needs no buffer of the piece's size.
    unsigned char undone[1024 + 1];
    while (size > 0) {
        const std::size_t slice = size < 1024 ? size : 1024;
        // The undo keeps a 0x0D held from one slice to the next, so a pair split at the 1024 mark
        // is still joined.
        take(undone, undo_.feed(bytes, slice, undone), records);
        bytes += slice;
        size -= slice;
    }
}

std::size_t LogDecoder::finish(std::vector<PositionPacket>& records)
{
    if (dos_text_) {
        // A log that ends in 0x0D: that byte was a record's own.
        unsigned char last[1];
        // Has to come before the leftover is counted, since this byte may complete the last
        // record.
        take(last, undo_.finish(last), records);
    }
    const std::size_t left = partial_size_;
    partial_size_ = 0;
    return left;
}

namespace {

// The record's number and its four values (with their sign when `sign`) in `format`.
std::size_t format_record(const char* format, bool sign, std::uint64_t number, const PositionPacket& record,
                          char* out, std::size_t out_size)
{
    char v[axis_count][value_text_size];
    for (int a = 0; a < axis_count; ++a)
        format_number(record.position[a], sign, v[a]);
    // The cast makes the number fit %llu whatever type std::uint64_t is on the platform.
    const int n = std::snprintf(out, out_size, format, static_cast<unsigned long long>(number), v[0], v[1],
                                v[2], v[3]);
    return fitted(n, out_size);
}

}  // namespace

std::size_t format_record_line(std::uint64_t number, const PositionPacket& record, char* out,
                               std::size_t out_size)
{
    // A signed value takes at most 13 characters, so a width of 14 always leaves a blank between
    // columns.
    return format_record("%8llu%14s%14s%14s%14s", true, number, record, out, out_size);
}

std::size_t format_record_csv(std::uint64_t number, const PositionPacket& record, char* out,
                              std::size_t out_size)
{
    // Without the sign the exponent form is never used, so large values are written out in full.
    return format_record("%llu,%s,%s,%s,%s", false, number, record, out, out_size);
}

namespace {

std::size_t format_timed(const char* format, bool sign, std::uint64_t number, std::string_view time,
                         const PositionPacket& record, char* out, std::size_t out_size)
{
    char v[axis_count][value_text_size];
    for (int a = 0; a < axis_count; ++a)
        format_number(record.position[a], sign, v[a]);
    // %.*s takes the length as an int ahead of the pointer; a string_view need not end in a zero
    // byte, so the length is what stops the copy.
    const int n = std::snprintf(out, out_size, format, static_cast<unsigned long long>(number),
                                static_cast<int>(time.size()), time.data(), v[0], v[1], v[2], v[3]);
    return fitted(n, out_size);
}

}  // namespace

std::size_t format_timed_record_line(std::uint64_t number, std::string_view time, const PositionPacket& record,
                                     char* out, std::size_t out_size)
{
    return format_timed("%8llu  %-27.*s%14s%14s%14s%14s", true, number, time.empty() ? "-" : time, record, out,
                        out_size);
}

std::size_t format_timed_record_csv(std::uint64_t number, std::string_view time, const PositionPacket& record,
                                    char* out, std::size_t out_size)
{
    // An empty time is passed on as it is, which leaves two commas in a row and keeps the number
    // of fields the same.
    return format_timed("%llu,%.*s,%s,%s,%s,%s", false, number, time, record, out, out_size);
}

std::size_t format_heading_line(bool timed, const char* unit, char* out, std::size_t out_size)
{
    char names[axis_count][16];
    for (int a = 0; a < axis_count; ++a) {
        // A null unit is tested before the axis, so W also loses its "(own)" when the unit is
        // unknown. The format then has no place for in, and printf ignores the extra argument.
        const char* in = unit == nullptr ? nullptr : a == axis_w ? "own" : unit;
        std::snprintf(names[a], sizeof names[a], in == nullptr ? "%c" : "%c (%.5s)", "XYZW"[a], in);
    }
    const int n = timed ? std::snprintf(out, out_size, "%8s  %-27s%14s%14s%14s%14s", "record", "time", names[0],
                                        names[1], names[2], names[3])
                        : std::snprintf(out, out_size, "%8s%14s%14s%14s%14s", "record", names[0], names[1],
                                        names[2], names[3]);
    return fitted(n, out_size);
}

bool ListingHeading::due(const char* unit)
{
    const std::string now = unit == nullptr ? "" : unit;
    // shown_ is needed beside the comparison: an unknown unit is kept as an empty text, which is
    // also what unit_ starts with, so a log that begins with an unknown unit would otherwise get
    // no heading. Returning true records the heading as shown, so the caller has to print it then.
    if (shown_ && now == unit_) return false;
    shown_ = true;
    unit_ = now;
    return true;
}
