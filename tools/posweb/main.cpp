// SPDX-License-Identifier: MIT
// posweb: the readout in any browser of the shop network. Receives the position
// datagrams on port 1001, as posview does, and serves a page that shows them
// live, with the same view as JSON and pushed over a WebSocket.

#include "base/failure.h"
#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/netstack.h"
#include "receiver/position_receiver.h"
#include "tools/command_line.h"
#include "tools/listen_address.h"
#include "tools/http_host.h"
#include "tools/posweb/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/signal_set.hpp>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace net = boost::asio;

namespace {

// Turns the command line into settings, starts the network stack, opens the receiver, then listens
// and runs one event loop until the server stops. The options fill a ServerSettings, to which main
// adds this host's own names before it builds the server. The order counts: the stack starts
// before the receiver opens its port, and the address is printed only once listening has
// succeeded. Loop, receiver, server and signal set are locals of main, and the signal callbacks
// hold references to the last two, so these must live until the loop has returned.
constexpr const char* usage_line =
    "usage: posweb [--listen ADDRESS:PORT] [--from ADDRESS] [--rate HZ] [--max-clients N]\n"
    "              [--max-per-client N] [--allow-host NAME]...\n";

constexpr const char* description =
    "Receives the positions broadcast by possend on UDP port 1001 and shows them\n"
    "live in any browser of the shop network: open http://ADDRESS:PORT/ on a\n"
    "tablet, phone or PC. The same view is served as JSON at /api/positions and\n"
    "pushed over a WebSocket at /ws. With several senders on the segment the\n"
    "first one heard is shown and the others are listed; when it stops and\n"
    "another sends, that one is shown. Datagrams from outside the interface's\n"
    "subnet are counted, never shown. A request must name the server by an IP\n"
    "address, localhost, this host's name or a name given with --allow-host;\n"
    "any other Host gets 421.\n";

constexpr const char* footer =
    "Ctrl-C or SIGTERM ends it, closing its connections.\n"
    "The network stack's settings come from NETSTACK_CFG (see netstack.cfg(5)).\n"
    "\n"
    "Exit status: 0 normal end; 1 cannot listen, or UDP port 1001 cannot be\n"
    "opened, given a receive area or received on; 2 bad usage; 3, 7, 255 the\n"
    "network stack cannot start (its own message says why). More in posweb(1).";

struct Options {
    std::string listen = "0.0.0.0:8080";
    // Tells main whether to select a sender at all; without it the 0 in `from` is never passed on.
    bool from_given = false;
    std::uint32_t from = 0;  // host byte order
    ServerSettings server;   // what the server runs on, as the options give it
};

Options parse_options(int argc, char** argv)
{
    Options options;
    ToolCommandLine command_line("posweb", usage_line, description, footer);
    CLI::App& app = command_line.app();
    app.add_option("--listen", options.listen,
                   "where the HTTP server listens (default\n0.0.0.0:8080: every address)")
        ->type_name("ADDRESS:PORT")
        ->check(listen_address_check());
    add_from_option(app, options.from, options.from_given)
        ->description("show this sender by default (a browser may\nchoose another with ?from=)");
    app.add_option("--rate", options.server.rate,
                   "most updates a second pushed to each browser,\n1 to 60 (default 30)")
        ->type_name("HZ")
        ->check(CLI::Range(1, 60));
    app.add_option("--max-clients", options.server.max_clients,
                   "most connections at once, 1 to 1000 (default\n64); 503 beyond")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    app.add_option("--max-per-client", options.server.max_per_client,
                   "most connections at once from one address, 1 to\n1000 (default 8); beyond, its idle one that waited\nlongest gives way, 503 when none is idle")
        ->type_name("N")
        ->check(CLI::Range(1, 1000));
    app.add_option("--allow-host", options.server.host_names,
                   "a name by which browsers reach this server (a DNS\nname of it); may be given again")
        ->type_name("NAME")
        ->take_all();
    const std::vector<std::string> rest = command_line.parse(argc, argv);
    if (!rest.empty()) command_line.bad_argument("unknown argument", rest.front());
    options.server.listen = *parse_listen_address(options.listen);
    return options;
}

// The stack's own messages and statuses, as in the other programs: 0 once it
// has started; a start that fails ends the program with the stack's status,
// its messages on standard output and on standard error too when that is
// another file (a service's journal), as fail() writes them.
int start_netstack(const NetstackConfig& config)
{
    const NetstackStart checked = netstack_check(config);
    std::string text;
    for (const std::string& line : checked.lines)
        text += line + "\n";
    // A start that fails says why in its last line (netstack_check).
    if (checked.status != 0) fail(checked.status, std::string_view(text).substr(0, text.size() - 1));
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    netstack_start_from(checked);
    return 0;
}

// This host's name, also without its domain and as the local network's
// multicast DNS has it: the names a browser may ask for.
void add_own_names(ServerSettings& settings)
{
    for (const std::string& name : own_host_names())
        settings.host_names.push_back(name);
}

// SIGINT and SIGTERM stop the server; once it stops, they are no longer waited for.
void stop_on_signals(net::signal_set& stop_signals, WebServer& server)
{
    // The wait serves one signal. Cancelling it completes the handler with an error, hence the
    // test of ec: a server already stopping is not told to stop again.
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (!ec) server.stop();
    });
    // A wait left pending counts as work and would keep loop.run() from returning after the server
    // has stopped for another reason. After a signal there is no wait left, and the cancel does
    // nothing.
    server.on_stopping([&] {
        boost::system::error_code ignored;
        stop_signals.cancel(ignored);
    });
}

}  // namespace

int main(int argc, char** argv)
{
    Options options = parse_options(argc, argv);
    const NetstackConfig config = read_netstack_config();
    if (const int status = start_netstack(config); status != 0) return status;

    PositionReceiver receiver("posweb", monotonic_microseconds());
    receiver.open();
    if (options.from_given)
        if (const std::string warning = receiver.select(options.from); !warning.empty())
            std::fprintf(stderr, "%s\n", warning.c_str());

    net::io_context loop{1};
    add_own_names(options.server);
    WebServer server(loop, receiver, options.server);
    std::string reason;
    if (!server.listen(reason)) {
        std::fprintf(stderr, "posweb: cannot listen on %s: %s\n", options.listen.c_str(), reason.c_str());
        return exit_failure;
    }
    net::signal_set stop_signals(loop, SIGINT, SIGTERM);
    stop_on_signals(stop_signals, server);

    std::printf("posweb: listening on http://%s/, receiving positions on %s port %u\n",
                listen_address_text(server.local_endpoint()).c_str(), config.interface.c_str(), position_port);
    std::fflush(stdout);
    server.start();
    loop.run();
    return server.status();
}
