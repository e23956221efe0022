// The monotonic clock.
#pragma once

#include <cstdint>

// Microseconds since an arbitrary fixed point; never goes back, never wraps in practice.
// Read through the vDSO: no system call.
std::uint64_t monotonic_microseconds();
