// SPDX-License-Identifier: MIT
#include "common/position_endpoint.h"

#include <cstdio>
#include <string>

#include "base/failure.h"
#include "common/position_packet.h"

// Both functions open an endpoint on position_port and return only on success, since a failing
// step ends the program through fail. The first starts the network stack itself; the second relies
// on the caller for that and asks for the receive area once the endpoint is open.
void open_position_endpoint(UdpEndpoint& endpoint)
{
    std::fputs("Opening UDP Socket\n", stdout);
    // Flushed so the line appears before anything netstack_start prints.
    std::fflush(stdout);
    netstack_start();
    if (const int error = udp_open(endpoint, position_port, 0, position_port); error != 0)
        fail(exit_udp_unavailable, "Unable to open udp connection\n" + udp_open_failure(endpoint, error));
}

void open_receiver_endpoint(UdpEndpoint& endpoint, const char* tool)
{
    const std::string port = "UDP port " + std::to_string(position_port);
    // cannot takes the code negated, udp_open_failure above as returned.
    if (const int error = udp_open(endpoint, position_port, 0, position_port); error != 0)
        fail(exit_failure, std::string(tool) + ": " + cannot("open " + port, -error),
             stderr);
    if (const int error = udp_enable_receive(endpoint, position_receive_area_bytes); error != 0)
        fail(exit_failure,
             std::string(tool) + ": " + cannot("give " + port + " a receive area", -error), stderr);
}
