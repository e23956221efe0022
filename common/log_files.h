// SPDX-License-Identifier: MIT
// The logger's files, as poslog writes them and posdump reads them: their
// names, the layout of a record and of a time entry. Described here once;
// fout(5) and fout.time(5) tell the same to a reader.
//
//   fout       the log: one 16-byte record per datagram received, nothing
//              between records (log_record_size)
//   fout.time  beside it: one 8-byte time entry per record of the log, in the
//              same order (time_entry_size)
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
