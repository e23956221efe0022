// SPDX-License-Identifier: MIT
#include "logger/position_log.h"

#include "platform/data_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/failure.h"
#include "logger/kernel_drops.h"
#include "common/outside_sources.h"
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

// The end after a write error: the lines still waiting for a slow console
// are left out, so that the message comes at once.
[[noreturn]] void fail_write(const PositionLog& log, Console* console)
{
    if (console != nullptr) console->drop_waiting_lines();
    if (log.status_write_error != 0)
        fail(exit_log_unwritable,
             "cannot write file\nwrite " + log.status_name + ": " + std::strerror(log.status_write_error));
    const bool times = log.times.write_error != 0;
    fail(exit_log_unwritable, "cannot write file\nwrite " + (times ? log.times.name : log.name) + ": " +
                                  std::strerror(times ? log.times.write_error : log.write_error));
}

// What a log's file may not be, or nullptr when the logger may take its
// place (nothing there, a regular file, a symbolic link kept aside or removed
// without its target being touched). A FIFO nobody reads would hold the
// logger, a device would lose the records: the log and its times go only into
// regular files the logger creates.
const char* unusable_kind(PathKind kind)
{
    switch (kind) {
    case PathKind::folder: return "a folder";
    case PathKind::fifo: return "a FIFO";
    case PathKind::device: return "a device";
    case PathKind::socket: return "a socket";
    default: return nullptr;
    }
}

// Creates the times file at path beside a log just created, path holding what
// look_at_path told before the log was opened: what is still there is left
// from a log with no records (cut to none, or gone) and goes first, a link
// without its target.
bool open_times_file(TimeLog& times, const std::string& path, PathKind kind, LogOpening* opening)
{
    if (kind != PathKind::nothing) {
        if (const int error = remove_entry(path); error != 0)
            return failed(opening, "remove the " + times.name + " left without a log", error);
    }
    const int fd = create_new_file(path);
    if (fd < 0) return failed(opening, "create " + times.name, fd);
    times.fd = fd;
    return true;
}

// Creates the status file at path beside a log just created, path holding
// what look_at_path told before: an empty one goes, one with lines (from a
// run that left no log) is kept on its own as path.N.
bool open_status_file(PositionLog& log, const std::string& path, PathKind kind, LogOpening* opening)
{
    if (kind == PathKind::empty_file) {
        if (const int error = remove_entry(path); error != 0)
            return failed(opening, "remove the empty " + log.status_name, error);
    } else if (kind != PathKind::nothing) {
        std::string kept;
        if (const int error = keep_under_next_number(path, kept); error != 0)
            return failed(opening, "keep the previous " + log.status_name + " under a new name", error);
    }
    const int fd = create_new_file(path);
    if (fd < 0) return failed(opening, "create " + log.status_name, fd);
    log.status_fd = fd;
    return true;
}

// The status port's endpoint, for fout.status; closed when there is none.
UdpEndpoint status_endpoint;
inline constexpr std::size_t status_receive_area_bytes = 256u << 10;

// Per-datagram lines the console had no room for, until they are told.
struct NotShown {
    std::uint64_t lines = 0;
};

// "N lines not shown", once the console keeps up again (or at the end).
void tell_not_shown(NotShown& not_shown, Console& console)
{
    if (not_shown.lines == 0) return;
    char line[64];
    const int n = std::snprintf(line, sizeof line, "%llu %s not shown\n",
                                static_cast<unsigned long long>(not_shown.lines),
                                not_shown.lines == 1 ? "line" : "lines");
    if (n > 0) console.write_message(std::string_view(line, static_cast<std::size_t>(n)));
    not_shown.lines = 0;
}

// The state of one run of the receive loop, owned by receive_into_log; the
// break hook reaches it from the console.
struct LogRun {
    DatagramPort& port;
    Console& console;
    PositionLog& log;
    NotShown not_shown;
    bool busy = false;  // datagrams were held in the receive area at the last look
    // Datagrams from outside the interface's subnets, counted as they are logged.
    OutsideSources outside;
    // One pass's datagrams and their console lines.
    UdpDatagram batch[batches_per_pass * udp_receive_batch];
    char lines[batches_per_pass * udp_receive_batch * 32];
};

// The totals as the last lines of a run: the datagrams from outside the
// subnet, when any came, and those the kernel dropped (the socket's own
// counter, read now).
void tell_drop_total(LogRun& run)
{
    char line[160];
    if (const std::size_t n = outside_total_line(run.outside, line, sizeof line); n > 0)
        run.console.write_message(std::string_view(line, n));
    run.console.write_message(
        std::string_view(line, drop_total_line(run.port.read_kernel_drops(), line, sizeof line)));
}

// The last lines: the lines still waiting for a slow console are left out
// (and counted) first, so that what must be said comes at once.
void tell_the_end(LogRun& run)
{
    run.not_shown.lines += run.console.drop_waiting_lines();
    tell_not_shown(run.not_shown, run.console);
    tell_drop_total(run);
}

void take_what_waits(LogRun& run);
void take_statuses(PositionLog& log, Console* console);

// What the console was last told of the interface: empty while it receives.
struct LinkTold {
    std::string problem;
};

// After a look at the interface that changed something: "Not receiving: eth0
// is gone" once when it becomes unusable, "Receiving again on eth0" once it
// is back.
void tell_link(LinkTold& told, const DatagramPort& port, Console& console)
{
    const std::string problem = port.link_problem();
    if (problem == told.problem) return;  // a new address, or an index changed unseen: nothing to tell
    if (!problem.empty())
        console.write_message("Not receiving: " + problem + "\n");
    else
        console.write_message("Receiving again on " + port.interface() + "\n");
    told.problem = problem;
}

// After the loop has returned: a break writes what was appended since.
void flush_after_the_loop(void* context)
{
    const PositionLog& log = *static_cast<PositionLog*>(context);
    if (!flush_position_log(*static_cast<PositionLog*>(context))) fail_write(log, nullptr);
}

// On a break signal: every record taken so far goes to the file first, then
// what the kernel holds already.
void flush_on_break(void* context)
{
    LogRun& run = *static_cast<LogRun*>(context);
    if (!flush_position_log(run.log)) fail_write(run.log, &run.console);
    take_what_waits(run);
    take_statuses(run.log, &run.console);
    tell_the_end(run);
}

}  // namespace

bool open_position_log(PositionLog& log, const char* path, LogOpening* opening)
{
    log.used = 0;
    log.write_error = 0;
    log.times.fd = -1;
    log.times.used = 0;
    log.times.write_error = 0;
    log.status_fd = -1;
    log.status_write_error = 0;
    const std::string file = path;
    const std::string times_file = file + times_file_suffix;
    const std::string status_file = file + status_file_suffix;
    log.name = name_in_folder(file);
    log.times.name = name_in_folder(times_file);
    log.status_name = name_in_folder(status_file);

    PathKind kind = PathKind::nothing;
    if (const int error = look_at_path(file, kind); error != 0)
        return failed(opening, "look at " + log.name, error);
    PathKind times_kind = PathKind::nothing;
    if (const int error = look_at_path(times_file, times_kind); error != 0)
        return failed(opening, "look at " + log.times.name, error);
    PathKind status_kind = PathKind::nothing;
    if (const int error = look_at_path(status_file, status_kind); error != 0)
        return failed(opening, "look at " + log.status_name, error);
    // The names are looked at before anything is moved: a refusal leaves the
    // folder as it was.
    std::string refused;
    for (const auto& [name, what] : {std::pair{log.name, unusable_kind(kind)},
                                     std::pair{log.times.name, unusable_kind(times_kind)},
                                     std::pair{log.status_name, unusable_kind(status_kind)}})
        if (what != nullptr) refused += name + " is " + what + ", not a regular file\n";
    if (!refused.empty()) {
        if (opening != nullptr)
            opening->refused = refused + "the log and its times are written only into regular files; "
                                         "nothing was moved: move it away and start again";
        return false;
    }
    // Times of records that never reached the log go: both end at the same record.
    if (const int error = cut_to_match(file, log_record_size, times_file, time_entry_size); error != 0)
        return failed(opening, "cut " + log.times.name + " back to the records of " + log.name, error);
    const bool times_go_along = times_kind != PathKind::nothing;
    const bool status_goes_along = status_kind != PathKind::nothing;
    if (kind == PathKind::file || kind == PathKind::link) {
        std::string kept_as;
        if (const int error = keep_under_next_number(file, kept_as, times_go_along ? times_file_suffix : nullptr,
                                                     status_goes_along ? status_file_suffix : nullptr);
            error != 0)
            return failed(opening, "keep the previous " + log.name + " under a new name", error);
        if (times_go_along) times_kind = PathKind::nothing;
        if (status_goes_along) status_kind = PathKind::nothing;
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
    return open_times_file(log.times, times_file, times_kind, opening) &&
           open_status_file(log, status_file, status_kind, opening);
}

bool append_status_line(PositionLog& log, const unsigned char* text, std::size_t length, std::uint64_t received_ns)
{
    if (log.status_fd < 0) return true;
    char line[status_line_most];
    const std::size_t n = put_status_line(received_ns, text, length, line);
    if (const int error = write_all(log.status_fd, line, n); error != 0) {
        log.status_write_error = -error;
        return false;
    }
    return true;
}

void make_record(const UdpDatagram& datagram, unsigned char record[log_record_size])
{
    put_log_record(datagram.data, datagram.copied, record);
}

bool append_record(PositionLog& log, const unsigned char record[log_record_size], std::uint64_t received_ns)
{
    if (log.used + log_record_size > sizeof log.buffer && !flush_position_log(log)) return false;
    std::memcpy(log.buffer + log.used, record, log_record_size);
    log.used += log_record_size;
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
    if (!write_times(log.times, sized ? size / log_record_size : ~0ull)) {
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
        cut_to_whole_units(log.fd, log_record_size);
        if (log.times.fd >= 0 && size_of(log.fd, size)) cut_to_size(log.times.fd, size / log_record_size * time_entry_size);
        return false;
    }
    return true;
}

bool write_records(PositionLog& log, const UdpDatagram* datagrams, int count)
{
    unsigned char record[log_record_size];
    for (int i = 0; i < count; ++i) {
        if (datagrams[i].length == 0) continue;  // an empty datagram carries nothing to record
        make_record(datagrams[i], record);
        if (!append_record(log, record, datagrams[i].received_ns)) return false;
    }
    return flush_position_log(log);
}

int lock_log_folder(const char* path) { return lock_folder_of(path); }

void open_receive_socket(UdpEndpoint& endpoint, Console& console)
{
    open_position_endpoint(endpoint);
    if (const int error = udp_enable_receive(endpoint, position_receive_area_bytes); error != 0)
        fail(exit_no_receive_area, "Could not enable large buffers!\ngive UDP port " +
                                       std::to_string(position_port) + " a receive area of " +
                                       std::to_string(position_receive_area_bytes) +
                                       " bytes: " + std::strerror(-error));
    if (const std::string shortfall = udp_receive_area_shortfall(endpoint); !shortfall.empty())
        console.write_message(shortfall + "\n");
    // The time of each record: when the kernel received its datagram.
    if (const int error = udp_stamp_arrivals(endpoint); error != 0)
        console.write_message(std::string("Receive time stamps: ") + std::strerror(-error) +
                              "; fout.time holds when the logger took each datagram\n");
    // The senders' statuses, for fout.status.
    if (const std::uint16_t port = netstack_status_port(); port != 0 && port != position_port) {
        int error = udp_open(status_endpoint, port, 0, port);
        if (error == 0) error = udp_enable_receive(status_endpoint, status_receive_area_bytes);
        if (error == 0) (void)udp_stamp_arrivals(status_endpoint);  // else the time of the receive call
        if (error == 0) udp_follow_along(endpoint, status_endpoint);  // bound anew with the positions' endpoint
        if (error != 0)
            console.write_message(cannot("open UDP port " + std::to_string(port) + " (the senders' status)", -error) +
                                  "; fout.status stays empty\n");
    }
}

int log_datagrams(UdpEndpoint& endpoint, Console& console)
{
    // On the heap for its buffer's size; a break or a failure ends the program
    // from inside the loop, with the log still held here.
    const auto owned = std::make_unique<PositionLog>();
    PositionLog& log = *owned;
    if (const int error = lock_log_folder(log_file_name); error != 0) {
        const std::string name = name_in_folder(log_file_name);
        if (error == -EWOULDBLOCK)
            fail(exit_log_in_use, "another poslog is logging into " + name +
                                      "; a folder has one logger: stop that one, or start this one "
                                      "in another folder");
        fail(exit_log_in_use, cannot("lock the folder of " + name, -error));
    }
    LogOpening opening;
    if (!open_position_log(log, log_file_name, &opening))
        fail(exit_log_unopened, "cannot open file\n" + (opening.refused.empty() ? opening.tried + ": " +
                                                                                     std::strerror(opening.error)
                                                                               : opening.refused));
    if (!opening.kept_as.empty())
        console.write_message(std::string("The previous ") + log_file_name + " is kept as " +
                              opening.kept_as + "\n");
    return receive_into_log(endpoint, console, log);
}

namespace {

// One line a datagram, for the console.
std::size_t datagram_lines(const UdpDatagram* datagrams, int count, char* out, std::size_t size,
                           std::uint64_t& lines)
{
    std::size_t text = 0;
    for (int i = 0; i < count; ++i) {
        if (datagrams[i].length == 0) continue;
        const int n = std::snprintf(out + text, size - text, "got %u byte packet\n", datagrams[i].copied);
        if (n > 0 && static_cast<std::size_t>(n) < size - text) {
            text += static_cast<std::size_t>(n);
            ++lines;
        }
    }
    return text;
}

// Hands the lines to the console; what it has no room for is counted, and
// once it keeps up again the count is told before the lines go on.
void show_lines(Console& console, NotShown& not_shown, std::string_view text, std::uint64_t lines)
{
    if (lines == 0) return;
    if (not_shown.lines > 0) {
        if (!console.output_keeping_up()) {
            not_shown.lines += lines;
            return;
        }
        tell_not_shown(not_shown, console);
    }
    if (!console.write(text)) not_shown.lines += lines;
}

}  // namespace

namespace {

// Takes up to batches_per_pass batches waiting now, records them in the file
// and then shows their lines. Returns how many were taken.
// The status datagrams waiting now (at most a batch), each a line of fout.status.
void take_statuses(PositionLog& log, Console* console)
{
    if (status_endpoint.fd < 0) return;
    static unsigned char text[status_line_text_most];
    for (int i = 0; i < udp_receive_batch; ++i) {
        UdpDatagram meta;
        if (udp_receive_into(status_endpoint, text, sizeof text, meta) != 1) return;
        if (!append_status_line(log, text, meta.copied, meta.received_ns)) fail_write(log, console);
    }
}

int take_pass(LogRun& run)
{
    take_statuses(run.log, &run.console);
    UdpDatagram* const batch = run.batch;
    int taken = 0;
    for (int b = 0; b < batches_per_pass; ++b) {
        const int got = run.port.receive(batch + taken, udp_receive_batch);
        if (got <= 0) break;
        taken += got;
        if (got < udp_receive_batch) break;
    }
    if (taken > 0) {
        // The records reach the file before their lines reach the console.
        if (!write_records(run.log, batch, taken)) fail_write(run.log, &run.console);
        count_outside(run.outside, batch, taken);
        std::uint64_t count = 0;
        const std::size_t text = datagram_lines(batch, taken, run.lines, sizeof run.lines, count);
        show_lines(run.console, run.not_shown, std::string_view(run.lines, text), count);
    }
    return taken;
}

// At the end (a key, a break): what the kernel holds at this moment is
// taken too, idle logger or busy, so that no datagram that came before the
// end is left unlogged. Only that much: the passes stop at the first
// datagram that came after this moment (by its kernel time stamp; without
// stamps it is 0), and after 64 passes at most, more than the receive area
// holds, so that a sender that never stops does not hold up the end.
void take_what_waits(LogRun& run)
{
    const std::uint64_t end_ns = wall_clock_nanoseconds();
    for (int pass = 0; pass < 64; ++pass) {
        const int taken = take_pass(run);
        if (taken < batches_per_pass * udp_receive_batch) return;
        if (run.batch[taken - 1].received_ns > end_ns) return;
    }
}

}  // namespace

int receive_into_log(UdpEndpoint& endpoint, Console& console, PositionLog& log)
{
    EndpointPort port(endpoint);
    return receive_into_log(port, console, log);
}

int receive_into_log(DatagramPort& port, Console& console, PositionLog& log)
{
    // The break hook reaches the run for as long as it lasts.
    const auto owned = std::unique_ptr<LogRun>(new LogRun{port, console, log, {}, false, {}, {}, {}});
    LogRun& run = *owned;
    NotShown& not_shown = run.not_shown;
    bool& busy = run.busy;
    OutsideSources& outside = run.outside;
    console.set_break_hook(flush_on_break, &run);

    DropReport drops;
    std::uint64_t drops_looked_us = monotonic_microseconds();
    read_outside_subnets(outside, port, drops_looked_us);
    LinkTold link_told;
    bool taken_since_look = false;
    bool backlog = false;             // the last pass was full: more was waiting
    std::uint64_t last_taken_us = 0;  // the last pass that took datagrams

    while (!console.key_waiting()) {
        if (busy) {
            // Datagrams came at the last look: let the next ones gather in the
            // receive area for a moment, waking only for a key or a break.
            const int wake_fds[2] = {console.input_wait_fd(), console.break_wait_fd()};
            const int limit = console.wait_limit_ms();
            port.wait(wake_fds, 2, limit >= 0 && limit < busy_hold_ms ? limit : busy_hold_ms, false);
            if (console.key_waiting()) break;
        }
        const int taken = take_pass(run);
        // A full pass leaves more waiting: the next is taken at once.
        const bool full = taken == batches_per_pass * udp_receive_batch;
        const bool backlog_taken = backlog && !full;
        backlog = full;
        taken_since_look |= taken > 0;
        // Held when datagrams come close together; a lone one (a slow sender,
        // the first of a burst) leaves the logger waiting for the next at once.
        std::uint64_t now = monotonic_microseconds();
        if (taken > 0) {
            busy = !full && last_taken_us != 0 && now - last_taken_us < busy_gap_us;
            last_taken_us = now;
        } else {
            busy = false;
        }

        // The kernel's own drop counter: once a second while datagrams come,
        // once a backlog has been taken (the logger was behind, or stopped),
        // and once they stop (the socket's drops cannot grow while none come).
        if (now - drops_looked_us >= drop_line_interval_us || backlog_taken ||
            (taken == 0 && taken_since_look)) {
            drops_looked_us = now;
            taken_since_look = false;
            char line[80];
            const std::size_t n = drop_line(drops, port.read_kernel_drops(), now, line, sizeof line);
            if (n > 0) console.write_message(std::string_view(line, n));
        }
        if (outside.count != outside.reported) {
            char line[160];
            if (const std::size_t n = outside_line(outside, now, line, sizeof line); n > 0)
                console.write_message(std::string_view(line, n));
        }
        // The interface followed by name: bound anew when it is made again,
        // its subnets read again when it changed.
        const bool link_changed = port.follow_when_due();
        if (link_changed) tell_link(link_told, port, console);
        if (link_changed || outside_subnets_due(outside, now)) read_outside_subnets(outside, port, now);
        if (not_shown.lines > 0 && console.output_keeping_up()) tell_not_shown(not_shown, console);

        if (taken == 0) {
            // Nothing waits: wait in the kernel for a datagram, a key or a
            // break, as long as it takes; only a drop line held back (one a
            // second) or lines not shown yet set a time. (Standard input drops
            // out of the wait once it has ended.)
            int limit = console.wait_limit_ms();
            auto at_most = [&limit](int ms) {
                if (limit < 0 || ms < limit) limit = ms;
            };
            if (port.kernel_drops() > drops.reported) {
                now = monotonic_microseconds();
                const std::uint64_t due_us = drops.last_line_us + drop_line_interval_us;
                at_most(due_us > now ? static_cast<int>((due_us - now + 999) / 1000) : 0);
                taken_since_look = true;  // look again then
            }
            if (not_shown.lines > 0) at_most(50);  // to tell the count once the console keeps up
            // The next look at the interface.
            if (const int ms = timeout_until(port.next_follow_us(), monotonic_microseconds()); ms >= 0)
                at_most(ms);
            const int wake_fds[3] = {console.input_wait_fd(), console.break_wait_fd(), status_endpoint.fd};
            port.wait(wake_fds, 3, limit, true);
        }
    }
    // What waits in the kernel is taken before the end: datagrams held back
    // for a moment, and those that came just before the key.
    take_what_waits(run);
    take_statuses(log, &console);  // every status heard before the key
    if (!flush_position_log(log)) fail_write(log, &console);
    tell_the_end(run);
    console.set_break_hook(flush_after_the_loop, &log);
    return 0;
}
