// SPDX-License-Identifier: MIT
// Opening the endpoint of port 1001, the same way in every program that uses it.
#pragma once

#include <cstddef>

#include "base/exit_status.h"
#include "platform/netstack.h"

// The kernel receive area every receiver of the position datagrams asks for:
// several megabytes, room for tens of milliseconds of a sender flat out, so
// that nothing that reaches the host is lost while a receiver writes or draws.
inline constexpr std::size_t position_receive_area_bytes = 8u << 20;

// Prints "Opening UDP Socket", starts the network stack (which ends the program
// with its own message and status when it cannot start) and opens the endpoint
// on port 1001 toward 255.255.255.255:1001. When the endpoint cannot be opened
// it prints "Unable to open udp connection", then a line with what was tried
// and the system's reason, and ends the program with status 2.
void open_position_endpoint(UdpEndpoint& endpoint);

// Opens the endpoint of port 1001 for a receiver tool, with its receive area
// of position_receive_area_bytes. The network stack must be started. When a
// step fails it writes "TOOL: cannot open UDP port 1001: reason" (or "cannot
// give UDP port 1001 a receive area: reason") on standard error and ends the
// program with exit_failure.
void open_receiver_endpoint(UdpEndpoint& endpoint, const char* tool);
