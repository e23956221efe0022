// SPDX-License-Identifier: MIT
// Writing the times file beside the log ("fout.time", its entries as
// common/log_files.h describes them): for every record of the log, when the
// kernel received its datagram. It is written with the log (position_log.h),
// always ahead of it or level with it: a record reaches the log only after its
// time has reached this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/log_files.h"
#include "platform/netstack.h"

// Batches of udp_receive_batch datagrams taken at most between two looks at
// the keys, and written to the log (and their times here) in one write each.
inline constexpr int batches_per_pass = 16;

struct TimeLog {
    int fd = -1;          // -1: no times file is written (the log is a FIFO or a device)
    std::string name;     // as messages name it ("fout.time in /var/lib/poslog")
    int write_error = 0;  // errno of the latest failed write; 0 when none failed
    std::size_t used = 0;
    unsigned char buffer[batches_per_pass * udp_receive_batch * time_entry_size];  // the times of the buffered records
};

// Adds the time of one record to the buffer (which has room for as many times
// as the log's buffer has records).
void buffer_time(TimeLog& times, std::uint64_t ns);

// Writes the buffered times. Returns false after a write error (times.write_error
// tells why); the file is then cut back to `keep_entries` entries, the records
// the log holds.
bool write_times(TimeLog& times, unsigned long long keep_entries);
