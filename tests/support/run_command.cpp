// SPDX-License-Identifier: MIT
#include "tests/support/run_command.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>

// Output is read to its end before pclose waits for the shell; waiting first could hang once the
// command fills the pipe.
CommandResult run_command(const std::string& command)
{
    CommandResult result;
    std::fflush(nullptr);  // what the test wrote comes before the command's output
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return result;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, n);
    const int status = ::pclose(pipe);
    // A shell that ends with "exit 3" gives 3; one ended by a signal leaves the default -1.
    if (status != -1 && WIFEXITED(status)) result.status = WEXITSTATUS(status);
    return result;
}

int run_setup_command(const std::string& command)
{
    std::fflush(nullptr);
    const int status = std::system(command.c_str());
    // Here -1 is system's own failure, not a wait status for the macros below.
    if (status == -1) return -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
}
