#include "common/position_endpoint.h"

#include <cstdio>

#include "common/failure.h"
#include "common/position_packet.h"

void open_position_endpoint(UdpEndpoint& endpoint)
{
    std::fputs("Opening UDP Socket\n", stdout);
    std::fflush(stdout);
    netstack_start();
    if (const int error = udp_open(endpoint, position_port, 0, position_port); error != 0)
        fail(exit_udp_unavailable, "Unable to open udp connection\n" + udp_open_failure(endpoint, error));
}
