// SPDX-License-Identifier: MIT
// Whole Ethernet frames taken off an interface of a test namespace (a packet
// socket), for tests of what a sender puts on the link byte by byte.
#pragma once

#include "tests/e2e/files.h"

#include <string>

namespace e2e {

class FrameCapture {
public:
    FrameCapture(const std::string& ns, const std::string& interface);
    ~FrameCapture();
    FrameCapture(const FrameCapture&) = delete;
    FrameCapture& operator=(const FrameCapture&) = delete;
    bool ok() const { return ok_; }

    // The next frame carrying UDP to port 1001 whose payload begins with
    // `prefix`; false when none comes within a safeguard of 10 s.
    bool next_position_frame(const Bytes& prefix, Bytes& frame);

private:
    int fd_ = -1;
    bool ok_ = false;
};

}  // namespace e2e
