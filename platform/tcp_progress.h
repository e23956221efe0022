// SPDX-License-Identifier: MIT
// What the peer of a TCP connection has taken of what was sent to it, as the
// kernel counts it: a server tells a client that reads (its acknowledgements
// move on) from one that only keeps the connection open.
#pragma once

#include <cstdint>

struct TcpSendProgress {
    std::uint64_t acknowledged = 0;  // bytes the peer acknowledged since the connection opened
    std::uint64_t queued = 0;        // bytes sent or to be sent that it has not acknowledged yet
};

// The progress of the connected TCP socket fd. False, with errno, when the
// kernel cannot tell (not a TCP socket, closed).
bool tcp_send_progress(int fd, TcpSendProgress& progress);
