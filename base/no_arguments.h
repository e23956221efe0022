// SPDX-License-Identifier: MIT
// For a program that takes no arguments, so that a mistaken one never starts
// it: -h or --help prints its usage on standard output and ends it with 0; any
// other argument prints the usage on standard error and ends it with 2. Called
// first in main, before anything is opened; without arguments it does nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/exit_status.h"

inline void refuse_arguments(int argc, char** argv, const char* name, const char* usage)
{
    if (argc <= 1) return;
    const char* first = argv[1];
    if (argc == 2 && (std::strcmp(first, "-h") == 0 || std::strcmp(first, "--help") == 0)) {
        std::fputs(usage, stdout);
        std::exit(exit_ok);
    }
    std::fprintf(stderr, "%s: takes no arguments, not '%s'\n%s", name, first, usage);
    std::exit(exit_bad_usage);
}
