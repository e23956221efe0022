// SPDX-License-Identifier: MIT
// Sleeping until a time of the monotonic clock, woken at once by input.
#pragma once

#include <cstdint>

// Most descriptors one wait watches besides the time; further ones are not watched.
inline constexpr int deadline_wait_most_fds = 4;

// Abstract so that tests can record the waits instead of sleeping.
class DeadlineWait {
public:
    virtual ~DeadlineWait() = default;
    // Returns once the monotonic clock (CLOCK_MONOTONIC, in nanoseconds) has
    // reached deadline_ns, or sooner: when one of the descriptors (entries of
    // -1 are skipped) is readable, a signal arrives, or limit_ms has passed
    // (-1: no such limit). A deadline already past returns at once.
    virtual void wait_until(std::uint64_t deadline_ns, const int* fds, int count, int limit_ms) = 0;
};

// The wait on a timer of the kernel set to the deadline itself (an absolute
// time, so that the time a pass takes never adds up), watched in one poll()
// beside the descriptors. The timer carries no slack: it fires at the
// deadline, not up to the task's timer slack (50 µs) later, as a poll's own
// timeout would. Without a timer (the kernel refused one) it waits in poll()
// with the time left, rounded up to a millisecond.
class TimerDeadlineWait final : public DeadlineWait {
public:
    TimerDeadlineWait();
    ~TimerDeadlineWait() override;
    TimerDeadlineWait(const TimerDeadlineWait&) = delete;
    TimerDeadlineWait& operator=(const TimerDeadlineWait&) = delete;

    void wait_until(std::uint64_t deadline_ns, const int* fds, int count, int limit_ms) override;

private:
    int timer_fd_ = -1;
};
