// SPDX-License-Identifier: MIT
// What the fuzz targets share: a check that ends the run with the condition it
// found broken, so that libFuzzer keeps the input as a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#define FUZZ_CHECK(condition)                                                            \
    do {                                                                                 \
        if (!(condition)) {                                                              \
            std::fprintf(stderr, "%s:%d: broken: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                                \
        }                                                                                \
    } while (0)

// One line a user can read on any console: printable ASCII only, no line break,
// not empty, not longer than `most`.
inline bool printable_line(const std::string& text, std::size_t most)
{
    if (text.empty() || text.size() > most) return false;
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b > 0x7e) return false;
    }
    return true;
}
