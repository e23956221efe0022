// SPDX-License-Identifier: MIT
#include "logger/position_log.h"

#include "platform/data_file.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "common/failure.h"
#include "logger/kernel_drops.h"
#include "platform/clock.h"

namespace {

// A log as messages name it: a name without a folder gets the current one.
std::string name_in_folder(const std::string& path)
{
    if (path.find('/') != std::string::npos) return path;
    const std::string folder = current_folder();
    return folder.empty() ? path : path + " in " + folder;
}

bool failed(LogOpening* opening, std::string tried, int error)
{
    if (opening != nullptr) {
        opening->tried = std::move(tried);
        opening->error = -error;
    }
    return false;
}

[[noreturn]] void fail_write(const PositionLog& log)
{
    const bool times = log.times.write_error != 0;
    fail(exit_log_unwritable, "cannot write file\nwrite " + (times ? log.times.name : log.name) + ": " +
                                  std::strerror(times ? log.times.write_error : log.write_error));
}

// Opens the times file at path beside a log just opened, path holding what
// look_at_path told before the log was opened.
bool open_times_file(TimeLog& times, const std::string& path, PathKind kind, LogOpening* opening)
{
    if (kind == PathKind::stream) {
        const int fd = open_stream_for_writing(path);
        if (fd < 0) return failed(opening, "open " + times.name, fd);
        times.fd = fd;
        return true;
    }
    if (kind == PathKind::file || kind == PathKind::empty_file) {
        // Left behind with no log of records (cut to none): nothing to keep.
        if (const int error = remove_entry(path); error != 0)
            return failed(opening, "remove the empty " + times.name, error);
    }
    const int fd = create_new_file(path);
    if (fd < 0) return failed(opening, "create " + times.name, fd);
    times.fd = fd;
    return true;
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
    if (!flush_position_log(*run.log)) fail_write(*run.log);
    tell_drop_total(*run.endpoint, *run.console);
}

// The log of the run; the break hook reaches it from the console.
PositionLog the_log;

}  // namespace

bool open_position_log(PositionLog& log, const char* path, LogOpening* opening)
{
    log.used = 0;
    log.write_error = 0;
    log.times.fd = -1;
    log.times.used = 0;
    log.times.write_error = 0;
    const std::string file = path;
    const std::string times_file = file + time_file_suffix;
    log.name = name_in_folder(file);
    log.times.name = name_in_folder(times_file);

    PathKind kind = PathKind::nothing;
    if (const int error = look_at_path(file, kind); error != 0)
        return failed(opening, "look at " + log.name, error);
    PathKind times_kind = PathKind::nothing;
    if (const int error = look_at_path(times_file, times_kind); error != 0)
        return failed(opening, "look at " + log.times.name, error);
    if (kind == PathKind::stream) {
        const int fd = open_stream_for_writing(file);
        if (fd < 0) return failed(opening, "open " + log.name, fd);
        log.fd = fd;
        return times_kind != PathKind::stream || open_times_file(log.times, times_file, times_kind, opening);
    }
    // Times of records that never reached the log go: both end at the same record.
    if (const int error = cut_to_match(file, record_size, times_file, time_entry_size); error != 0)
        return failed(opening, "cut " + log.times.name + " back to the records of " + log.name, error);
    const bool times_go_along = times_kind == PathKind::file || times_kind == PathKind::empty_file ||
                                times_kind == PathKind::link;
    if (kind == PathKind::file || kind == PathKind::link) {
        std::string kept_as;
        if (const int error = keep_under_next_number(file, kept_as, times_go_along ? time_file_suffix : nullptr);
            error != 0)
            return failed(opening, "keep the previous " + log.name + " under a new name", error);
        if (times_go_along) times_kind = PathKind::nothing;
        if (opening != nullptr) {
            const std::size_t slash = kept_as.rfind('/');
            opening->kept_as = slash == std::string::npos ? kept_as : kept_as.substr(slash + 1);
        }
    } else if (kind == PathKind::empty_file) {
        if (const int error = remove_entry(file); error != 0)
            return failed(opening, "remove the empty " + log.name, error);
    }
    const int fd = create_new_file(file);
    if (fd < 0) return failed(opening, "create " + log.name, fd);
    log.fd = fd;
    return open_times_file(log.times, times_file, times_kind, opening);
}

void make_record(const UdpDatagram& datagram, unsigned char record[record_size])
{
    const std::size_t n = datagram.copied < record_size ? datagram.copied : record_size;
    std::memcpy(record, datagram.data, n);
    std::memset(record + n, 0, record_size - n);
}

bool append_record(PositionLog& log, const unsigned char record[record_size], std::uint64_t received_ns)
{
    if (log.used + record_size > sizeof log.buffer && !flush_position_log(log)) return false;
    std::memcpy(log.buffer + log.used, record, record_size);
    log.used += record_size;
    buffer_time(log.times, received_ns);
    return true;
}

bool flush_position_log(PositionLog& log)
{
    if (log.used == 0) return true;
    // The times first: a record in the log always has its time, also when the
    // logger is killed between the two writes.
    unsigned long long size = 0;
    const bool sized = size_of(log.fd, size);
    if (!write_times(log.times, sized ? size / record_size : ~0ull)) {
        log.used = 0;
        return false;
    }
    const int error = write_all(log.fd, log.buffer, log.used);
    log.used = 0;
    if (error != 0) {
        log.write_error = -error;
        // A full disk may have taken part of the last write: cut the file back to
        // whole records, so that every record in it is one that was taken, and
        // the times back to those records.
        cut_to_whole_units(log.fd, record_size);
        if (log.times.fd >= 0 && size_of(log.fd, size)) cut_to_size(log.times.fd, size / record_size * time_entry_size);
        return false;
    }
    return true;
}

void open_receive_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    if (const int error = udp_enable_receive(endpoint, position_receive_area_bytes); error != 0)
        fail(exit_no_receive_area, "Could not enable large buffers!\ngive UDP port " +
                                       std::to_string(position_port) + " a receive area of " +
                                       std::to_string(position_receive_area_bytes) +
                                       " bytes: " + std::strerror(-error));
    if (const std::string shortfall = udp_receive_area_shortfall(endpoint); !shortfall.empty())
        std::printf("%s\n", shortfall.c_str());
    // The time of each record: when the kernel received its datagram.
    if (const int error = udp_stamp_arrivals(endpoint); error != 0)
        std::printf("Receive time stamps: %s; fout.time holds when the logger took each datagram\n",
                    std::strerror(-error));
    std::fflush(stdout);
}

int log_datagrams(UdpEndpoint& endpoint, Console& console)
{
    PositionLog& log = the_log;
    LogOpening opening;
    if (!open_position_log(log, log_file_name, &opening))
        fail(exit_log_unopened, "cannot open file\n" + opening.tried + ": " + std::strerror(opening.error));
    if (!opening.kept_as.empty()) {
        std::printf("The previous %s is kept as %s\n", log_file_name, opening.kept_as.c_str());
        std::fflush(stdout);
    }
    return receive_into_log(endpoint, console, log);
}

int receive_into_log(UdpEndpoint& endpoint, Console& console, PositionLog& log)
{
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
            // Nothing waits: wait in the kernel for a datagram, a key or a break,
            // as long as it takes. (Standard input drops out of the wait once it
            // has ended.)
            const int wake_fds[2] = {console.input_wait_fd(), console.break_wait_fd()};
            udp_wait(endpoint, wake_fds, 2, console.wait_limit_ms());
            continue;
        }
        std::size_t text = 0;
        for (int i = 0; i < taken; ++i) {
            if (batch[i].length == 0) continue;  // an empty datagram carries nothing to record
            make_record(batch[i], record);
            if (!append_record(log, record, batch[i].received_ns)) fail_write(log);
            text += static_cast<std::size_t>(
                std::snprintf(lines + text, sizeof lines - text, "got %u byte packet\n", batch[i].copied));
        }
        text += drop_line(drops, udp_kernel_drops(endpoint), monotonic_microseconds(), lines + text,
                          sizeof lines - text);
        if (text > 0) console.write(std::string_view(lines, text));
        // Every pass leaves its records in the file: a killed logger loses at most these.
        if (!flush_position_log(log)) fail_write(log);
    }
    if (!flush_position_log(log)) fail_write(log);
    tell_drop_total(endpoint, console);
    return 0;
}
