// SPDX-License-Identifier: MIT
// posmtc: the readout in a shop's MTConnect monitoring. Receives the position
// datagrams on port 1001, as posview and posweb do, and serves them to
// MTConnect agents as SHDR lines over TCP; --devices-xml prints the agent's
// Devices.xml for the same devices.

#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/netstack.h"
#include "receiver/position_receiver.h"
#include "tools/listen_address.h"
#include "tools/metrics_server.h"
#include "tools/posmtc/adapter.h"
#include "tools/posmtc/devices_xml.h"
#include "tools/posmtc/options.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace net = boost::asio;

namespace {

void print_devices_xml(const PosmtcOptions& options)
{
    std::vector<std::string> names;
    for (const DeviceChoice& d : options.devices)
        names.push_back(d.name);
    const std::string xml = devices_xml(names, options.several, static_cast<std::int64_t>(wall_clock_nanoseconds() / 1000));
    std::fwrite(xml.data(), 1, xml.size(), stdout);
}

// The stack's own messages and statuses, as in the other programs: 0 once it
// has started, else the status to end with.
int start_netstack(const NetstackConfig& config)
{
    const NetstackStart checked = netstack_check(config);
    for (const std::string& line : checked.lines)
        std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    if (checked.status != 0) return checked.status;
    netstack_start_from(checked);
    return 0;
}

// Which senders the receiver follows: --from, or every device's (kept in the
// feed's table whatever else is heard).
void choose_senders(PositionReceiver& receiver, const PosmtcOptions& options)
{
    if (!options.several) {
        if (!options.devices.front().fixed) return;
        if (const std::string warning = receiver.select(options.devices.front().address); !warning.empty())
            std::fprintf(stderr, "%s\n", warning.c_str());
        return;
    }
    std::vector<std::uint32_t> addresses;
    for (const DeviceChoice& d : options.devices)
        addresses.push_back(d.address);
    receiver.feed().keep(addresses.data(), static_cast<int>(addresses.size()));
}

void tell_w_unit(const PosmtcOptions& options)
{
    if (options.units.w == LengthUnit::unknown)
        std::fprintf(stderr, "posmtc: W is in the sender's own unit: Wact is UNAVAILABLE unless --w-unit "
                             "says it is a length in inch or mm\n");
}

}  // namespace

int main(int argc, char** argv)
{
    const PosmtcOptions options = parse_options(argc, argv);
    if (options.devices_xml) {
        print_devices_xml(options);
        return std::fflush(stdout) == 0 ? 0 : exit_failure;
    }
    const NetstackConfig config = read_netstack_config();
    if (const int status = start_netstack(config); status != 0) return status;

    PositionReceiver receiver("posmtc", monotonic_microseconds());
    receiver.open();
    choose_senders(receiver, options);
    tell_w_unit(options);

    net::io_context loop{1};
    Adapter adapter(loop, receiver, options);
    std::string reason;
    if (!adapter.listen(reason)) {
        std::fprintf(stderr, "posmtc: cannot listen on %s: %s\n", options.listen_text.c_str(), reason.c_str());
        return exit_failure;
    }
    MetricsServer metrics(loop, [&adapter] { return adapter.metrics(); });
    if (options.metrics && !metrics.listen(*options.metrics, reason)) {
        std::fprintf(stderr, "posmtc: cannot listen on %s: %s\n", options.metrics_text.c_str(), reason.c_str());
        return exit_failure;
    }
    net::signal_set stop_signals(loop, SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        adapter.stop();
        metrics.stop();
    });
    std::printf("posmtc: serving MTConnect agents on %s, receiving positions on %s port %u\n",
                listen_address_text(adapter.local_endpoint()).c_str(), config.interface.c_str(), position_port);
    std::fflush(stdout);
    if (options.metrics) {
        std::printf("posmtc: metrics on http://%s/metrics\n", listen_address_text(metrics.local_endpoint()).c_str());
        std::fflush(stdout);
        metrics.start();
    }
    if (!adapter.start()) return adapter.status();
    loop.run();
    return adapter.status();
}
