// SPDX-License-Identifier: MIT
// posdump: prints the records of a position log, one line each.

#include "common/failure.h"
#include "tools/options.h"
#include "tools/posdump/log_records.h"

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr const char* usage_line = "usage: posdump [--csv] [--dos-text] [FILE]\n";

constexpr const char* description =
    "Prints the records of a position log, one line per record: its number,\n"
    "counted from 1, and X, Y, Z, W with four decimals and their sign, in\n"
    "aligned columns. NaN and infinite values print as nan, inf and -inf.\n";

constexpr const char* footer =
    "Exit status: 0 all records printed; 1 the log cannot be opened or read, or\n"
    "it ends in part of a record (the whole records are printed first, then a\n"
    "message on standard error); 2 bad usage. More in posdump(1) and fout(5).";

struct Options {
    bool csv = false;
    bool dos_text = false;
    std::string path = "fout";
};

Options parse_options(int argc, char** argv)
{
    Options options;
    ToolCommandLine command_line("posdump", usage_line, description, footer);
    CLI::App& app = command_line.app();
    app.add_option("FILE", options.path, "the log (default: fout; - reads standard input)")->type_name("");
    app.add_flag("--csv", options.csv, "comma-separated values under the header record,x,y,z,w");
    app.add_flag("--dos-text", options.dos_text,
                 "the log was written by a DOS build of the logger, which stored\n"
                 "every 0x0A byte of a record as 0x0D 0x0A: undo that first");
    for (const std::string& argument : command_line.parse(argc, argv)) {
        if (argument.size() > 1 && argument[0] == '-') command_line.bad_argument("unknown option", argument);
        command_line.bad_argument("one log at a time; extra argument", argument);
    }
    return options;
}

// Writes the lines of the records; false when standard output fails.
bool print_records(const std::vector<PositionPacket>& records, std::uint64_t first_number, bool csv)
{
    char line[record_line_size + 1];
    std::uint64_t number = first_number;
    for (const PositionPacket& record : records) {
        const std::size_t n = csv ? format_record_csv(number, record, line, sizeof line - 1)
                                  : format_record_line(number, record, line, sizeof line - 1);
        line[n] = '\n';
        if (std::fwrite(line, 1, n + 1, stdout) != n + 1) return false;
        ++number;
    }
    return true;
}

[[noreturn]] void fail_output()
{
    const int error = errno;
    fail(exit_failure, "posdump: " + cannot("write the output", error), stderr);
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    const bool from_stdin = options.path == "-";
    const std::string shown_name = from_stdin ? "standard input" : options.path;

    std::FILE* in = from_stdin ? stdin : std::fopen(options.path.c_str(), "rb");
    if (in == nullptr) {
        const int error = errno;
        fail(exit_failure, "posdump: " + cannot("open " + shown_name, error), stderr);
    }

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
        const std::uint64_t first = decoder.records() + 1;
        records.clear();
        decoder.feed(block, got, records);
        if (!print_records(records, first, options.csv)) fail_output();
        if (got < sizeof block) break;
    }
    if (std::ferror(in)) {
        const int error = errno;
        fail(exit_failure, "posdump: " + cannot("read " + shown_name, error), stderr);  // after the records
    }
    const std::uint64_t first = decoder.records() + 1;
    records.clear();
    const std::size_t left_over = decoder.finish(records);
    if (!print_records(records, first, options.csv) || std::fflush(stdout) != 0) fail_output();
    if (left_over > 0)
        fail(exit_failure,
             "posdump: " + shown_name + ": " + std::to_string(left_over) +
                 (left_over == 1 ? " byte" : " bytes") + " left over after the last whole record",
             stderr);
    return exit_ok;
}
