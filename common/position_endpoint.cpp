#include "common/position_endpoint.h"

#include <cstdio>
#include <cstdlib>

#include "common/position_packet.h"

void open_position_endpoint(UdpEndpoint& endpoint)
{
    std::fputs("Opening UDP Socket\n", stdout);
    std::fflush(stdout);
    netstack_start();
    if (!udp_open(endpoint, position_port, 0, position_port)) {
        std::fputs("Unable to open udp connection\n", stdout);
        std::fflush(stdout);
        std::exit(exit_udp_unavailable);
    }
}
