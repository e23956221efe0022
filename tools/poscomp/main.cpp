// SPDX-License-Identifier: MIT
// poscomp: turns a calibration run of one axis (pairs of what the readout
// showed and what the standard was) into the lines of comp.cfg.

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "base/failure.h"
#include "platform/text_file.h"
#include "tools/command_line.h"
#include "tools/poscomp/calibration.h"

namespace {

// Works in one pass: the options settle the axis, limit and source, read_all takes the whole input
// into memory, and main turns it into pairs, a fit and the finished lines. Those lines are held
// back until comp.cfg's reader has taken them, so standard output gets its first byte only after
// the last check. Errors go to fail with exit_failed, and the steps after it count on fail not
// returning.
constexpr int exit_failed = 1;

constexpr const char* usage_line = "usage: poscomp [--axis AXIS] [--residual LENGTH] [FILE]\n";

constexpr const char* description =
    "Reads a CSV of shown,true pairs for one axis (the uncompensated readout\n"
    "from the axis's reference, against a gauge block or a laser) and prints\n"
    "the lines to paste into comp.cfg: the linear fit in ppm and, when the fit\n"
    "leaves more than the residual, the table; with the residual before and\n"
    "after, in the axis's own unit.\n";

constexpr const char* footer =
    "Exit status: 0 the lines printed; 1 the file cannot be read or holds a line\n"
    "that is no pair, a shown value twice or fewer than two pairs, or the fit is\n"
    "out of what comp.cfg takes (nothing printed); 2 bad usage.";

// The initial values hold for whatever the command line leaves out. The help strings in
// parse_options spell out the same defaults by hand, so a change here has to be made there too.
struct Options {
    std::string axis = "x";
    double residual = 0.0005;
    std::string path = "-";
};

Options parse_options(int argc, char** argv)
{
    Options options;
    ToolCommandLine command_line("poscomp", usage_line, description, footer);
    CLI::App& app = command_line.app();
    app.add_option("FILE", options.path, "the pairs (default: - reads standard input)")->type_name("");
    app.add_option("--axis", options.axis, "the axis of the run: x, y, z or w (default x)")
        ->type_name("AXIS")
        ->check(CLI::IsMember({"x", "y", "z", "w"}, CLI::ignore_case));
    app.add_option("--residual", options.residual,
                   "the largest residual the linear fit may leave before a table\n"
                   "is printed (default 0.0005)")
        ->type_name("LENGTH")
        ->check(CLI::NonNegativeNumber);
    // Only arguments that no option took up are looked at here. A lone "-" is one character long
    // and so is not called an unknown option.
    for (const std::string& argument : command_line.parse(argc, argv)) {
        if (argument.size() > 1 && argument[0] == '-') command_line.bad_argument("unknown option", argument);
        command_line.bad_argument("one run at a time; extra argument", argument);
    }
    // The check accepts either case but leaves the text as typed, so a capital is lowered here:
    // 'X' is 88, plus 32 gives 120, 'x'.
    if (options.axis[0] >= 'A' && options.axis[0] <= 'Z')
        options.axis[0] = static_cast<char>(options.axis[0] + 32);
    return options;
}

std::string read_all(const std::string& path)
{
    if (path != "-") {
        TextFile file;
        if (!file.open(path.c_str()))
            fail(exit_failed, "poscomp: " + cannot("open " + path, file.error_number()), stderr);
        // Tested before any line is read, so that an overlong file is refused instead of being
        // fitted from part of its pairs.
        if (file.cut()) fail(exit_failed, "poscomp: " + path + ": longer than 1 MiB", stderr);
        std::string text, line;
        while (file.read_line(line))
            text += line + "\n";
        return text;
    }
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) {
        text.append(buffer, n);
        // Tested after each block, so text passes the limit by at most one buffer.
        if (text.size() > text_file_limit)
            fail(exit_failed, "poscomp: standard input: longer than 1 MiB", stderr);
    }
    // fread returns 0 at the end and on an error alike; without this test a failed read would pass
    // for a short input.
    if (std::ferror(stdin)) fail(exit_failed, "poscomp: " + cannot("read standard input", errno), stderr);
    return text;
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);
    const std::string text = read_all(options.path);
    std::vector<CalibrationPair> pairs;
    std::string why;
    if (!parse_pairs(text, pairs, why))
        fail(exit_failed,
             "poscomp: " + (options.path == "-" ? std::string("standard input") : options.path) + ": " + why,
             stderr);
    const std::string lines = paste_lines(options.axis[0], calibrate(pairs), options.residual);
    // Nothing possend would refuse is printed (a run of extreme or equal values).
    if (const std::string refused = refused_by_comp_cfg(lines); !refused.empty())
        fail(exit_failed, "poscomp: the fit is out of comp.cfg's limits: " + refused, stderr);
    // stdout may be buffered, so a full disk can show only at the flush; without it the program
    // could exit 0 with lines lost.
    if (std::fwrite(lines.data(), 1, lines.size(), stdout) != lines.size() || std::fflush(stdout) != 0)
        fail(exit_failed, "poscomp: " + cannot("write the output", errno), stderr);
    return 0;
}
