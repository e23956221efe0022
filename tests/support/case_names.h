// SPDX-License-Identifier: MIT
// Names for the cases of a table of tests: each case after its own `name`,
// every character other than a letter or a digit turned into '_', so that
// the names are GoogleTest's and ctest's alike.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>

inline std::string test_name_of(const char* name)
{
    std::string out;
    for (const char* p = name; *p != '\0'; ++p)
        out += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return out;
}

// INSTANTIATE_TEST_SUITE_P(..., NamedAfterCase()) for cases with a `name`.
struct NamedAfterCase {
    template <typename Case>
    std::string operator()(const ::testing::TestParamInfo<Case>& info) const
    {
        return test_name_of(info.param.name);
    }
};
