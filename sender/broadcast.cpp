#include "sender/broadcast.h"

#include <cstdio>
#include <cstdlib>

void open_broadcast_socket(UdpEndpoint& endpoint)
{
    std::fputs("Opening UDP Socket\n", stdout);
    std::fflush(stdout);
    netstack_start();
    if (!udp_open(endpoint, position_port, 0, position_port)) {
        std::fputs("Unable to open udp connection\n", stdout);
        std::fflush(stdout);
        std::exit(exit_udp_unavailable);
    }
    udp_set_mode(endpoint, udp_mode_no_checksum);
}

void send_positions(UdpEndpoint& endpoint, const PositionPacket& packet)
{
    udp_write(endpoint, &packet, sizeof packet);
    netstack_poll();
}
