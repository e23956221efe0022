// SPDX-License-Identifier: MIT
// The monotonic clock.
#pragma once

#include <cstdint>

// Microseconds since an arbitrary fixed point; never goes back, never wraps in practice.
// Read through the vDSO: no system call.
std::uint64_t monotonic_microseconds();

// The wall clock (CLOCK_REALTIME) in nanoseconds since the Unix epoch: the
// clock of the kernel's receive time stamps.
std::uint64_t wall_clock_nanoseconds();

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
