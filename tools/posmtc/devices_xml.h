// SPDX-License-Identifier: MIT
// The Devices.xml an MTConnect agent needs for posmtc's devices (posmtc
// --devices-xml): per device a Device with its AVAILABILITY and an Axes
// component holding Linear X, Y, Z and W, each with a POSITION data item of
// subType ACTUAL in MILLIMETER. The data items are named as the SHDR lines
// name them (avail, Xact, ...); with one device their ids are those names
// too, with several each id carries its device ("mill3_Xact") since ids are
// unique in the file, and the lines' "mill3:Xact" finds the item by its
// device's name and its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A device name posmtc takes: a letter, then letters, digits, '_' or '-', at
// most 32 in all (a name needs no quoting in XML or on the SHDR line).
bool valid_device_name(const std::string& name);

// The document; `several`: the device names prefix the ids. now_us: the
// creation time in the header (microseconds since 1970, UTC).
std::string devices_xml(const std::vector<std::string>& names, bool several, std::int64_t now_us);
