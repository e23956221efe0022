// SPDX-License-Identifier: MIT
// The logger's path from a received datagram to the log: the bytes are one
// datagram's payload as the stack hands it over (its length, and at most its
// first 16 bytes copied), made into a record and appended to a log that writes
// to /dev/null.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "logger/position_log.h"

namespace {

PositionLog& the_log()
{
    static PositionLog log;
    static const bool opened = open_position_log(log, "/dev/null");
    FUZZ_CHECK(opened);
    return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    UdpDatagram datagram;
    std::memset(datagram.data, 0xEE, sizeof datagram.data);  // what an earlier datagram left
    datagram.length = static_cast<unsigned>(size);
    datagram.copied = static_cast<unsigned>(std::min<std::size_t>(size, sizeof datagram.data));
    std::memcpy(datagram.data, data, datagram.copied);

    unsigned char record[log_record_size];
    std::memset(record, 0x55, sizeof record);
    make_record(datagram, record);
    for (std::size_t i = 0; i < log_record_size; ++i)
        FUZZ_CHECK(record[i] == (i < datagram.copied ? data[i] : 0));

    PositionLog& log = the_log();
    FUZZ_CHECK(append_record(log, record, 0));
    FUZZ_CHECK(log.used >= log_record_size && log.used <= sizeof log.buffer && log.used % log_record_size == 0);
    FUZZ_CHECK(std::memcmp(log.buffer + log.used - log_record_size, record, log_record_size) == 0);
    // Now and then the end of a pass: everything goes out, nothing stays.
    if (size > 0 && data[size - 1] == 0x0A) {
        FUZZ_CHECK(flush_position_log(log));
        FUZZ_CHECK(log.used == 0);
    }
    return 0;
}
