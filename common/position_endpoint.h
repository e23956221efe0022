// Opening the endpoint of port 1001, the same way in every program that uses it.
#pragma once

#include "platform/netstack.h"

// Exit status when port 1001 cannot be opened ("Unable to open udp connection").
inline constexpr int exit_udp_unavailable = 2;

// Prints "Opening UDP Socket", starts the network stack (which ends the program
// with its own message and status when it cannot start) and opens the endpoint
// on port 1001 toward 255.255.255.255:1001. When the endpoint cannot be opened
// it prints "Unable to open udp connection" and ends the program with status 2.
void open_position_endpoint(UdpEndpoint& endpoint);
