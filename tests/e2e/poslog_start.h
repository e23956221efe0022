// SPDX-License-Identifier: MIT
// poslog as the tests start it: in the logging namespace, in a folder of the
// test (where it writes fout) with its own stack config, and waited for until
// it listens ("Opening UDP Socket", then asleep in its wait for a datagram or
// a key).
#pragma once

#include "tests/e2e/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

struct PoslogSetup {
    std::string path{};          // the program: the built one (POSLOG_PATH) or an installed one
    std::string netns{};         // its namespace, the logging one
    std::string dir{};           // its working folder: fout lands here, netstack.cfg is written here
    std::string interface{};     // the interface its netstack.cfg names
    std::string config_extra{};  // more lines of netstack.cfg
    std::string netstack_cfg{};  // a stack config of the test's own, used instead of writing one
    ProgramIo io = ProgramIo::terminal;
    // Runs before poslog, poslog's path its last argument (setpriv with its options, say).
    std::vector<std::string> wrapper{};
    std::vector<std::pair<std::string, std::string>> env{};  // more settings
};

// The options that start poslog so (netstack.cfg written unless given).
ProgramOptions poslog_options(const PoslogSetup& setup);

// Waits until poslog listens: "Opening UDP Socket", then its wait for input.
::testing::AssertionResult poslog_listening(Program& poslog);

// poslog started and waited for until it listens; a failure on the way is
// added to the test.
std::unique_ptr<Program> start_poslog(const PoslogSetup& setup);

}  // namespace e2e
