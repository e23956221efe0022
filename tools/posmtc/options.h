// SPDX-License-Identifier: MIT
// posmtc's command line.
#pragma once

#include "tools/posmtc/shdr.h"

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// One MTConnect device: a name and the sender it shows. Without --device
// there is one, "readout", following the live sender (or --from).
struct DeviceChoice {
    std::string name;
    bool fixed = false;         // follows `address` only
    std::uint32_t address = 0;  // host byte order
};

// The most devices one posmtc serves.
inline constexpr int posmtc_most_devices = 32;

struct PosmtcOptions {
    std::string listen_text = "127.0.0.1:7878";
    boost::asio::ip::tcp::endpoint listen;
    std::optional<boost::asio::ip::tcp::endpoint> metrics;  // --metrics
    std::string metrics_text;
    std::vector<DeviceChoice> devices;  // at least one
    bool several = false;             // --device given: the keys carry the device's name
    int rate = 10;                    // most lines a second per device
    UnitSettings units;
    bool devices_xml = false;  // print Devices.xml and end
};

// Reads the command line the way every receiver tool does (tools/command_line.h):
// ends after --help (status 0) and on bad usage ("posmtc: ...", the usage line, status 2).
PosmtcOptions parse_options(int argc, char** argv);

// "NAME=ADDRESS" into a device; false when the name is not one posmtc takes
// (valid_device_name) or the address is no dotted quad.
bool parse_device(const std::string& text, DeviceChoice& device);
