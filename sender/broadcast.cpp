// SPDX-License-Identifier: MIT
#include "sender/broadcast.h"

#include <cstring>
#include <string>

#include "base/failure.h"
#include "common/position_endpoint.h"

// Opens the UDP endpoint for the positions, turns its checksum off and then sends one packet per
// call; opening has to come first.
void open_broadcast_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    // The error comes back as a negative errno, so its sign is turned for strerror.
    if (const int error = udp_set_mode(endpoint, udp_mode_no_checksum); error != 0)
        fail(exit_udp_unavailable, "Unable to open udp connection\nsend UDP port " +
                                       std::to_string(position_port) +
                                       " without checksum (SO_NO_CHECK): " + std::strerror(-error));
}

int send_positions(UdpEndpoint& endpoint, const PositionPacket& packet)
{
    return udp_write(endpoint, &packet, sizeof packet);
}
