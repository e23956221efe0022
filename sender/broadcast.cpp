// SPDX-License-Identifier: MIT
#include "sender/broadcast.h"

#include <cstring>
#include <string>

#include "base/failure.h"
#include "common/position_endpoint.h"

void open_broadcast_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    // A refusal ends the program rather than letting datagrams go out with a checksum. The error
    // is a negative errno, hence the sign change for strerror.
    if (const int error = udp_set_mode(endpoint, udp_mode_no_checksum); error != 0)
        fail(exit_udp_unavailable, "Unable to open udp connection\nsend UDP port " +
                                       std::to_string(position_port) +
                                       " without checksum (SO_NO_CHECK): " + std::strerror(-error));
}

int send_positions(UdpEndpoint& endpoint, const PositionPacket& packet)
{
    return udp_write(endpoint, &packet, sizeof packet);
}

void show_sending(SendingShown& shown, Console& console, const UdpEndpoint& endpoint)
{
    // Noted before the early return, so that a look that finds nothing wrong also counts as
    // handled.
    shown.looks = endpoint.looks;
    const std::string problem = udp_link_problem(endpoint);
    const std::uint64_t unsent = datagrams_not_sent(endpoint);
    if (problem.empty() && shown.problem.empty()) return;
    const bool began = shown.problem.empty();
    // The count starts at the look that first finds the problem: with 40 unsent then and 55 now,
    // 15 are shown.
    if (began) shown.unsent_at = unsent;
    const std::uint64_t count = unsent - shown.unsent_at;
    const bool terminal = console.is_terminal();
    if (problem.empty()) {
        if (terminal)
            console.write_at(1, sending_row, "\x1b[K");
        else
            console.write("Sending again: " + std::to_string(count) + " datagrams not sent\n");
        shown.problem.clear();
        return;
    }
    if (terminal) {
        const std::string row = "Not sending: " + problem + " (" + std::to_string(count) + " datagrams not sent)";
        console.write_at(1, sending_row, row + "\x1b[K");
    } else if (problem != shown.problem) {
        // Without a terminal another line is written only when the reason changes, not as the
        // count grows.
        console.write("Not sending: " + problem + "\n");
    }
    shown.problem = problem;
}
