// SPDX-License-Identifier: MIT
// The position logger: every position datagram taken becomes one 16-byte
// record in the file "fout" (its records and names: common/log_files.h).
#pragma once

#include <cstddef>
#include <string>

#include "base/exit_status.h"
#include "common/log_files.h"
#include "common/position_endpoint.h"
#include "common/position_packet.h"
#include "logger/time_log.h"
#include "platform/console.h"
#include "platform/datagram_port.h"
#include "platform/netstack.h"

// The logger's exit statuses (exit_log_unopened, exit_no_receive_area,
// exit_log_unwritable, exit_log_in_use) are in base/exit_status.h.

// A busy socket is drained at most this often: the datagrams of a few
// milliseconds wait in the receive area and are taken, written to the log
// and shown in one go, instead of a wake-up for nearly every datagram.
inline constexpr int busy_hold_ms = 4;
// A socket is busy when its datagrams come closer together than this.
inline constexpr std::uint64_t busy_gap_us = 10'000;
// batches_per_pass (time_log.h): batches taken at most between two looks at
// the keys, and written to the log in one write.

// The log file, written in binary: exactly 16 bytes per record, nothing between.
// Records collect in the buffer and reach the file in whole records, each
// after its time has reached the times file beside it.
struct PositionLog {
    int fd = -1;
    std::string name;     // the log as messages name it ("fout in /var/lib/poslog")
    int write_error = 0;  // errno of the latest failed write; 0 when none failed
    std::size_t used = 0;
    unsigned char buffer[batches_per_pass * udp_receive_batch * log_record_size];  // one pass's records
    TimeLog times;  // "fout.time" beside it
    // "fout.status" beside it: every status datagram heard, a line each,
    // written as it comes (a few a second).
    int status_fd = -1;
    std::string status_name;
    int status_write_error = 0;
};

// How the start of a log went.
struct LogOpening {
    std::string kept_as;  // the name the previous log was given; empty when none was kept
    std::string tried;    // after a failure: what was tried ("create fout in /tmp")
    int error = 0;        // after a failure: the system's errno
    // After a refusal (tried and error empty): which name holds what, a line
    // each, and a last line saying that nothing was moved.
    std::string refused;
};

// Makes this logger the one of the folder that holds "path" (an advisory lock
// on the folder, held until the program ends). Returns 0, -EWOULDBLOCK when
// another logger holds the folder, or another negative errno.
int lock_log_folder(const char* path);

// Starts a new log at "path", its times file at path + ".time" and its status
// file at path + ".status". The three names are looked at first: anything
// there but a regular file or a symbolic link (a folder, a FIFO, a device, a
// socket) at any is refused, with nothing moved. A previous log there (a file
// with data, or a symbolic link, whose target is never touched) is kept first
// as path.N, its times file (or link) with it as path.N.time and its status
// file as path.N.status, N the number after the highest already there, never
// replacing one (a status file left without a log is kept on its own, as
// path.status.N, unless it is empty); a times file longer than its log (a logger killed between
// the two writes) is cut back to the log's records first. An empty log, and a
// times file left without a log, are removed (a link, never its target). The
// new files are then created without following a link and without replacing
// anything. Returns false when it cannot; `opening`, when given, tells what
// was done, what failed or what was refused.
bool open_position_log(PositionLog& log, const char* path, LogOpening* opening = nullptr);

// The record of one datagram: its first bytes (at most 16) followed by zeros,
// never bytes of an earlier datagram.
void make_record(const UdpDatagram& datagram, unsigned char record[log_record_size]);

// Appends a record and the time its datagram was received (nanoseconds since
// the Unix epoch); a full buffer is written first. Returns false after a write
// error (log.write_error or log.times.write_error tells why).
bool append_record(PositionLog& log, const unsigned char record[log_record_size], std::uint64_t received_ns);

// Appends the records of the datagrams taken (an empty datagram carries
// nothing and makes none) and writes the log's buffer; the one place that
// writes a pass's records. Returns false after a write error.
bool write_records(PositionLog& log, const UdpDatagram* datagrams, int count);

// Writes the buffered times, then the buffered records. Returns false after a
// write error; both files then end at the same record, every whole record
// written before the error kept.
bool flush_position_log(PositionLog& log);

// Appends one status datagram's line (put_status_line) to the status file.
// Returns false after a write error (log.status_write_error tells why).
bool append_status_line(PositionLog& log, const unsigned char* text, std::size_t length, std::uint64_t received_ns);

// Starts the stack and opens the endpoint on port 1001 with its receive area
// (position_receive_area_bytes) and the kernel's receive time stamps. Prints
// "Opening UDP Socket", and a message when the kernel granted a smaller area
// (or refused the time stamps: then the times are those of the receive
// calls). Ends the program when the stack cannot start (its own statuses), the
// endpoint cannot be opened (2) or the receive area is refused (3). Opens the
// status port too (netstack.cfg's status_port, 1002) with a small area of its
// own, whose datagrams go to fout.status; when that cannot be opened a
// message says so and the log goes on without.
void open_receive_socket(UdpEndpoint& endpoint, Console& console);

// Takes the folder's lock, opens the log "fout" (a message when a previous
// log was kept) and logs every datagram until a key is waiting (the key is not
// taken). Datagrams the kernel dropped are told at most once a second, and
// their total at the end. Returns the exit status of the normal end (0). Ends
// the program when another logger holds the folder (5), or the log cannot be
// opened (1) or written (4), each with its message and a line saying what was
// tried and why it failed. At the end, by a key or a break signal (which ends
// it with 0), what waits in the receive area is logged too.
int log_datagrams(UdpEndpoint& endpoint, Console& console);

// The receive loop over an open log: every datagram taken (an empty one
// excepted) becomes a record in the file and then the console line "got N
// byte packet", until a key is waiting; then, and on a break, what the kernel
// holds at that moment is taken as well, before the last lines. Lines the
// console has no room for are left out and counted; once it keeps up again,
// "N lines not shown" comes first. A busy socket is drained every busy_hold_ms; an idle one wakes the
// loop at its next datagram. The kernel's drop counter is read once a second
// (a line when it grew) and at the end (the total). Messages go to standard
// error as well (Console::write_message). Returns 0; ends the program with 4
// after a write error.
int receive_into_log(UdpEndpoint& endpoint, Console& console, PositionLog& log);
// The same over any port (a test's fake). Messages about the interface: "Not
// receiving: eth0 is gone" once it is found unusable, "Receiving again on
// eth0" once it is back (the port looks at it, and the loop waits no longer
// than until the next look).
int receive_into_log(DatagramPort& port, Console& console, PositionLog& log);
