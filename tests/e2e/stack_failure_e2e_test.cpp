// SPDX-License-Identifier: MIT
// A network stack that cannot start ends every program that opens port 1001
// alike: the stack's status, its fixed message and the reason on standard
// output and, as standard error is another file here (a service's journal
// beside an output sent to /dev/null), there too.
#include "tests/e2e/harness.h"

#include <fstream>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace e2e;

struct StackCase {
    const char* name;
    const char* path;
    std::vector<std::string> args;
    const char* config;  // the stack's file
    int status;
    const char* said;    // on both streams
};

void PrintTo(const StackCase& c, std::ostream* out) { *out << c.name; }

class StackFailure : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackFailure, SaysWhyOnBothStreams)
{
    const StackCase& c = GetParam();
    TestNet net = TestNet::lone();
    TempDir dir;
    ProgramOptions options;
    options.path = c.path;
    options.args = c.args;
    options.working_dir = dir.path();
    options.netns = net.machine_ns;
    options.io = ProgramIo::apart;
    options.env = {{"NETSTACK_CFG", dir.file("netstack.cfg")}};
    std::ofstream(dir.file("netstack.cfg"), std::ios::binary) << c.config;
    Program program(options);
    ASSERT_TRUE(program.started());
    EXPECT_EQ(program.wait_exit(), ExitStatus::exited(c.status));
    EXPECT_NE(program.output().find(c.said), std::string::npos) << "stdout: " << program.output();
    EXPECT_NE(program.error_output().find(c.said), std::string::npos) << "stderr: " << program.error_output();
}

const char* const no_interface = "# nothing here\n";
const char* const unknown_interface = "interface = eth9\n";

INSTANTIATE_TEST_SUITE_P(
    Receivers, StackFailure,
    ::testing::Values(
        StackCase{"poslog_no_interface", POSLOG_PATH, {}, no_interface, 3, "NO PACKET DRIVER FOUND.\n"},
        StackCase{"posview_no_interface", POSVIEW_PATH, {}, no_interface, 3, "NO PACKET DRIVER FOUND.\n"},
        StackCase{"posweb_no_interface", POSWEB_PATH, {}, no_interface, 3, "NO PACKET DRIVER FOUND.\n"},
        StackCase{"posmqtt_no_interface", POSMQTT_PATH, {"--broker", "127.0.0.1"}, no_interface, 3,
                  "NO PACKET DRIVER FOUND.\n"},
        StackCase{"posweb_unknown_interface", POSWEB_PATH, {}, unknown_interface, 3,
                  "interface eth9 does not exist"},
        StackCase{"posmqtt_unknown_interface", POSMQTT_PATH, {"--broker", "127.0.0.1"}, unknown_interface, 3,
                  "interface eth9 does not exist"}),
    [](const ::testing::TestParamInfo<StackCase>& info) { return std::string(info.param.name); });

}  // namespace
