// SPDX-License-Identifier: MIT
// Short commands through the shell, for what a test does around the programs
// under test: ip, tmux's own commands, curl, dpkg, openssl, a built tool run
// once on a file. A program under test that runs for a while, reads keys or
// must be stopped is started with e2e::Program (tests/e2e/program.h).
#pragma once

#include <string>

struct CommandResult {
    int status = -1;     // exit status; -1 when it could not run or a signal ended it
    std::string output;  // standard output (and standard error when the command says 2>&1)
};

// Runs the command and takes its standard output whole.
CommandResult run_command(const std::string& command);

// Runs a setup command whose output the test does not need (it goes to the
// test's own output) and returns its exit status (-1 when it could not run).
int run_setup_command(const std::string& command);
