// SPDX-License-Identifier: MIT
// poslog: records every position datagram on port 1001 in the file "fout",
// until a key is pressed.

#include "base/no_arguments.h"
#include "logger/position_log.h"

namespace {

const char* const usage =
    "Usage: poslog\n"
    "Logs every datagram on UDP port 1001 into the file fout in the current folder, until a key;\n"
    "takes no arguments. Settings: netstack.cfg (NETSTACK_CFG).\n"
    "  -h, --help  show this and end\n"
    "See poslog(1).\n";

}  // namespace

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "poslog", usage);
    TerminalConsole console;
    console.start();
    UdpEndpoint endpoint;
    open_receive_socket(endpoint, console);
    return log_datagrams(endpoint, console);
}
