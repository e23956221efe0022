// posdump: prints the records of a position log, one line each.

#include "tools/log_records.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// Streams a position log through LogDecoder in blocks and prints the decoded records as they come,
// so memory use does not grow with the log. main alternates between feeding the decoder and
// printing what it returned, then calls finish once for what is still held back. Record numbers
// come from the decoder's count, which is read before each feed or finish. Whole records are
// written before a read error or a partial last record is reported.
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_line = "usage: posdump [--csv] [--dos-text] [FILE]\n";

constexpr const char* help_text =
    "Prints the records of a position log (default: fout; - reads standard\n"
    "input), one line per record: its number, counted from 1, and X, Y, Z, W\n"
    "with four decimals and their sign, in aligned columns. NaN and infinite\n"
    "values print as nan, inf and -inf.\n"
    "\n"
    "  --csv       comma-separated values under the header record,x,y,z,w\n"
    "  --dos-text  the log was written by a DOS build of the logger, which stored\n"
    "              every 0x0A byte of a record as 0x0D 0x0A: undo that first\n"
    "  -h, --help  show this text\n"
    "\n"
    "Exit status: 0 all records printed; 1 the log cannot be opened or read, or\n"
    "it ends in part of a record (the whole records are printed first, then a\n"
    "message on standard error); 2 bad usage.\n";

struct Options {
    bool csv = false;
    bool dos_text = false;
    const char* path = "fout";
};

// The precision in %.*s bounds the text, because a string_view need not end in a null byte.
[[noreturn]] void bad_usage(const char* what, std::string_view arg)
{
    std::fprintf(stderr, "posdump: %s '%.*s'\n%s", what, static_cast<int>(arg.size()), arg.data(),
                 usage_line);
    std::exit(exit_usage);
}

// Arguments are handled from left to right and the first decisive one wins: "--help --bad" prints
// the help, "--bad --help" is a usage error. The returned path points into argv or at a literal,
// so it needs no owner.
Options parse_options(int argc, char** argv)
{
    Options options;
    bool path_given = false;
    bool options_ended = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (!options_ended && arg == "--") {
            options_ended = true;
        } else if (!options_ended && (arg == "-h" || arg == "--help")) {
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            std::exit(exit_ok);
        } else if (!options_ended && arg == "--csv") {
            options.csv = true;
        } else if (!options_ended && arg == "--dos-text") {
            // Below this branch a lone "-" passes the length test and becomes the path, and after
            // "--" so does a name like "-x".
            options.dos_text = true;
        } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
            bad_usage("unknown option", arg);
        } else if (path_given) {
            bad_usage("one log at a time; extra argument", arg);
        } else {
            options.path = argv[i];
            path_given = true;
        }
    }
    return options;
}

// Writes the lines of the records; false when standard output fails.
bool print_records(const std::vector<PositionPacket>& records, std::uint64_t first_number, bool csv)
{
    // The extra byte is for the newline: the formatters are given one byte less than the array
    // holds, so line[n] stays inside it.
    char line[record_line_size + 1];
    std::uint64_t number = first_number;
    for (const PositionPacket& record : records) {
        const std::size_t n = csv ? format_record_csv(number, record, line, sizeof line - 1)
                                  : format_record_line(number, record, line, sizeof line - 1);
        line[n] = '\n';
        if (std::fwrite(line, 1, n + 1, stdout) != n + 1)
            return false;
        ++number;
    }
    return true;
}

// Call it directly after the failed write, before another library call can change errno.
[[noreturn]] void fail_output()
{
    std::fprintf(stderr, "posdump: cannot write the output: %s\n", std::strerror(errno));
    std::exit(exit_failed);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    const bool from_stdin = std::strcmp(options.path, "-") == 0;
    const char* shown_name = from_stdin ? "standard input" : options.path;

    std::FILE* in = from_stdin ? stdin : std::fopen(options.path, "rb");
    if (in == nullptr) {
        std::fprintf(stderr, "posdump: cannot open %s: %s\n", shown_name, std::strerror(errno));
        return exit_failed;
    }

    // Static because stdout still uses the buffer when it is flushed at exit, after main has
    // returned. setvbuf has to come before the first output to the stream.
    static char out_buffer[1 << 16];
    std::setvbuf(stdout, out_buffer, _IOFBF, sizeof out_buffer);
    if (options.csv && std::printf("%.*s\n", static_cast<int>(csv_header.size()), csv_header.data()) < 0)
        fail_output();

    LogDecoder decoder(options.dos_text);
    std::vector<PositionPacket> records;
    records.reserve(4096);
    static unsigned char block[1 << 16];
    for (;;) {
        const std::size_t got = std::fread(block, 1, sizeof block, in);
        // Taken before feed moves the count on: with 100 records decoded so far, the next one is
        // number 101.
        const std::uint64_t first = decoder.records() + 1;
        records.clear();
        decoder.feed(block, got, records);
        if (!print_records(records, first, options.csv))
            fail_output();
        // A short block means the end or an error, told apart below. A log that exactly fills the
        // last block takes one more round with got equal to 0.
        if (got < sizeof block)
            break;
    }
    if (std::ferror(in)) {
        // Saved first, since the flush may overwrite errno. The flush puts the records ahead of
        // the message when both streams go to one place.
        const int error = errno;
        std::fflush(stdout);
        std::fprintf(stderr, "posdump: cannot read %s: %s\n", shown_name, std::strerror(error));
        return exit_failed;
    }
    const std::uint64_t first = decoder.records() + 1;
    records.clear();
    // finish may still deliver records, so they are numbered and printed like the rest; its result
    // counts the bytes that made no whole record.
    const std::size_t left_over = decoder.finish(records);
    // Earlier writes may have gone no further than the buffer, so this flush is where their
    // failure shows.
    if (!print_records(records, first, options.csv) || std::fflush(stdout) != 0)
        fail_output();
    if (left_over > 0) {
        std::fprintf(stderr, "posdump: %s: %zu byte%s left over after the last whole record\n",
                     shown_name, left_over, left_over == 1 ? "" : "s");
        return exit_failed;
    }
    return exit_ok;
}
