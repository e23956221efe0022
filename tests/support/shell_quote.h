// SPDX-License-Identifier: MIT
// A word for a shell command line: the text in single quotes, each single
// quote in it written as '\''.
#pragma once

#include <string>

inline std::string shell_quoted(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}
