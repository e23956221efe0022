// SPDX-License-Identifier: MIT
// The receiver tools' command lines: what is taken, what ends the program
// with which status and message, and the IPv4 address check of --from.

#include "tools/command_line.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs command lines through ToolCommandLine and checks what comes back or how the program ends.
// The helpers parse() and parse_checked() build a new tool on every call and hand it an argv made
// from the test's own strings. Lines that are taken come back as a Parsed and are compared field
// by field. Lines that end the program run under EXPECT_EXIT, in a child process whose exit status
// and standard error are matched. The usage text is repeated in those patterns with its brackets
// escaped, so a change here must be made there too.
constexpr const char* usage = "usage: tool [--from ADDRESS] [--flag] [FILE]\n";

struct Parsed {
    bool from_given = false;
    std::uint32_t from = 0;
    bool flag = false;
    std::string file = "default";
    std::vector<std::string> rest;
};

// A tool with the pieces the receivers use: --from, a flag, one positional.
Parsed parse(std::vector<std::string> args)
{
    // The flag and FILE options are bound to fields of p by reference, so p must exist before they
    // are added and stay in place until parsing is over.
    Parsed p;
    ToolCommandLine command_line("tool", usage, "Does what a tool does.\n", "Exit status: 0 or 2.");
    CLI::App& app = command_line.app();
    add_from_option(app, p.from, p.from_given);
    app.add_flag("--flag", p.flag, "a flag");
    app.add_option("FILE", p.file, "a file");
    // Holds pointers into name and args, so neither may be changed until parse() has returned.
    std::vector<char*> argv;
    // A std::string rather than a literal, because argv needs pointers to writable characters.
    static std::string name = "tool";
    argv.push_back(name.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    // What no option or positional took comes back in the order given: "--bogus log more" sets
    // file to "log" and leaves "--bogus" and "more".
    p.rest = command_line.parse(static_cast<int>(argv.size()), argv.data());
    return p;
}

TEST(ToolCommandLine, TakesOptionsValuesAndPositionals)
{
    struct Case {
        std::vector<std::string> args;
        bool from_given;
        std::uint32_t from;
        bool flag;
        std::string file;
        std::vector<std::string> rest;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{}, false, 0, false, "default", {}},
        {{"--from", "198.18.0.1"}, true, 0xC6120001, false, "default", {}},
        {{"--from=10.0.0.255", "--flag"}, true, 0x0A0000FF, true, "default", {}},
        {{"--from", "1.2.3.4", "--from", "5.6.7.8"}, true, 0x05060708, false, "default", {}},  // the last holds
        {{"-"}, false, 0, false, "-", {}},
        {{"log", "--flag"}, false, 0, true, "log", {}},
        {{"--", "-x"}, false, 0, false, "-x", {}},
        {{"--bogus", "log", "more"}, false, 0, false, "log", {"--bogus", "more"}},
        {{"-q"}, false, 0, false, "default", {"-q"}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // All cases share the checks below, so the trace is what tells which arguments failed.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Parsed p = parse(c.args);
        EXPECT_EQ(p.from_given, c.from_given);
        EXPECT_EQ(p.from, c.from);
        EXPECT_EQ(p.flag, c.flag);
        EXPECT_EQ(p.file, c.file);
        EXPECT_EQ(p.rest, c.rest);
    }
}

TEST(ToolCommandLine, BadUsageEndsWithItsMessageTheUsageLineAndStatus2)
{
    struct Case {
        std::vector<std::string> args;
        // The pattern is searched for, not matched whole: ^ demands that nothing is printed before
        // the message, and only a pattern ending in $ also rules out text after it.
        const char* message;  // what standard error says, as a regular expression
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--from", "198.18.1"}, "^tool: not an IPv4 address: '198\\.18\\.1'\nusage: tool \\[--from"},
        {{"--from", "host.example"}, "^tool: not an IPv4 address: 'host\\.example'\n"},
        {{"--from=::1"}, "^tool: not an IPv4 address: '::1'\n"},
        {{"--from"}, "^tool: missing address after '--from'\nusage: tool \\[--from ADDRESS\\] \\[--flag\\] \\[FILE\\]\n$"},
        {{"--from="}, "^tool: missing address after '--from'\n"},
        {{"--flag=maybe"}, "^tool: .*--flag.*maybe.*\nusage: tool"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        // The child process takes the exit, so the loop goes on; a parse() that returned instead
        // would fail the case.
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(exit_bad_usage), c.message);
    }
}

// The final $ in the pattern makes the footer the last thing printed. The redirection happens in
// the child, so the test program's own standard output is untouched.
TEST(ToolCommandLine, HelpPrintsTheUsageLineTheOptionsAndTheFooterAndEndsWith0)
{
    for (const char* help : {"--help", "-h"}) {
        SCOPED_TRACE(help);
        // Its standard output into standard error, which the test reads.
        EXPECT_EXIT((dup2(2, 1), parse({help})), ::testing::ExitedWithCode(0),
                    "^usage: tool \\[--from ADDRESS\\] \\[--flag\\] \\[FILE\\]\n\nDoes what a tool does\\.\n"
                    "(.|\n)*--from ADDRESS +show only the sender with this IPv4 address\n"
                    "(.|\n)*--flag +a flag\n(.|\n)*\nExit status: 0 or 2\\.\n$");
    }
}

// A tool whose options carry what CLI11 would write into the help in its own
// notation: a range check, a required option, one that needs another.
void parse_checked(std::vector<std::string> args)
{
    ToolCommandLine command_line("tool", "usage: tool --host NAME [--rate HZ] [--user NAME --key FILE]\n",
                                 "", "Exit status: 0 or 2.");
    CLI::App& app = command_line.app();
    // Options are bound to these statics, which would carry values from call to call; the tests
    // call this function only inside EXPECT_EXIT, so each call starts from 30 and empty strings.
    static unsigned rate = 30;
    static std::string host, user, key;
    app.add_option("--host", host, "the host")->type_name("NAME")->required();
    // Both ends are allowed: 1 and 60 pass, 0 and 61 are refused.
    app.add_option("--rate", rate, "most a second")->type_name("HZ")->check(CLI::Range(1u, 60u));
    auto* user_option = app.add_option("--user", user, "the user")->type_name("NAME");
    app.add_option("--key", key, "the key")->type_name("FILE")->needs(user_option);
    std::vector<char*> argv;
    static std::string name = "tool";
    argv.push_back(name.data());
    for (std::string& a : args)
        argv.push_back(a.data());
    command_line.parse(static_cast<int>(argv.size()), argv.data());
}

// One unbroken pattern covers the four lines, so they must stand together in the order they were
// added; only the width of the gaps is free.
TEST(ToolCommandLine, HelpShowsEachValueByTheNameTheToolGaveIt)
{
    // Each option line is the option, its value's name, the gap, the description:
    // no "HZ:INT in [1 - 60]", "REQUIRED" or "Needs: --user" between.
    EXPECT_EXIT((dup2(2, 1), parse_checked({"--help"})), ::testing::ExitedWithCode(0),
                "\n  --host NAME +the host\n  --rate HZ +most a second\n  --user NAME +the user\n"
                "  --key FILE +the key\n");
}

TEST(ToolCommandLine, AValueOutOfRangeNamesItsOption)
{
    // One value just below the range and one just above, in both spellings. --host is given so
    // that its absence cannot be what ends the program.
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--host", "h", "--rate", "0"}, "^tool: --rate: value 0 not in range 1 to 60\nusage: tool --host"},
        {{"--host", "h", "--rate=61"}, "^tool: --rate: value 61 not in range 1 to 60\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        EXPECT_EXIT(parse_checked(c.args), ::testing::ExitedWithCode(exit_bad_usage), c.message);
    }
}

TEST(ToolCommandLine, ReportsWhatTheToolDoesNotTakeInItsOwnWords)
{
    // Nothing is parsed here: bad_argument() is called directly, as a tool would for something
    // left over from parse().
    EXPECT_EXIT(
        {
            ToolCommandLine command_line("tool", usage, "", "");
            command_line.bad_argument("unknown option", "--bogus");
        },
        ::testing::ExitedWithCode(exit_bad_usage), "^tool: unknown option '--bogus'\nusage: tool \\[--from");
}

TEST(Ipv4Address, DottedQuadsOnly)
{
    struct Case {
        const char* text;
        bool ok;
        // Stays 0 for refused texts, which checks that a failed parse leaves no partial address
        // behind.
        std::uint32_t address;
    } cases[] = {
        {"198.18.0.1", true, 0xC6120001},
        {"0.0.0.0", true, 0},
        {"255.255.255.255", true, 0xFFFFFFFF},
        {"198.18.1", false, 0},
        {"198.18.0.256", false, 0},
        {"198.18.0.1 ", false, 0},
        {"", false, 0},
        {"::1", false, 0},
        {"localhost", false, 0},
        {"198.018.000.001", false, 0},  // no octal, no leading zeros
        {"198.18.0.1.1234567890", false, 0},
    };
    for (const Case& c : cases) {
        // Set afresh for each case, so an address from the case before cannot show up in a refused
        // one.
        std::uint32_t address = 0;
        EXPECT_EQ(parse_ipv4_address(c.text, address), c.ok) << c.text;
        EXPECT_EQ(address, c.address) << c.text;
    }
}

}  // namespace
