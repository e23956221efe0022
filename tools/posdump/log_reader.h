// SPDX-License-Identifier: MIT
// A log and its times file read side by side, a block at a time: record N
// (counted from 1) with entry N of the times file. A times file that ends
// early leaves the later records without a time; entries past the last record
// (a logger killed between its two writes) are passed over.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "tools/posdump/log_records.h"
#include "tools/posdump/log_times.h"

struct TimedRecord {
    PositionPacket record;
    std::uint64_t number = 0;  // counted from 1
    std::uint64_t ns = 0;      // when it was received, nanoseconds since the Unix epoch
    bool timed = false;        // false: no time for it (no times file, or it ended)
};

class LogReader {
public:
    // log: the log, open for reading; times: its times file, or nullptr.
    LogReader(std::FILE* log, std::FILE* times, bool dos_text);

    // The next block of records into `out` (emptied first). Returns false at
    // the end of the log, out then holding the last records, if any.
    bool next(std::vector<TimedRecord>& out);

    // After the end: bytes left over after the last whole record.
    std::size_t left_over() const { return left_over_; }
    // Whether reading the log or the times file failed, and the errno.
    int log_error() const { return log_error_; }
    int times_error() const { return times_error_; }
    // Records that had no time although there is a times file.
    std::uint64_t untimed() const { return untimed_; }

private:
    bool next_time(std::uint64_t& ns);
    void add(const std::vector<PositionPacket>& records, std::vector<TimedRecord>& out);

    std::FILE* log_;
    std::FILE* times_;
    LogDecoder decoder_;
    std::vector<PositionPacket> records_;
    std::vector<unsigned char> block_;
    std::vector<unsigned char> times_block_;
    std::size_t times_at_ = 0, times_size_ = 0;
    bool times_ended_ = false;
    bool ended_ = false;
    std::uint64_t number_ = 0;
    std::uint64_t untimed_ = 0;
    std::size_t left_over_ = 0;
    int log_error_ = 0, times_error_ = 0;
};
