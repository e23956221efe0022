// SPDX-License-Identifier: MIT
// The monotonic clock, and the wall clock for time stamps a peer reads.
#pragma once

#include <cstdint>

// Microseconds since an arbitrary fixed point; never goes back, never wraps in practice.
// Read through the vDSO: no system call.
std::uint64_t monotonic_microseconds();

// The wall clock (CLOCK_REALTIME) in nanoseconds since the Unix epoch: the
// clock of the kernel's receive time stamps.
std::uint64_t wall_clock_nanoseconds();

// The timeout of a wait (poll's) from now_us until wake_us (0: nothing due,
// -1), in whole milliseconds rounded up, at most a minute.
inline int timeout_until(std::uint64_t wake_us, std::uint64_t now_us)
{
    if (wake_us == 0) return -1;
    if (wake_us <= now_us) return 0;
    const std::uint64_t ms = (wake_us - now_us + 999) / 1000;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// The time as program logic reads it. Abstract so that tests can set the time
// themselves (tests/support/fake_clock.h).
class Clock {
public:
    virtual ~Clock() = default;
    // Microseconds of a monotonic clock.
    virtual std::uint64_t now_us() = 0;
};

// The system's monotonic clock.
class MonotonicClock final : public Clock {
public:
    std::uint64_t now_us() override { return monotonic_microseconds(); }
};
