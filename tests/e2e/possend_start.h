// SPDX-License-Identifier: MIT
// possend as the tests start it: in the machine namespace, in a folder of the
// test with its own stack config, on a simulated card, and taken through its
// two start-up waits (the key after the card's report, "Hit any key to
// continue...", and the key after "Opening UDP Socket") into its readout loop.
#pragma once

#include "tests/e2e/program.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// The last line of possend's card report, where it waits for the first key.
inline constexpr const char* possend_report_end = "Hit any key to continue...";

// A four-axis setup file: 1000 counts to the unit on every axis, no offsets.
inline constexpr const char* plain_setup = "PLAIN\n1000\n1000\n1000\n1000\n0\n0\n0\n0\n";

struct PossendSetup {
    std::string path{};   // the program: the built one (POSSEND_PATH) or an installed one
    std::string netns{};  // its namespace, the machine's
    std::string dir{};    // its working folder; netstack.cfg (and kel.cfg) are written here
    std::string interface {
    };                           // the interface its netstack.cfg names
    std::string card{};          // COUNTER_CARD: "sim:PATH", "sim2:PATH", "demo", "none"
    std::string setup{};         // kel.cfg's text; empty: no kel.cfg written
    std::string config_extra{};  // more lines of netstack.cfg
    std::string netstack_cfg{};  // a stack config of the test's own, used instead of writing one
    ProgramIo io = ProgramIo::terminal;
    std::vector<std::pair<std::string, std::string>> env{};  // more settings
};

// The options that start possend so (kel.cfg and netstack.cfg written).
ProgramOptions possend_options(const PossendSetup& setup);

// Waits for the report's last line and answers it with a key, then waits for
// "Opening UDP Socket": possend at its second wait, its endpoint open,
// nothing sent yet.
::testing::AssertionResult possend_to_second_wait(Program& possend);
// Answers the second wait too: possend runs its readout loop.
::testing::AssertionResult possend_into_loop(Program& possend);

// possend started and taken into its readout loop; a failure on the way is
// added to the test.
std::unique_ptr<Program> start_possend(const PossendSetup& setup);

}  // namespace e2e
