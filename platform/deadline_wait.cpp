// SPDX-License-Identifier: MIT
// Sleeping until a time of the monotonic clock, woken at once by input.
#include "platform/deadline_wait.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/timerfd.h>
#include <unistd.h>

namespace {

std::uint64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

TimerDeadlineWait::TimerDeadlineWait()
{
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
}

TimerDeadlineWait::~TimerDeadlineWait()
{
    if (timer_fd_ >= 0) close(timer_fd_);
}

void TimerDeadlineWait::wait_until(std::uint64_t deadline_ns, const int* fds, int count, int limit_ms)
{
    const std::uint64_t now = monotonic_ns();
    if (deadline_ns <= now) return;
    pollfd watched[deadline_wait_most_fds + 1];
    int n = 0;
    for (int i = 0; i < count && n < deadline_wait_most_fds; ++i)
        if (fds[i] >= 0) watched[n++] = {fds[i], POLLIN, 0};
    int timeout_ms = limit_ms;
    bool armed = false;
    if (timer_fd_ >= 0) {
        itimerspec at{};
        at.it_value.tv_sec = static_cast<time_t>(deadline_ns / 1'000'000'000u);
        at.it_value.tv_nsec = static_cast<long>(deadline_ns % 1'000'000'000u);
        armed = timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &at, nullptr) == 0;
    }
    if (armed) {
        watched[n++] = {timer_fd_, POLLIN, 0};
    } else {
        const std::uint64_t left_ms = (deadline_ns - now + 999'999) / 1'000'000;
        if (timeout_ms < 0 || left_ms < static_cast<std::uint64_t>(timeout_ms))
            timeout_ms = static_cast<int>(left_ms);
    }
    // A signal or a failed poll ends the wait early; the caller's pass looks
    // at the time and the keys either way. An expiry left unread does no harm:
    // setting the timer again clears it.
    poll(watched, static_cast<nfds_t>(n), timeout_ms);
}
