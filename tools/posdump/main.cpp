// SPDX-License-Identifier: MIT
// posdump: prints the records of a position log, one line each, with the time
// of each from the times file beside it; or a summary of the log, or a plot.

#include "base/failure.h"
#include "platform/child_program.h"
#include "platform/data_file.h"
#include "tools/command_line.h"
#include "tools/posdump/log_plot.h"
#include "tools/posdump/log_reader.h"
#include "tools/posdump/log_statuses.h"
#include "tools/posdump/log_records.h"
#include "tools/posdump/log_summary.h"
#include "tools/posdump/log_times.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Ends in a line feed, which open_files cuts off when it puts this text at the end of its own
// message.
constexpr const char* usage_line =
    "usage: posdump [--csv] [--dos-text] [--times TIMES] [--local] [--since TIME] [--until TIME]\n"
    "               [--summary] [--plot PICTURE] [FILE]\n";

constexpr const char* description =
    "Prints the records of a position log, one line per record: its number,\n"
    "counted from 1, the time it was received when the times file FILE.time\n"
    "is there (ISO 8601, UTC, microseconds), and X, Y, Z, W with four decimals\n"
    "and their sign, in aligned columns under a heading row that names each\n"
    "column with its unit from FILE.status (\"X (in)\"; \"X\" alone when unknown),\n"
    "repeated where the unit changes. NaN and infinite values print as nan,\n"
    "inf and -inf. --summary and --plot tell about the log instead.\n";

constexpr const char* footer =
    "TIME: 2026-12-25T14:03:07.5, 2026-12-25 14:03, 2026-12-25, or 14:03 alone\n"
    "(on the day of the first record); then Z or an offset such as +01:00, else\n"
    "UTC (with --local, the local time zone).\n\n"
    "Exit status: 0 all records printed; 1 the log cannot be opened or read, or\n"
    "it ends in part of a record (the whole records are printed first, then a\n"
    "message on standard error), or the plot cannot be made; 2 bad usage. More in posdump(1),\n"
    "fout(5) and fout.time(5).";

struct Options {
    bool csv = false;
    bool dos_text = false;
    bool local = false;
    bool summary = false;
    std::string path = "fout";
    std::string times_path;  // empty: FILE.time when it is there
    std::string since_text, until_text, plot_path;
};

// What posdump makes of the log.
struct Run {
    // Filled in steps: main stores the options, open_files the files, names and statuses, main the
    // plot, and read_log the rest while it goes through the records.
    Options options;
    std::string log_name, times_name;  // as messages name them; times_name empty: no times
    std::FILE* log = nullptr;
    std::FILE* times = nullptr;
    TimeSelection since, until;
    // The defaults take in every time, so a bound that was not given excludes nothing.
    std::uint64_t since_ns = 0, until_ns = ~0ull;
    bool resolved = false;
    LogSummary summary;
    // Both cursors point at this member, so a Run must not be copied or moved once open_files has
    // set them.
    std::vector<StatusAt> statuses;  // FILE.status, when it is there
    StatusCursor listing_statuses;   // the unit of each record listed, when there are statuses
    ListingHeading heading;
    // Null unless --plot was given; read_log and main test this pointer.
    std::unique_ptr<PlotBuckets> plot;
};

// Checks all that can be checked without opening a file. The times are only parsed here into since
// and until; turning them into moments waits for the first timed record, as a time of day alone
// needs its day.
Options parse_options(int argc, char** argv, TimeSelection& since, TimeSelection& until)
{
    Options o;
    ToolCommandLine command_line("posdump", usage_line, description, footer);
    CLI::App& app = command_line.app();
    app.add_option("FILE", o.path, "the log (default: fout; - reads standard input)")->type_name("");
    app.add_flag("--csv", o.csv, "comma-separated values under the header record,x,y,z,w\n"
                                                    "(record,time,x,y,z,w with times)");
    app.add_flag("--dos-text", o.dos_text,
                 "the log was written by a DOS build of the logger, which stored\n"
                 "every 0x0A byte of a record as 0x0D 0x0A: undo that first");
    app.add_option("--times", o.times_path, "the times file (default: FILE.time when it is there)")
        ->type_name("TIMES");
    app.add_flag("--local", o.local, "times in the local time zone, not UTC");
    app.add_option("--since", o.since_text, "only the records received at TIME or later")->type_name("TIME");
    app.add_option("--until", o.until_text, "only the records received at TIME or earlier")->type_name("TIME");
    app.add_flag("--summary", o.summary,
                 "the span, the records, the rate, each axis's minimum, maximum and\n"
                 "distance travelled (a unit change and a zero count as travel), and\n"
                 "the gaps longer than 0.5 s (the 20 longest named)");
    app.add_option("--plot", o.plot_path,
                   "draw the axes that moved against time and the X-Y path into\n"
                   "PICTURE, PNG or SVG by its name (with gnuplot)")
        ->type_name("PICTURE");
    for (const std::string& argument : command_line.parse(argc, argv)) {
        // A lone "-" is no unknown option, since it is the name for standard input.
        if (argument.size() > 1 && argument[0] == '-') command_line.bad_argument("unknown option", argument);
        command_line.bad_argument("one log at a time; extra argument", argument);
    }
    if (o.csv && (o.summary || !o.plot_path.empty()))
        command_line.bad_usage("--csv goes with the records, not with --summary or --plot");
    if (!o.since_text.empty() && !parse_time_selection(o.since_text, since))
        command_line.bad_argument("--since: not a time", o.since_text);
    if (!o.until_text.empty() && !parse_time_selection(o.until_text, until))
        command_line.bad_argument("--until: not a time", o.until_text);
    // Only the name's ending matters here; make_plot works the format out again from the same
    // path.
    PlotFormat format;
    if (!o.plot_path.empty() && !plot_format_of(o.plot_path, format))
        command_line.bad_argument("--plot: a name ending in .png or .svg, not", o.plot_path);
    return o;
}

[[noreturn]] void fail_with(const std::string& message) { fail(exit_failure, "posdump: " + message, stderr); }

// Reads errno, so it must be called straight after the write that failed, before another call can
// change it.
[[noreturn]] void fail_output() { fail_with(cannot("write the output", errno)); }

// Opens the log and its times file.
void open_files(Run& run)
{
    const Options& o = run.options;
    const bool from_stdin = o.path == "-";
    run.log_name = from_stdin ? "standard input" : o.path;
    run.log = from_stdin ? stdin : std::fopen(o.path.c_str(), "rb");
    if (run.log == nullptr) fail_with(cannot("open " + run.log_name, errno));
    const bool named = !o.times_path.empty();
    // Standard input has no name to add the suffix to, so without --times it has no times file and
    // this stays empty.
    const std::string times = named ? o.times_path : from_stdin ? "" : o.path + times_file_suffix;
    if (!times.empty()) {
        // A times file is a file the logger wrote: a device or a FIFO
        // (/dev/urandom) would give times without end, or none ever.
        PathKind kind = PathKind::nothing;
        const int error = open_regular_file(times, run.times, kind);
        // A missing file is an error only when --times named it; the default FILE.time may be
        // absent, and the records are then printed without times. The error is a negated errno
        // value.
        if (error != 0 && (named || error != -ENOENT)) fail_with(cannot("open " + times, -error));
        // No error and yet no file means that the path is there but is not a regular file.
        if (error == 0 && run.times == nullptr)
            fail_with(times + ": not a regular file (a times file is one the logger wrote)");
        if (run.times != nullptr) run.times_name = times;
    }
    // Statuses are placed by time, so without times they would be of no use and the file is not
    // even looked for.
    if (!from_stdin && run.times != nullptr) {
        // What the numbers meant, beside the log (its times place the records among the statuses).
        const std::string status_file = o.path + status_file_suffix;
        if (std::FILE* f = std::fopen(status_file.c_str(), "rb"); f != nullptr) {
            run.statuses = read_status_file(f);
            std::fclose(f);
            // The summary and the listing each get a cursor of their own, because a cursor moves
            // on as it is asked and both ask for the same records.
            run.summary.statuses = StatusCursor(&run.statuses);
            run.listing_statuses = StatusCursor(&run.statuses);
            run.summary.have_statuses = true;
        } else if (errno != ENOENT) {
            fail_with(cannot("open " + status_file, errno));
        }
    }
    const bool selecting = !o.since_text.empty() || !o.until_text.empty();
    // Comes after the opening above, because only then is it known whether the default times file
    // exists.
    if (selecting && run.times == nullptr)
        fail(exit_bad_usage, "posdump: --since and --until need the times file" +
                                 (times.empty() ? std::string(" (--times TIMES)") : " " + times) + "\n" +
                                 std::string(usage_line, std::strlen(usage_line) - 1),
             stderr);
}

// Tells whether --since and --until let a record through. The first timed record it sees fixes
// both bounds for the rest of the log, so it must be called for the records in their order, from
// the first.
bool selected(Run& run, const TimedRecord& r)
{
    if (run.options.since_text.empty() && run.options.until_text.empty()) return true;
    // With a bound given, a record without a time cannot be placed and is left out.
    if (!r.timed) return false;
    if (!run.resolved) {
        // A time of day alone falls on the day of the first record.
        if (!run.options.since_text.empty()) run.since_ns = resolve_time_selection(run.since, run.options.local, r.ns);
        if (!run.options.until_text.empty()) run.until_ns = resolve_time_selection(run.until, run.options.local, r.ns);
        run.resolved = true;
    }
    // Both bounds are included.
    return r.ns >= run.since_ns && r.ns <= run.until_ns;
}

// The heading row for records in `unit`, with a line feed.
std::size_t heading_text(const Run& run, const char* unit, char* line, std::size_t size)
{
    // One byte is held back for the line feed that takes the place after the text. Nothing ends
    // the line with a null, so callers must write it by the returned length.
    const std::size_t n = format_heading_line(run.times != nullptr, unit, line, size - 1);
    line[n] = '\n';
    return n + 1;
}

// The line of one record, with a line feed; the heading row first when due.
// A record has the unit of the status in force when it arrived; with no
// status before it, or no time to place it among the statuses, its unit is
// unknown.
std::size_t record_text(Run& run, const TimedRecord& r, char* line, std::size_t size)
{
    std::size_t n = 0;
    // CSV has one fixed header, printed by read_log, so units play no part there and the cursor is
    // not asked.
    if (!run.options.csv) {
        const char* unit = r.timed ? meaning_unit(run.listing_statuses.at(r.ns)) : nullptr;
        if (run.heading.due(unit)) n = heading_text(run, unit, line, size);
        // The record goes right behind the heading in the same buffer, with the room that is left;
        // heading below remembers this length for the total.
        line += n;
        size -= n;
    }
    const std::size_t heading = n;
    if (run.times == nullptr) {
        n = run.options.csv ? format_record_csv(r.number, r.record, line, size - 1)
                            : format_record_line(r.number, r.record, line, size - 1);
    } else {
        char time[time_text_size];
        // A length of 0 gives the formatter an empty time, and the unset characters of the array
        // are not read.
        const std::size_t t = r.timed ? format_time(r.ns, run.options.local, time, sizeof time) : 0;
        n = run.options.csv ? format_timed_record_csv(r.number, {time, t}, r.record, line, size - 1)
                            : format_timed_record_line(r.number, {time, t}, r.record, line, size - 1);
    }
    line[n] = '\n';
    return heading + n + 1;
}

// Takes the whole log through once and feeds the listing, the summary and the plot from the same
// records. The end is ordered on purpose: what was read is written out and flushed before messages
// about the times or a cut record go to standard error. An error or left-over bytes end the
// program here, so make_plot runs only after a log that was read whole.
void read_log(Run& run)
{
    const bool listing = !run.options.summary && run.options.plot_path.empty();
    if (listing && run.options.csv) {
        const std::string_view header = run.times ? timed_csv_header : csv_header;
        // The header is a string_view, so it is printed by its length and not up to a null.
        if (std::printf("%.*s\n", static_cast<int>(header.size()), header.data()) < 0) fail_output();
    }
    LogReader reader(run.log, run.times, run.options.dos_text);
    std::vector<TimedRecord> block;
    char line[2 * (record_line_size + time_text_size + 1)];  // a heading row and a record
    bool more = true;
    while (more) {
        // The block is gone through even when next returns false, so records handed over with the
        // last call still count.
        more = reader.next(block);
        for (const TimedRecord& r : block) {
            // A record outside the bounds is missing from the summary and the plot too, not only
            // from the listing.
            if (!selected(run, r)) continue;
            if (listing) {
                const std::size_t n = record_text(run, r, line, sizeof line);
                if (std::fwrite(line, 1, n, stdout) != n) fail_output();
            }
            // Fed in every mode, not just for --summary: make_plot takes the span and the record
            // count for its title from it.
            run.summary.add(r);
            if (run.plot) run.plot->add(r);
        }
    }
    if (reader.log_error() != 0) {
        // The records may still be in the 64 KiB buffer; without this the message could come
        // before them.
        std::fflush(stdout);
        fail_with(cannot("read " + run.log_name, reader.log_error()));  // after the records
    }
    // Happens when the log is empty or no record was selected.
    if (listing && !run.options.csv && !run.heading.shown()) {
        // No record listed: the heading alone, in the unit the sender said last.
        const char* unit = run.statuses.empty() ? nullptr : meaning_unit(meaning_of(run.statuses.back().status));
        const std::size_t n = heading_text(run, unit, line, sizeof line);
        if (std::fwrite(line, 1, n, stdout) != n) fail_output();
    }
    if (reader.times_error() != 0) fail_with(cannot("read " + run.times_name, reader.times_error()));
    if (run.options.summary) {
        const std::string text = summary_text(run.summary, run.log_name, run.times_name, run.options.local);
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size()) fail_output();
    }
    // With a full buffer still unwritten, an error such as a full disk may show only here.
    if (std::fflush(stdout) != 0) fail_output();
    // Only a warning: the records were printed with an empty time, and this alone does not change
    // the exit status.
    if (reader.untimed() > 0)
        std::fprintf(stderr, "posdump: %s: no time for the last %llu records\n", run.times_name.c_str(),
                     static_cast<unsigned long long>(reader.untimed()));
    // The whole records are out by now, so only the message and the failing exit status remain.
    if (reader.left_over() > 0) {
        if (!run.options.plot_path.empty()) std::fprintf(stderr, "posdump: the plot is not made\n");
        fail_with(run.log_name + ": " + std::to_string(reader.left_over()) +
                  (reader.left_over() == 1 ? " byte" : " bytes") + " left over after the last whole record");
    }
}

// log_summary.cpp has the same helper, but in its unnamed namespace, where it cannot be called
// from here.
std::string time_text(std::uint64_t ns, bool local)
{
    char text[time_text_size];
    return std::string(text, format_time(ns, local, text, sizeof text));
}

// Draws the plot with gnuplot, its picture on gnuplot's standard output.
void make_plot(const Run& run)
{
    const PlotBuckets& buckets = *run.plot;
    // Tested before the picture is created, so that a picture already there is not replaced for
    // nothing.
    if (buckets.empty()) fail_with("no records to plot");
    PlotFormat format = PlotFormat::png;
    // The result needs no test, as parse_options has refused names that give no format.
    plot_format_of(run.options.plot_path, format);
    const LogSummary& s = run.summary;
    const bool local = run.options.local;
    std::string title = run.log_name;
    if (buckets.timed()) {
        char span[48];
        std::snprintf(span, sizeof span, "%.3f s", static_cast<double>(s.last_ns - s.first_ns) / 1e9);
        title += ", " + time_text(s.first_ns, local) + " to " + time_text(s.last_ns, local) + " (" + span + ")";
    } else {
        title += ", " + std::to_string(s.records) + " records (no times)";
    }
    // Built before the file is created; the summary goes along with the buckets, so read_log must
    // have finished both.
    const std::string script = plot_script(buckets, s, format, title, time_text(buckets.first_ns(), local));
    const std::string& path = run.options.plot_path;
    const int fd = create_or_replace_file(path);
    // A negative result is a negated errno value, not a descriptor.
    if (fd < 0) fail_with(cannot("create " + path, -fd));
    ChildProgram gnuplot;
    if (const int error = start_child(gnuplot, "gnuplot", {}, fd); error != 0) {
        // The picture file exists by now but is empty, so it is taken away again.
        remove_entry(path);
        fail_with(cannot("run gnuplot", -error));
    }
    ::close(fd);
    const int written = write_to_child(gnuplot, script.data(), script.size());
    // Called even when the write failed, so that the child is finished in both cases before the
    // results are judged.
    const int status = finish_child(gnuplot);
    // Either failure may leave a partly drawn picture, which is removed rather than left to look
    // like a good one.
    if (written != 0 || status != 0) {
        remove_entry(path);
        fail_with("gnuplot could not draw " + path + " (exit status " + std::to_string(status) + ")");
    }
}

}  // namespace

// The order matters: the plot needs to know whether there are times, which open_files finds out,
// and make_plot needs the summary and buckets that read_log fills.
int main(int argc, char** argv)
{
    Run run;
    run.options = parse_options(argc, argv, run.since, run.until);
    open_files(run);
    if (!run.options.plot_path.empty()) run.plot = std::make_unique<PlotBuckets>(run.times != nullptr);
    // Static, because stdout goes on using it after main returns, when the exit flushes and closes
    // the stream.
    static char out_buffer[1 << 16];
    // Must come before the first output, as setvbuf may only be used on a stream nothing has been
    // done with yet.
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    read_log(run);
    if (run.plot) make_plot(run);
    return exit_ok;
}
