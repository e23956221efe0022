// SPDX-License-Identifier: MIT
#include "tests/support/one_cpu.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// The constructor saves the thread's affinity mask before narrowing it to the CPU the thread is
// on, and the destructor puts that mask back if it could be read.
OnOneCpu::OnOneCpu()
{
    saved_ = ::sched_getaffinity(0, sizeof before_, &before_) == 0;
    if (!saved_) ADD_FAILURE() << "cannot read the thread's CPUs: " << std::strerror(errno);
    const int cpu = ::sched_getcpu();
    if (cpu < 0) {
        ADD_FAILURE() << "cannot tell the thread's CPU: " << std::strerror(errno);
        return;
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0)
        ADD_FAILURE() << "cannot keep the thread on CPU " << cpu << ": " << std::strerror(errno);
}

OnOneCpu::~OnOneCpu()
{
    // Pid 0 means the calling thread, so the object must end on the thread that created it.
    if (saved_ && ::sched_setaffinity(0, sizeof before_, &before_) != 0)
        ADD_FAILURE() << "cannot give the thread its CPUs back: " << std::strerror(errno);
}
