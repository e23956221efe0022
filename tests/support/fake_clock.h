// SPDX-License-Identifier: MIT
// A clock that tests set: it shows the time they give it, and moves on by a
// fixed step after every read when they ask for that.
#pragma once

#include <cstdint>

#include "platform/clock.h"

class FakeClock final : public Clock {
public:
    explicit FakeClock(std::uint64_t start_us = 0) : now_(start_us) {}

    std::uint64_t now_us() override
    {
        ++reads;
        const std::uint64_t now = now_;
        now_ += step_us;
        return now;
    }

    void set(std::uint64_t now_us) { now_ = now_us; }
    void advance(std::uint64_t us) { now_ += us; }

    std::uint64_t step_us = 0;  // added after every read
    int reads = 0;              // how often the time was read

private:
    std::uint64_t now_;
};
