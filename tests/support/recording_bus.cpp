// SPDX-License-Identifier: MIT
#include "tests/support/recording_bus.h"

#include <cstdio>

// Answers port reads from a script and logs reads and writes in one list, which loaded() later
// searches to rebuild a channel's count from the bytes written.
std::ostream& operator<<(std::ostream& out, const PortAccess& access)
{
    char text[32];
    std::snprintf(text, sizeof text, "%s 0x%03X 0x%02X", access.kind == 'o' ? "out" : "in ", access.port,
                  access.byte);
    return out << text;
}

std::uint8_t RecordingBus::in(std::uint16_t port)
{
    // Once the script is used up, next_ stays at its end and further reads give after_.
    const std::uint8_t byte = next_ < replies_.size() ? replies_[next_++] : after_;
    log.push_back(PortAccess::in(port, byte));
    return byte;
}

void RecordingBus::out(std::uint16_t port, std::uint8_t byte) { log.push_back(PortAccess::out(port, byte)); }

std::int32_t RecordingBus::loaded(int channel) const
{
    const auto data_port = static_cast<std::uint16_t>(0x220 + 2 * (channel - 1));
    std::vector<std::uint8_t> bytes;
    for (const PortAccess& access : log)
        if (access.kind == 'o' && access.port == data_port) bytes.push_back(access.byte);
    if (bytes.size() < 3) return INT32_MIN;
    const std::size_t n = bytes.size();
    std::uint32_t v = bytes[n - 3] | bytes[n - 2] << 8 | bytes[n - 1] << 16;
    // Extends the sign from bit 23: bytes 0xFE 0xFF 0xFF make 0xFFFFFE, which becomes 0xFFFFFFFE,
    // or -2.
    if (v & 0x800000) v |= 0xFF000000u;
    return static_cast<std::int32_t>(v);
}
