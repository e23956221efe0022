// SPDX-License-Identifier: MIT
// How long the end-to-end harness waits. Every wait is for an event (output
// on the terminal, a datagram, a process exit, a change of a file) and
// carries a deadline only as a safeguard against a hang.
#pragma once

#include <algorithm>
#include <chrono>

namespace e2e {

using Timeout = std::chrono::milliseconds;
// Long enough for a loaded CI machine; a passing test never waits this long.
inline constexpr Timeout default_timeout{10000};

// The milliseconds left until the deadline, 0 once it has passed.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                            std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}

}  // namespace e2e
