// SPDX-License-Identifier: MIT
// The position broadcast: one datagram of the 16 position bytes per pass.
#pragma once

#include <cstdint>
#include <string>

#include "common/position_packet.h"
#include "platform/console.h"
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

// Where the sender says that it is not sending: a row of its own, under the
// card's notice.
inline constexpr int sending_row = 24;

// What the sending row shows, kept between looks at the interface.
struct SendingShown {
    std::uint64_t looks = 0;       // the endpoint's looks when it was last brought up to date
    std::string problem;           // shown now; empty while sending
    std::uint64_t unsent_at = 0;   // writes not sent (or refused) when the problem began
};

// Datagrams not sent so far: held off while the interface was not usable, or refused.
inline std::uint64_t datagrams_not_sent(const UdpEndpoint& endpoint)
{
    return endpoint.not_sent + endpoint.send_errors;
}

// Brings the sending row up to date after the endpoint's latest look at its
// interface (call it when endpoint.looks has moved; one compare a pass):
// "Not sending: eth0 is gone (N datagrams not sent)" on row sending_row while
// the interface is not usable or the kernel refuses the writes, the row
// cleared once it sends again. Without a terminal one line when it stops
// ("Not sending: eth0 is gone") and one when it sends again ("Sending again:
// N datagrams not sent"); nothing in between.
void show_sending(SendingShown& shown, Console& console, const UdpEndpoint& endpoint);
