// SPDX-License-Identifier: MIT
// A port bus that records every access the code under test makes, in order,
// and answers reads from a script given beforehand: the card driver's port
// traffic as the tests see it.
#pragma once

#include <cstdint>
#include <ostream>
#include <utility>
#include <vector>

#include "platform/ports.h"

// One access of the bus.
struct PortAccess {
    char kind;  // 'o' a write (out), 'i' a read (in)
    std::uint16_t port;
    std::uint8_t byte;  // written, or what the read gave

    static PortAccess out(std::uint16_t port, std::uint8_t byte) { return {'o', port, byte}; }
    static PortAccess in(std::uint16_t port, std::uint8_t byte) { return {'i', port, byte}; }
    bool operator==(const PortAccess&) const = default;
};

// "out 0x221 0xE0", "in  0x220 0x01"
std::ostream& operator<<(std::ostream& out, const PortAccess& access);

class RecordingBus : public PortBus {
public:
    // Reads are answered with `replies` in order, then with `after` (by
    // default what an ISA bus gives where nothing answers).
    explicit RecordingBus(std::vector<std::uint8_t> replies = {}, std::uint8_t after = open_bus_byte)
        : replies_(std::move(replies)), after_(after)
    {
    }

    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t byte) override;

    // The value last loaded into channel n (1..4): the three bytes last
    // written to its data port (0x220, 0x222, 0x224, 0x226), low byte first,
    // as a signed 24-bit count; INT32_MIN when fewer than three were written.
    std::int32_t loaded(int channel) const;

    std::vector<PortAccess> log;  // every access, oldest first

private:
    std::vector<std::uint8_t> replies_;
    std::size_t next_ = 0;
    std::uint8_t after_;
};
