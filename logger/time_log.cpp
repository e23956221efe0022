// SPDX-License-Identifier: MIT
#include "logger/time_log.h"

#include "platform/data_file.h"

void buffer_time(TimeLog& times, std::uint64_t ns)
{
    if (times.fd < 0 || times.used + time_entry_size > sizeof times.buffer) return;
    put_time_entry(ns, times.buffer + times.used);
    times.used += time_entry_size;
}

bool write_times(TimeLog& times, unsigned long long keep_entries)
{
    if (times.fd < 0 || times.used == 0) return true;
    const int error = write_all(times.fd, times.buffer, times.used);
    times.used = 0;
    if (error == 0) return true;
    times.write_error = -error;
    // A full disk may have taken part of the write: back to the records the log holds.
    cut_to_size(times.fd, keep_entries * time_entry_size);
    return false;
}
