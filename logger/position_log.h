// The position logger: every position datagram taken becomes one 16-byte
// record in the file "fout".
#pragma once

#include <cstddef>

#include "common/position_endpoint.h"
#include "common/position_packet.h"
#include "platform/console.h"
#include "platform/netstack.h"

inline constexpr const char* log_file_name = "fout";
inline constexpr std::size_t record_size = position_packet_size;

// Exit statuses of the logger (and exit_udp_unavailable, 2).
inline constexpr int exit_log_unopened = 1;       // "cannot open file"
inline constexpr int exit_no_receive_area = 3;    // "Could not enable large buffers!"
inline constexpr int exit_log_unwritable = 4;     // "cannot write file"

// The log file, written in binary: exactly 16 bytes per record, nothing between.
// Records collect in the buffer and reach the file in whole records.
struct PositionLog {
    int fd = -1;
    std::size_t used = 0;
    unsigned char buffer[64 * record_size];  // one pass's records
};

// Creates "path" or empties it. Returns false when it cannot (errno tells why).
bool open_position_log(PositionLog& log, const char* path);

// The record of one datagram: its first bytes (at most 16) followed by zeros,
// never bytes of an earlier datagram.
void make_record(const UdpDatagram& datagram, unsigned char record[record_size]);

// Appends a record; a full buffer is written first. Returns false after a write error.
bool append_record(PositionLog& log, const unsigned char record[record_size]);

// Writes the buffered records. Returns false after a write error; the file then
// keeps every whole record written before it.
bool flush_position_log(PositionLog& log);

// Starts the stack and opens the endpoint on port 1001 with its receive area
// (position_receive_area_bytes). Prints "Opening UDP Socket", and a line when
// the kernel granted a smaller area. Ends the program when the stack cannot
// start (its own statuses), the endpoint cannot be opened (2) or the receive
// area is refused (3).
void open_receive_socket(UdpEndpoint& endpoint);

// Opens the log and logs every datagram until a key is waiting (the key is not
// taken). Datagrams the kernel dropped are told at most once a second, and
// their total at the end. Returns the exit status of the normal end (0). Ends the program when
// the log cannot be opened (1) or written (4); a break signal ends it with 0
// after writing every record taken.
int log_datagrams(UdpEndpoint& endpoint, Console& console);
