// SPDX-License-Identifier: MIT
// IPv4 addresses and subnets as messages show them.
#pragma once

#include <cstdint>
#include <string>

#include "platform/netstack.h"

// "10.0.0.5" for an address in host byte order.
std::string ipv4_text(std::uint32_t address);
// "10.0.0.0/24" for a subnet.
std::string subnet_text(const Ipv4Subnet& subnet);
// The subnets one after another: "10.0.0.0/24, 192.168.1.0/24".
std::string subnets_text(const Ipv4Subnet* subnets, int count);
