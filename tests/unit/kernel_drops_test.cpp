// SPDX-License-Identifier: MIT
// The logger's lines about the kernel's drops: at most one a second, each with
// the drops since the one before, and the total at the end.
#include "logger/kernel_drops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string line_for(DropReport& report, std::uint64_t total, std::uint64_t now_us)
{
    char out[80];
    return std::string(out, drop_line(report, total, now_us, out, sizeof out));
}

TEST(KernelDrops, AtMostOneLineASecondWithTheDropsSinceTheLastLine)
{
    // clang-format off
    const struct {
        std::uint64_t total;  // the running total as the stack reports it
        std::uint64_t now_us;
        const char* line;
    } steps[] = {
        {0, 5'000'000, ""},                                          // nothing dropped yet
        {1, 5'000'001, "1 datagram dropped by the kernel\n"},        // the first line comes at once
        {1, 9'000'000, ""},                                          // no new drops, no line
        {40, 9'000'001, "39 datagrams dropped by the kernel\n"},     // long after the last line
        {90, 9'500'000, ""},                                         // within the second: kept
        {120, 9'999'999, ""},
        {130, 10'000'001, "90 datagrams dropped by the kernel\n"},   // all since the last line
        {130, 12'000'000, ""},
        {403235, 12'000'100, "403105 datagrams dropped by the kernel\n"},
    };
    // clang-format on
    DropReport report;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.now_us);
        EXPECT_EQ(line_for(report, s.total, s.now_us), s.line);
    }
}

TEST(KernelDrops, TheTotalAtTheEnd)
{
    char out[80];
    EXPECT_EQ(std::string(out, drop_total_line(0, out, sizeof out)),
              "0 datagrams dropped by the kernel in all\n");
    EXPECT_EQ(std::string(out, drop_total_line(1, out, sizeof out)),
              "1 datagram dropped by the kernel in all\n");
    EXPECT_EQ(std::string(out, drop_total_line(18446744073709551615ull, out, sizeof out)),
              "18446744073709551615 datagrams dropped by the kernel in all\n");
    // A short buffer holds what fits, never more.
    EXPECT_EQ(std::string(out, drop_total_line(403235, out, 8)), "403235 ");
}

}  // namespace
