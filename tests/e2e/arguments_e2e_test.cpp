// SPDX-License-Identifier: MIT
// possend and poslog take no arguments: -h or --help print the usage, naming
// the manual page, anything else is refused with the usage on standard error,
// before anything is opened: no card, no kel.cfg, no stack, no fout (the
// encoder file possend is pointed at is never made, no fout appears).
#include "tests/e2e/harness.h"

#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace e2e;

struct ArgumentsCase {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* shown;   // what standard output shows ("" nothing)
    const char* errors;  // what standard error shows ("" nothing)
};

void PrintTo(const ArgumentsCase& c, std::ostream* out) { *out << c.name; }

struct ProgramUnderTest {
    const char* path;
    const char* page;      // named in the usage
    const char* untouched; // in the program's folder: never made
};

// Runs the program with the case's arguments, standard output and standard
// error apart, and checks both, the status and that nothing was made.
void expect_refused_or_helped(const ProgramUnderTest& p, const ArgumentsCase& c)
{
    TestNet net = TestNet::lone();
    TempDir dir;
    ProgramOptions options;
    options.path = p.path;
    options.args = c.args;
    options.working_dir = dir.path();
    options.netns = net.machine_ns;
    options.io = ProgramIo::apart;
    options.env = {{"COUNTER_CARD", "sim:" + dir.file("encoders")},
                   {"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
    Program program(options);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(), ExitStatus::exited(c.status));
    const struct {
        const char* stream;
        std::string got;
        const char* want;
    } streams[] = {{"stdout", program.output(), c.shown}, {"stderr", program.error_output(), c.errors}};
    for (const auto& s : streams) {
        SCOPED_TRACE(s.stream);
        if (std::string(s.want).empty()) {
            EXPECT_EQ(s.got, "");
        } else {
            EXPECT_NE(s.got.find(s.want), std::string::npos) << s.got;
            EXPECT_NE(s.got.find(p.page), std::string::npos) << s.got;
        }
    }
    EXPECT_NE(access(dir.file(p.untouched).c_str(), F_OK), 0) << p.untouched << " was made";
}

class PossendArguments : public ::testing::TestWithParam<ArgumentsCase> {};
class PoslogArguments : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(PossendArguments, HelpOrRefusedBeforeAnythingIsOpened)
{
    expect_refused_or_helped({POSSEND_PATH, "possend(1)", "encoders"}, GetParam());
}

TEST_P(PoslogArguments, HelpOrRefusedBeforeAnythingIsOpened)
{
    expect_refused_or_helped({POSLOG_PATH, "poslog(1)", "fout"}, GetParam());
}

auto case_name = [](const ::testing::TestParamInfo<ArgumentsCase>& info) { return std::string(info.param.name); };

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Possend, PossendArguments,
    ::testing::Values(
        ArgumentsCase{"long_help", {"--help"}, 0, "Usage: possend\n", ""},
        ArgumentsCase{"short_help", {"-h"}, 0, "Usage: possend\n", ""},
        ArgumentsCase{"an_option", {"--verbose"}, 2, "", "possend: takes no arguments, not '--verbose'\nUsage: possend\n"},
        ArgumentsCase{"a_word", {"kel.cfg"}, 2, "", "possend: takes no arguments, not 'kel.cfg'\n"},
        ArgumentsCase{"help_and_more", {"--help", "x"}, 2, "", "not '--help'\nUsage: possend\n"}),
    case_name);
INSTANTIATE_TEST_SUITE_P(
    Poslog, PoslogArguments,
    ::testing::Values(
        ArgumentsCase{"long_help", {"--help"}, 0, "Usage: poslog\n", ""},
        ArgumentsCase{"short_help", {"-h"}, 0, "Usage: poslog\n", ""},
        ArgumentsCase{"an_option", {"--verbose"}, 2, "", "poslog: takes no arguments, not '--verbose'\nUsage: poslog\n"},
        ArgumentsCase{"a_word", {"fout"}, 2, "", "poslog: takes no arguments, not 'fout'\n"},
        ArgumentsCase{"help_and_more", {"--help", "x"}, 2, "", "not '--help'\nUsage: poslog\n"}),
    case_name);
// clang-format on

}  // namespace
