// SPDX-License-Identifier: MIT
// Closes a UDP endpoint a test opened. The programs never close theirs (their
// end closes it); a test that opens many must, or it runs out of descriptors
// and holds the port for the next case. Safe to repeat.
#pragma once

#include <unistd.h>

#include "platform/netstack.h"

inline void close_endpoint(UdpEndpoint& endpoint)
{
    if (endpoint.fd >= 0) ::close(endpoint.fd);
    endpoint.fd = -1;
    endpoint.flags = 0;
}
