#include "logger/position_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "logger/kernel_drops.h"
#include "platform/clock.h"

namespace {

constexpr int idle_wait_ms = 5;       // longest wait in the kernel between two looks at the keyboard

// Writes all of data; returns false after a write error.
bool write_all(int fd, const unsigned char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

[[noreturn]] void fail_write()
{
    std::fputs("cannot write file\n", stdout);
    std::fflush(stdout);
    std::exit(exit_log_unwritable);
}

// What the break hook needs of the run.
struct LogRun {
    PositionLog* log;
    UdpEndpoint* endpoint;
    Console* console;
};

// The total of the datagrams the kernel dropped, as the last line of a run.
void tell_drop_total(const UdpEndpoint& endpoint, Console& console)
{
    char line[80];
    console.write(std::string_view(line, drop_total_line(udp_kernel_drops(endpoint), line, sizeof line)));
}

// On a break signal: every record taken so far goes to the file first.
void flush_on_break(void* context)
{
    const LogRun& run = *static_cast<LogRun*>(context);
    if (!flush_position_log(*run.log))
        fail_write();
    tell_drop_total(*run.endpoint, *run.console);
}

PositionLog the_log;  // lives for the whole run; too large for the stack

}  // namespace

bool open_position_log(PositionLog& log, const char* path)
{
    log.used = 0;
    log.fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return log.fd >= 0;
}

void make_record(const UdpDatagram& datagram, unsigned char record[record_size])
{
    const std::size_t n = datagram.copied < record_size ? datagram.copied : record_size;
    std::memcpy(record, datagram.data, n);
    std::memset(record + n, 0, record_size - n);
}

bool append_record(PositionLog& log, const unsigned char record[record_size])
{
    if (log.used + record_size > sizeof log.buffer && !flush_position_log(log))
        return false;
    std::memcpy(log.buffer + log.used, record, record_size);
    log.used += record_size;
    return true;
}

bool flush_position_log(PositionLog& log)
{
    if (log.used == 0)
        return true;
    const bool written = write_all(log.fd, log.buffer, log.used);
    log.used = 0;
    if (!written) {
        // A full disk may have taken part of the last write: cut the file back to
        // whole records, so that every record in it is one that was taken.
        const off_t end = ::lseek(log.fd, 0, SEEK_END);
        if (end > 0 && end % static_cast<off_t>(record_size) != 0)
            (void)::ftruncate(log.fd, end - end % static_cast<off_t>(record_size));
    }
    return written;
}

void open_receive_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    if (const int error = udp_enable_receive(endpoint, position_receive_area_bytes); error != 0) {
        std::fputs("Could not enable large buffers!\n", stdout);
        std::printf("give UDP port %u a receive area of %zu bytes: %s\n", position_port,
                    position_receive_area_bytes, std::strerror(-error));
        std::fflush(stdout);
        std::exit(exit_no_receive_area);
    }
    if (const std::string shortfall = udp_receive_area_shortfall(endpoint); !shortfall.empty())
        std::printf("%s\n", shortfall.c_str());
    std::fflush(stdout);
}

int log_datagrams(UdpEndpoint& endpoint, Console& console)
{
    PositionLog& log = the_log;
    if (!open_position_log(log, log_file_name)) {
        std::fputs("cannot open file\n", stdout);
        std::fflush(stdout);
        std::exit(exit_log_unopened);
    }
    static LogRun run;
    run = {&log, &endpoint, &console};
    console.set_break_hook(flush_on_break, &run);

    static UdpDatagram batch[udp_receive_batch];
    static char lines[udp_receive_batch * 32 + 80];
    unsigned char record[record_size];
    DropReport drops;

    while (!console.key_waiting()) {
        const int taken = udp_receive(endpoint, batch, udp_receive_batch);
        if (taken <= 0) {
            // Nothing waits: wait in the kernel for a datagram, a key or a break.
            // (Standard input drops out of the wait once it has ended.)
            const int wake_fds[2] = {console.input_wait_fd(), console.break_wait_fd()};
            udp_wait(endpoint, wake_fds, 2, idle_wait_ms);
            continue;
        }
        std::size_t text = 0;
        for (int i = 0; i < taken; ++i) {
            if (batch[i].length == 0)
                continue;  // an empty datagram carries nothing to record
            make_record(batch[i], record);
            if (!append_record(log, record))
                fail_write();
            text += static_cast<std::size_t>(std::snprintf(
                lines + text, sizeof lines - text, "got %u byte packet\n", batch[i].copied));
        }
        text += drop_line(drops, udp_kernel_drops(endpoint), monotonic_microseconds(), lines + text,
                          sizeof lines - text);
        if (text > 0)
            console.write(std::string_view(lines, text));
        // Every pass leaves its records in the file: a killed logger loses at most these.
        if (!flush_position_log(log))
            fail_write();
    }
    if (!flush_position_log(log))
        fail_write();
    tell_drop_total(endpoint, console);
    return 0;
}
