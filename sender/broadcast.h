// The position broadcast: one datagram of the 16 position bytes per pass.
#pragma once

#include "common/position_packet.h"
#include "platform/netstack.h"

// Starts the network stack and opens the endpoint (port 1001 to
// 255.255.255.255:1001, no UDP checksum). Prints "Opening UDP Socket". Ends
// the program when the stack cannot start (its own statuses) or the endpoint
// cannot be opened (status 2).
void open_broadcast_socket(UdpEndpoint& endpoint);

// Sends the packet's 16 bytes as they stand; a transmit error is not reported.
void send_positions(UdpEndpoint& endpoint, const PositionPacket& packet);
