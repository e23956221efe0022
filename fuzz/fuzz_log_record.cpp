// SPDX-License-Identifier: MIT
// The logger's path from a received datagram to the log: the bytes are one
// datagram's payload as the stack hands it over (its length, and at most its
// first 16 bytes copied), made into a record and appended to a log opened as
// the logger opens one (a regular file in a folder of its own), whose writes
// then go to /dev/null.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_check.h"
#include "logger/position_log.h"

namespace {

// The logger takes only a regular file for its log: it opens one in a folder
// of its own, which is removed at once; the records then go to /dev/null.
bool open_discarding(PositionLog& log)
{
    char folder[] = "/tmp/fuzz_log_record.XXXXXX";
    if (mkdtemp(folder) == nullptr) return false;
    const std::string path = std::string(folder) + "/fout";
    const bool opened = open_position_log(log, path.c_str());
    for (const char* name : {"/fout", "/fout.time", "/fout.status"})
        unlink((std::string(folder) + name).c_str());
    rmdir(folder);
    if (!opened) return false;
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return false;
    for (int* fd : {&log.fd, &log.times.fd, &log.status_fd})
        if (*fd >= 0) dup2(null, *fd);
    close(null);
    return true;
}

PositionLog& the_log()
{
    static PositionLog log;
    static const bool opened = open_discarding(log);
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
