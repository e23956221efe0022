// SPDX-License-Identifier: MIT
// Reading a position log ("fout", its records as common/log_files.h describes
// them).
//
// The bytes of a log come in pieces of any size (a file is read in blocks);
// LogDecoder cuts them into records, first undoing the translation a DOS build
// of the logger made when it wrote the file in text mode.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/log_files.h"
#include "common/position_packet.h"

// Undoes DOS text-mode output on a stream of bytes: every 0x0D 0x0A pair
// becomes 0x0A; every other byte, a 0x0D on its own included, stays as it is.
// A 0x0D at the end of one piece is held until the next shows what follows it.
class DosTextUndo {
public:
    // Translates `size` bytes into `out`, which has room for size + 1 bytes.
    // Returns how many bytes were written.
    std::size_t feed(const unsigned char* in, std::size_t size, unsigned char* out);
    // The end of the stream: a held 0x0D goes out as it is. Returns 0 or 1.
    std::size_t finish(unsigned char* out);

private:
    bool held_cr_ = false;
};

// Cuts the bytes of a log into records, oldest first.
class LogDecoder {
public:
    explicit LogDecoder(bool dos_text) : dos_text_(dos_text) {}

    // Takes the next piece of the log and appends every record it completes to
    // `records` (which is not emptied first).
    void feed(const unsigned char* bytes, std::size_t size, std::vector<PositionPacket>& records);

    // The end of the log: appends the record a held 0x0D completes, if any.
    // Returns how many bytes were left over after the last whole record (0 for
    // a log of whole records), counted after the DOS undo.
    std::size_t finish(std::vector<PositionPacket>& records);

    // Records completed so far.
    std::uint64_t records() const { return records_; }

private:
    void take(const unsigned char* bytes, std::size_t size, std::vector<PositionPacket>& records);

    bool dos_text_;
    DosTextUndo undo_;
    unsigned char partial_[log_record_size] = {};
    std::size_t partial_size_ = 0;
    std::uint64_t records_ = 0;
};

// One value as the dump shows it: four decimals with its sign ("+12.3456",
// "-0.5000"), or "nan", "inf", "-inf"; longer than value_column_text, as from
// 100,000,000 up, with an exponent ("+3.402823e+38"), so that the columns of
// 14 keep a blank between them. value_text_size leaves room for the plain form
// of the CSV ("-", the 39 digits of FLT_MAX, the point and four decimals).
inline constexpr std::size_t value_text_size = 64;
inline constexpr std::size_t value_column_text = 13;
void format_value(float value, char (&text)[value_text_size]);

// The aligned line of record `number` (counted from 1), without a line break:
// the number right-aligned in 8 columns, then each value right-aligned in 14,
// with four decimals and its sign ("+12.3456", "-0.5000"), or "nan", "inf",
// "-inf".
// Returns the length written to out (record_line_size is always enough), the
// text cut to fit otherwise.
inline constexpr std::size_t record_line_size = 256;
std::size_t format_record_line(std::uint64_t number, const PositionPacket& record, char* out,
                               std::size_t out_size);
// The CSV line of the record: "number,x,y,z,w", plain numbers with four decimals.
std::size_t format_record_csv(std::uint64_t number, const PositionPacket& record, char* out,
                              std::size_t out_size);
inline constexpr std::string_view csv_header = "record,x,y,z,w";

// The same with the record's time after its number: the aligned line gets the
// time two spaces after the number ("-" when it has none), the CSV line a
// field of its own (empty when it has none).
std::size_t format_timed_record_line(std::uint64_t number, std::string_view time, const PositionPacket& record,
                                     char* out, std::size_t out_size);
std::size_t format_timed_record_csv(std::uint64_t number, std::string_view time, const PositionPacket& record,
                                    char* out, std::size_t out_size);
inline constexpr std::string_view timed_csv_header = "record,time,x,y,z,w";

// The heading row of the aligned listing, without a line break: each column
// named in the record lines' widths ("record", "time" when timed), X, Y and Z
// with their unit ("X (in)", "X (mm)"), W with its own ("W (own)"); with the
// unit unknown (nullptr) the names alone.
std::size_t format_heading_line(bool timed, const char* unit, char* out, std::size_t out_size);

// When the listing shows its heading: before the first record, and again
// before a record whose unit differs from the one of the heading above it (a
// unit change at the sender), so that every record stands under the unit it
// was sent in.
class ListingHeading {
public:
    // True when a heading for `unit` ("in", "mm", or nullptr: unknown) goes
    // before the next record.
    bool due(const char* unit);
    bool shown() const { return shown_; }

private:
    bool shown_ = false;
    std::string unit_;
};
