// SPDX-License-Identifier: MIT
// The command lines of the receiver tools, read with CLI11 the same way in
// each: --help prints the usage line, a description, the options and a footer
// and ends with status 0; a missing or bad value ends with "TOOL: what is
// wrong", the usage line and status 2; the arguments no option took are handed
// back for the tool to report in its own words.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.h"  // exit_ok, exit_bad_usage

class ToolCommandLine {
public:
    // name: the start of every message ("posview"); usage_line: the first line
    // of --help and the last of every usage error, with its newline;
    // description and footer: paragraphs before and after the list of options.
    ToolCommandLine(const char* name, const char* usage_line, const char* description, const char* footer);

    // Where the tool adds its options.
    CLI::App& app() { return app_; }

    // Reads the command line into the options. Ends the program on --help
    // (status 0) and on a missing or bad value (exit_bad_usage). Returns the
    // arguments that no option and no positional took (unknown options, one
    // positional too many), in order, "--" left out.
    std::vector<std::string> parse(int argc, char** argv);

    // Ends the program with "NAME: message", the usage line and exit_bad_usage.
    [[noreturn]] void bad_usage(std::string_view message) const;

    // bad_usage("what 'argument'").
    [[noreturn]] void bad_argument(std::string_view what, std::string_view argument) const;

private:
    CLI::App app_;
    const char* name_;
    const char* usage_line_;
};

// A dotted quad ("198.18.0.1") into an address in host byte order; false for
// anything else (fewer parts, names, IPv6).
bool parse_ipv4_address(std::string_view text, std::uint32_t& address);

// A CLI11 check for parse_ipv4_address; its message is
// "not an IPv4 address: 'TEXT'".
CLI::Validator ipv4_address_check();

// --from ADDRESS: only this sender is shown (selected); the others are
// counted. `given` tells whether it was on the command line.
CLI::Option* add_from_option(CLI::App& app, std::uint32_t& address, bool& given);
