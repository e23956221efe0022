#include "sender/broadcast.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/position_endpoint.h"

void open_broadcast_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    if (const int error = udp_set_mode(endpoint, udp_mode_no_checksum); error != 0) {
        std::fputs("Unable to open udp connection\n", stdout);
        std::printf("send UDP port %u without checksum (SO_NO_CHECK): %s\n", position_port,
                    std::strerror(-error));
        std::fflush(stdout);
        std::exit(exit_udp_unavailable);
    }
}

int send_positions(UdpEndpoint& endpoint, const PositionPacket& packet)
{
    const int error = udp_write(endpoint, &packet, sizeof packet);
    netstack_poll();
    return error;
}
