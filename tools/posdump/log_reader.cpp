// SPDX-License-Identifier: MIT
#include "tools/posdump/log_reader.h"

#include <cerrno>
#include <cstring>

namespace {
// Pairs the records of a log with the entries of its times file while both are read through
// buffers of 65536 bytes. next reads a block, has the decoder cut it into records and hands them
// to add, which numbers each one and takes one entry from next_time. Position alone ties a time to
// its record, so an entry has to be taken for each record, even one the caller will not use.
constexpr std::size_t block_size = 1 << 16;
}

LogReader::LogReader(std::FILE* log, std::FILE* times, bool dos_text)
    : log_(log), times_(times), decoder_(dos_text), block_(block_size), times_block_(block_size)
{
    // 65536 / 16 + 1 = 4097 records: a block can also complete a record begun in the block before.
    records_.reserve(block_size / log_record_size + 1);
    times_ended_ = times_ == nullptr;
}

bool LogReader::next_time(std::uint64_t& ns)
{
    if (times_ended_) return false;
    if (times_size_ - times_at_ < time_entry_size) {
        // Keep the part of an entry at the end of the block, then fill up.
        const std::size_t kept = times_size_ - times_at_;
        std::memmove(times_block_.data(), times_block_.data() + times_at_, kept);
        errno = 0;
        const std::size_t got = std::fread(times_block_.data() + kept, 1, times_block_.size() - kept, times_);
        if (got == 0 && std::ferror(times_)) times_error_ = errno ? errno : EIO;
        times_at_ = 0;
        times_size_ = kept + got;
        if (times_size_ < time_entry_size) {
            times_ended_ = true;
            return false;
        }
    }
    ns = time_entry_value(times_block_.data() + times_at_);
    times_at_ += time_entry_size;
    return true;
}

void LogReader::add(const std::vector<PositionPacket>& records, std::vector<TimedRecord>& out)
{
    for (const PositionPacket& record : records) {
        TimedRecord r;
        r.record = record;
        r.number = ++number_;
        r.timed = next_time(r.ns);
        if (!r.timed && times_ != nullptr) ++untimed_;
        out.push_back(r);
    }
}

bool LogReader::next(std::vector<TimedRecord>& out)
{
    out.clear();
    if (ended_) return false;
    errno = 0;
    const std::size_t got = std::fread(block_.data(), 1, block_.size(), log_);
    records_.clear();
    decoder_.feed(block_.data(), got, records_);
    // fread comes up short only at the end of the file or on an error, and either one ends the
    // log.
    if (got < block_.size()) {
        if (std::ferror(log_)) log_error_ = errno ? errno : EIO;
        left_over_ = decoder_.finish(records_);
        ended_ = true;
    }
    add(records_, out);
    return !ended_;
}
