#include "sender/broadcast.h"

#include "common/position_endpoint.h"

void open_broadcast_socket(UdpEndpoint& endpoint)
{
    open_position_endpoint(endpoint);
    udp_set_mode(endpoint, udp_mode_no_checksum);
}

void send_positions(UdpEndpoint& endpoint, const PositionPacket& packet)
{
    udp_write(endpoint, &packet, sizeof packet);
    netstack_poll();
}
