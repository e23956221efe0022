// SPDX-License-Identifier: MIT
// The position broadcast: one datagram of the 16 position bytes per pass.
#pragma once

#include "common/position_packet.h"
#include "platform/netstack.h"

// Starts the network stack and opens the endpoint (port 1001 to
// 255.255.255.255:1001, no UDP checksum). Prints "Opening UDP Socket". Ends
// the program when the stack cannot start (its own statuses) or the endpoint
// cannot be opened or refuses to send without checksum ("Unable to open udp
// connection", status 2).
void open_broadcast_socket(UdpEndpoint& endpoint);

// Sends the packet's 16 bytes as they stand, or holds them back when the
// stack's max_rate says the last datagram went too short a time ago. Returns 0,
// or the negative errno of a transmit error (the link down, the interface's
// queue full): the endpoint counts those, and the loop goes on, so that the
// next pass sends the position of its time.
int send_positions(UdpEndpoint& endpoint, const PositionPacket& packet);
