// SPDX-License-Identifier: MIT
// Byte-wide I/O port access: the one pair of primitives the counter card driver uses.
#pragma once

#include <cstdint>
#include <memory>

// A bus that answers byte reads and writes at 16-bit port addresses. The real
// ISA bus, the simulated counter card, the empty bus and the tests' recording
// bus all implement it.
class PortBus {
public:
    virtual ~PortBus() = default;
    virtual std::uint8_t in(std::uint16_t port) = 0;
    virtual void out(std::uint16_t port, std::uint8_t value) = 0;
    // A line for the operator that the bus has to tell, taken once (the
    // simulated card's encoder file that cannot be read); null when none. The
    // text lasts until the next call.
    virtual const char* take_notice() { return nullptr; }
};

// What a read gives where nothing answers: the data lines of an ISA bus float high.
constexpr std::uint8_t open_bus_byte = 0xFF;

// An empty bus: every read gives 0xFF, as an ISA bus with nothing at the address does.
class EmptyBus : public PortBus {
public:
    std::uint8_t in(std::uint16_t) override { return open_bus_byte; }
    void out(std::uint16_t, std::uint8_t) override {}
};

// Opens the bus named by the COUNTER_CARD setting (unset or "isa", "sim:PATH",
// "sim2:PATH", "demo", "none"). Prints one line on standard output when the
// setting is unknown or the bus it names cannot be had, and then returns an
// empty bus. Never returns null.
std::unique_ptr<PortBus> open_port_bus();

// The same for a given setting (null means unset; an empty setting is an
// unknown one, not an unset one).
std::unique_ptr<PortBus> open_port_bus(const char* setting);
