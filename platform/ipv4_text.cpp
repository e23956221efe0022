// SPDX-License-Identifier: MIT
#include "platform/ipv4_text.h"

// Writes addresses from the top byte down; a subnet list builds on single subnets, and those on
// addresses.
std::string ipv4_text(std::uint32_t address)
{
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xffu);
        if (shift > 0) out += '.';
    }
    return out;
}

std::string subnet_text(const Ipv4Subnet& subnet)
{
    int bits = 0;
    // Counts ones from the top bit and stops at the first zero: 0xffffff00 gives 24, 0 gives 0.
    for (std::uint32_t m = subnet.mask; m & 0x80000000u; m <<= 1)
        ++bits;
    return ipv4_text(subnet.address) + "/" + std::to_string(bits);
}

std::string subnets_text(const Ipv4Subnet* subnets, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += (i > 0 ? ", " : "") + subnet_text(subnets[i]);
    return out;
}
