// SPDX-License-Identifier: MIT
#include "platform/host_name.h"

#include <limits.h>
#include <unistd.h>

// Asks the system for its name; a failed call counts as no name.
std::string host_name()
{
    // The spare zero byte keeps a cut-off name terminated.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}
