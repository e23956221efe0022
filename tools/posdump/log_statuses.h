// SPDX-License-Identifier: MIT
// The status file beside a log (fout.status, common/log_files.h): what the
// sender said its numbers meant, and from when. A status applies to the
// records that arrived after it, until the next.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/status_datagram.h"

struct StatusAt {
    std::uint64_t ns = 0;  // its arrival, nanoseconds since the Unix epoch
    SenderStatus status;
};

// Every line of the file that holds a status in its form, in the file's
// order; lines that do not (cut, forged, of another version) are counted in
// *skipped. Lines are read to status_line_most bytes at most.
std::vector<StatusAt> read_status_file(std::FILE* file, std::uint64_t* skipped = nullptr);

// What a status says of the numbers' meaning, and so of a step between two
// records: the run, the unit, Y's mode and the zeros taken. Two equal keys:
// the numbers mean the same.
struct StatusMeaning {
    bool known = false;
    std::uint64_t run = 0;
    bool millimetres = false, diameter = false;
    double zeroed[axis_count] = {0, 0, 0, 0};
    bool operator==(const StatusMeaning&) const = default;
};
StatusMeaning meaning_of(const SenderStatus& s);

// The unit of X, Y and Z a meaning gives: "in", "mm", or nullptr unknown.
inline const char* meaning_unit(const StatusMeaning& m) { return !m.known ? nullptr : m.millimetres ? "mm" : "in"; }

// Follows the statuses along the records, in time order.
class StatusCursor {
public:
    StatusCursor() = default;
    explicit StatusCursor(const std::vector<StatusAt>* statuses) : statuses_(statuses) {}
    // The meaning in force at ns (the latest status that arrived before it).
    StatusMeaning at(std::uint64_t ns);

private:
    const std::vector<StatusAt>* statuses_ = nullptr;
    std::size_t next_ = 0;
    StatusMeaning current_;
};
