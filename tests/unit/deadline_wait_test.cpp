// SPDX-License-Identifier: MIT
// The wait for a time of the monotonic clock: never ends before its deadline
// unless input wakes it, and input wakes it at once.
#include "platform/deadline_wait.h"

#include <gtest/gtest.h>

#include <ctime>

#include <unistd.h>

namespace {

std::uint64_t now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

TEST(TimerDeadlineWait, EndsNoEarlierThanItsDeadline)
{
    TimerDeadlineWait wait;
    for (const std::uint64_t ahead_ns : {0ull, 200'000ull, 1'000'000ull, 3'000'000ull}) {
        const std::uint64_t deadline = now_ns() + ahead_ns;
        wait.wait_until(deadline, nullptr, 0, -1);
        EXPECT_GE(now_ns(), deadline) << ahead_ns << " ns ahead";
    }
    wait.wait_until(now_ns() - 1'000'000, nullptr, 0, -1);  // one past: at once
}

TEST(TimerDeadlineWait, InputWakesItLongBeforeTheDeadline)
{
    TimerDeadlineWait wait;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "x", 1), 1);
    const int watched[] = {-1, fds[0]};
    const std::uint64_t deadline = now_ns() + 3600ull * 1'000'000'000u;  // an hour: the test would hang
    wait.wait_until(deadline, watched, 2, -1);
    EXPECT_LT(now_ns(), deadline);
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
