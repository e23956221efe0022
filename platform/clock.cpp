// SPDX-License-Identifier: MIT
// The monotonic clock.
#include "platform/clock.h"

#include <time.h>

std::uint64_t monotonic_microseconds()
{
    timespec now{};
    // CLOCK_MONOTONIC cannot fail on Linux; glibc answers it from the vDSO.
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

std::uint64_t wall_clock_nanoseconds()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}
