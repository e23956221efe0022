// SPDX-License-Identifier: MIT
// Keeps the calling thread on the CPU it runs on until the end of the scope.
// The kernel queues what a thread sends on veth per CPU, so datagrams sent
// from one CPU reach the receiver in the order they were sent.
#pragma once

#include <sched.h>

class OnOneCpu {
public:
    // A failure to pin the thread is a test failure: the order would not hold.
    OnOneCpu();
    ~OnOneCpu();
    OnOneCpu(const OnOneCpu&) = delete;
    OnOneCpu& operator=(const OnOneCpu&) = delete;

private:
    cpu_set_t before_{};
    bool saved_ = false;
};
