// SPDX-License-Identifier: MIT
// The monotonic clock, and the wall clock for time stamps a peer reads.
#pragma once

#include <cstdint>

// Microseconds since an arbitrary fixed point; never goes back, never wraps in practice.
// Read through the vDSO: no system call.
std::uint64_t monotonic_microseconds();

// Microseconds since 1970-01-01 00:00 UTC (the wall clock: it may step).
std::int64_t realtime_microseconds();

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
