// SPDX-License-Identifier: MIT
// The logger's files, as poslog writes them and posdump reads them: their
// names, the layout of a record and of a time entry. Described here once;
// fout(5) and fout.time(5) tell the same to a reader.
//
//   fout       the log: one 16-byte record per datagram received, nothing
//              between records (log_record_size)
//   fout.time  beside it: one 8-byte time entry per record of the log, in the
//              same order (time_entry_size)
//   fout.status  beside it: one text line per status datagram heard, its
//              arrival and its text (put_status_line)
//
// Files beside the log are named by the log's name and a suffix of their own
// (times_file_suffix); a further one takes its suffix and its layout here, in
// a section of its own below, and the logger looks at its name with the
// others before anything is moved (open_position_log).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/position_packet.h"

// The log's name, in the folder poslog is started in.
inline constexpr const char* log_file_name = "fout";

// ---------------------------------------------------------------------------
// fout: records

// A record holds the first 16 bytes of one datagram as received (for the
// readout's datagrams the four little-endian floats X, Y, Z, W), a shorter
// datagram's bytes followed by zeros.
inline constexpr std::size_t log_record_size = position_packet_size;

// The record of a datagram of `size` bytes: its first bytes (at most 16)
// followed by zeros, never bytes of an earlier one.
inline void put_log_record(const unsigned char* datagram, std::size_t size, unsigned char record[log_record_size])
{
    const std::size_t n = size < log_record_size ? size : log_record_size;
    if (n > 0) std::memcpy(record, datagram, n);
    std::memset(record + n, 0, log_record_size - n);
}

// The positions a record holds.
inline PositionPacket log_record_value(const unsigned char record[log_record_size])
{
    PositionPacket packet;
    std::memcpy(packet.position, record, log_record_size);
    return packet;
}

// ---------------------------------------------------------------------------
// fout.time: time entries

// Beside the log: "fout.time" for "fout".
inline constexpr const char* times_file_suffix = ".time";

// An entry: when the datagram of the record with the same number was received,
// as nanoseconds since the Unix epoch in a little-endian 64-bit count.
inline constexpr std::size_t time_entry_size = 8;

inline void put_time_entry(std::uint64_t ns, unsigned char entry[time_entry_size])
{
    for (std::size_t i = 0; i < time_entry_size; ++i)
        entry[i] = static_cast<unsigned char>(ns >> (8 * i));
}

inline std::uint64_t time_entry_value(const unsigned char entry[time_entry_size])
{
    std::uint64_t ns = 0;
    for (std::size_t i = time_entry_size; i-- > 0;)
        ns = ns << 8 | entry[i];
    return ns;
}

// ---------------------------------------------------------------------------
// fout.status: the status datagrams heard (common/status_datagram.h)

inline constexpr const char* status_file_suffix = ".status";

// A line holds at most this much of a datagram; the rest is left out.
inline constexpr std::size_t status_line_text_most = 512;
// The longest line: 20 digits, a blank, the text, a line feed.
inline constexpr std::size_t status_line_most = 20 + 1 + status_line_text_most + 1;

// One line: the arrival as nanoseconds since the Unix epoch in decimal (as
// fout.time counts), a blank, the datagram's first status_line_text_most
// bytes with every byte that is not printable ASCII made '?', a line feed.
// Returns its length.
inline std::size_t put_status_line(std::uint64_t ns, const unsigned char* text, std::size_t length,
                                   char (&line)[status_line_most])
{
    char digits[20];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + ns % 10);
        ns /= 10;
    } while (ns != 0);
    std::size_t at = 0;
    while (n > 0)
        line[at++] = digits[--n];
    line[at++] = ' ';
    for (std::size_t i = 0; i < length && i < status_line_text_most; ++i)
        line[at++] = text[i] >= 0x20 && text[i] <= 0x7e ? static_cast<char>(text[i]) : '?';
    line[at++] = '\n';
    return at;
}
