// SPDX-License-Identifier: MIT
// posmtc's command line (see options.h).
#include "tools/posmtc/options.h"

#include "tools/command_line.h"
#include "tools/listen_address.h"
#include "tools/posmtc/devices_xml.h"

#include <map>

namespace {

// Turns the command line into one PosmtcOptions for main. The options are first registered with
// references to the result and to a few locals; CLI11 then parses and checks the values, and only
// after that are the address texts turned into endpoints and the device list built. parse_device
// serves twice: as the check of each --device while parsing, and as its reader afterwards. The
// device list ends up with at least one entry, which main relies on when it takes the front one.
constexpr const char* usage_line =
    "usage: posmtc [--listen ADDRESS:PORT] [--from ADDRESS | --device NAME=ADDRESS...] [--rate HZ]\n"
    "              [--unit inch|mm] [--w-unit inch|mm] [--metrics ADDRESS:PORT] [--devices-xml]\n";

constexpr const char* description =
    "An MTConnect adapter for the position readout: receives the positions\n"
    "broadcast by possend on UDP port 1001 and serves them as SHDR lines to up\n"
    "to 8 MTConnect agents over TCP, in millimetres: every item on connect, then\n"
    "a line of the items that changed, at most --rate a second per device.\n"
    "avail is AVAILABLE while the sender is live, UNAVAILABLE (with every\n"
    "position) when it is stale or not heard. Positions whose unit is not known\n"
    "(no status from the sender, no --unit) are UNAVAILABLE. --devices-xml\n"
    "prints the Devices.xml the agent needs for the same options.\n";

constexpr const char* footer =
    "Ctrl-C or SIGTERM ends it, closing its connections.\n"
    "The network stack's settings come from NETSTACK_CFG (see netstack.cfg(5)).\n"
    "\n"
    "Exit status: 0 normal end; 1 cannot listen, or UDP port 1001 cannot be\n"
    "opened, given a receive area or received on; 2 bad usage; 3, 7, 255 the\n"
    "network stack cannot start (its own message says why). More in posmtc(1).";

// The words accepted after --unit and --w-unit. LengthUnit::unknown has no word here, so it
// remains only when the option is left out.
const std::map<std::string, LengthUnit> unit_names = {{"inch", LengthUnit::inch}, {"mm", LengthUnit::millimetre}};

}  // namespace

// Splits at the first '=', so "a=b=c" gives the name "a" and the address text "b=c", which is
// refused. name and fixed are written even when the result is false, so device is to be used only
// after true.
bool parse_device(const std::string& text, DeviceChoice& device)
{
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) return false;
    device.name = text.substr(0, equals);
    device.fixed = true;
    return valid_device_name(device.name) && parse_ipv4_address(text.substr(equals + 1), device.address);
}

PosmtcOptions parse_options(int argc, char** argv)
{
    PosmtcOptions options;
    ToolCommandLine command_line("posmtc", usage_line, description, footer);
    CLI::App& app = command_line.app();
    // These three are bound by reference below and filled during command_line.parse, so they must
    // outlive that call and mean nothing before it.
    bool from_given = false;
    std::uint32_t from = 0;
    std::vector<std::string> devices;
    app.add_option("--listen", options.listen_text,
                   "where agents connect (default 127.0.0.1:7878:\nthis host only)")
        ->type_name("ADDRESS:PORT")
        ->check(listen_address_check());
    CLI::Option* from_option = add_from_option(app, from, from_given)
        ->description("show only the sender with this IPv4 address");
    // Each use adds to devices. excludes makes --from together with --device a usage error, as
    // every device names its own sender. The 32 in the help text is a literal and has to follow
    // posmtc_most_devices.
    app.add_option("--device", devices,
                   "a device of this name showing the sender at\nADDRESS; may be given again (at most 32)")
        ->type_name("NAME=ADDRESS")
        ->take_all()
        ->excludes(from_option)
        ->check(CLI::Validator(
            [](std::string& text) {
                // A throwaway result, wanted only for its verdict: CLI11 takes an empty string as
                // accepted and anything else as the error message.
                DeviceChoice d;
                return parse_device(text, d) ? std::string()
                                             : "not NAME=ADDRESS (a name of letters, digits, _ or -, "
                                               "and an IPv4 address): '" +
                                                   text + "'";
            },
            "", "NAME=ADDRESS"));
    app.add_option("--rate", options.rate, "most lines a second per device, 1 to 100\n(default 10)")
        ->type_name("HZ")
        ->check(CLI::Range(1, 100));
    app.add_option("--unit", options.units.xyz,
                   "the unit of X, Y and Z the senders send, taken\nwhen no status from them says it")
        ->type_name("inch|mm")
        ->transform(CLI::CheckedTransformer(unit_names));
    app.add_option("--w-unit", options.units.w, "W's own unit, when W is a length")
        ->type_name("inch|mm")
        ->transform(CLI::CheckedTransformer(unit_names));
    app.add_option("--metrics", options.metrics_text,
                   "serve Prometheus metrics at\nhttp://ADDRESS:PORT/metrics")
        ->type_name("ADDRESS:PORT")
        ->check(listen_address_check());
    app.add_flag("--devices-xml", options.devices_xml, "print the agent's Devices.xml and end");
    const std::vector<std::string> rest = command_line.parse(argc, argv);
    if (!rest.empty()) command_line.bad_argument("unknown argument", rest.front());

    // Dereferenced without a test because a given text has passed listen_address_check. The
    // default does not go through that check, so a changed default must still be one that parses.
    options.listen = *parse_listen_address(options.listen_text);
    // An empty text means --metrics was not given; options.metrics then stays empty, which is how
    // main knows not to listen for metrics.
    if (!options.metrics_text.empty()) options.metrics = parse_listen_address(options.metrics_text);
    if (devices.size() > static_cast<std::size_t>(posmtc_most_devices))
        command_line.bad_usage("at most " + std::to_string(posmtc_most_devices) + " devices");
    for (const std::string& text : devices) {
        DeviceChoice d;
        // The result can be ignored: the check on --device has already accepted this same text.
        parse_device(text, d);
        // Names tell the devices apart in the SHDR keys and the XML ids, so a repeated one ends
        // the program. Two names for the same address are let through.
        for (const DeviceChoice& other : options.devices)
            if (other.name == d.name) command_line.bad_argument("a second device named", d.name);
        options.devices.push_back(d);
    }
    // Has to come before the next line, which fills an empty list. A single --device already sets
    // it, so that device's keys carry its name too.
    options.several = !options.devices.empty();
    if (options.devices.empty()) options.devices.push_back(DeviceChoice{"readout", from_given, from});
    return options;
}
