// poslog: records every position datagram on port 1001 in the file "fout",
// until a key is pressed.

#include "logger/position_log.h"

int main()
{
    TerminalConsole console;
    console.start();
    UdpEndpoint endpoint;
    open_receive_socket(endpoint, console);
    return log_datagrams(endpoint, console);
}
