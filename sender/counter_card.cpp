// SPDX-License-Identifier: MIT
#include "sender/counter_card.h"

namespace {

// The count mode the card runs in: binary, free-running, every edge of both
// encoder signals.
constexpr std::uint8_t count_mode = LS7266_CMR | LS7266_CMR_BINARY | LS7266_CMR_NORMAL |
                                    LS7266_CMR_QUADRATURE_X4;

// Preset register byte 0, copied to the filter clock prescaler at start-up.
constexpr std::uint8_t filter_prescaler = 0x0E;  // filter clock divide factor

// Configures one device through its first channel's ports.
void configure_device(PortBus& bus, Ls7266Ports first)
{
    // The commands marked LS7266_BOTH reach both channels of the device, so the first channel's
    // control port is enough for them.
    bus.out(first.control, LS7266_BOTH | LS7266_IDR | LS7266_IDR_DISABLE_INDEX);
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_E);
    // The byte pointer must be at 0 for the next data write to land in preset byte 0, from where
    // the prescaler is loaded.
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_BP);
    bus.out(first.data, filter_prescaler);
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_PR0_TO_PSC);
    bus.out(first.control, LS7266_BOTH | LS7266_IOR | LS7266_IOR_ENABLE_AB);
    bus.out(first.control, LS7266_BOTH | count_mode);
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_CNTR);
    bus.out(first.control, LS7266_BOTH | count_mode);
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_E);
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_FLAGS);
    // Clears the counters once the count mode is set, so that counting starts from 0.
    bus.out(first.control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_CNTR);
    bus.out(first.control, LS7266_BOTH | LS7266_IOR | LS7266_IOR_ENABLE_AB);
    bus.out(first.control, LS7266_BOTH | LS7266_IDR | LS7266_IDR_DISABLE_INDEX);
}

// Tests one channel through its own ports with three test bytes. Returns the
// read-back bytes that differ from them, 0..3.
int test_channel(PortBus& bus, Ls7266Ports ports, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    // Each data access advances the byte pointer, so it is reset before the three writes and again
    // before the three reads.
    bus.out(ports.control, LS7266_RLD_RESET_BP);
    bus.out(ports.data, b0);
    bus.out(ports.data, b1);
    bus.out(ports.data, b2);
    bus.out(ports.control, LS7266_RLD_PR_TO_CNTR);
    // The reads come from the output latch, not the counter. Clearing the counter afterwards
    // therefore leaves the test bytes readable and the channel at 0.
    bus.out(ports.control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus.out(ports.control, LS7266_RLD_RESET_CNTR);
    bus.out(ports.control, LS7266_RLD_RESET_BP);
    int mismatches = 0;
    mismatches += bus.in(ports.data) != b0;
    mismatches += bus.in(ports.data) != b1;
    mismatches += bus.in(ports.data) != b2;
    return mismatches;
}

// Channel numbers start at 1, array indexes at 0: channel n is at ports[n - 1].
void set_port_table(Ls7266Ports (&ports)[LS7266_CHANNELS])
{
    for (int n = 1; n <= LS7266_CHANNELS; ++n)
        ports[n - 1] = ls7266_ports(n);
}

}  // namespace

// Keeps a reference, so the bus must outlive the card; no command is sent yet.
CounterCard::CounterCard(PortBus& bus) : bus_(bus) { set_port_table(ports_); }

CardTestResult CounterCard::card_init_and_test()
{
    CardTestResult result;
    configure_device(bus_, ports_[0]);
    // The twelve test bytes all differ, so a channel answering with another's bytes is noticed. A
    // bus that reads 0xFF throughout gives 3 + 3 = 6.
    result.first_pair = static_cast<std::uint16_t>(test_channel(bus_, ports_[0], 0x01, 0x02, 0x03) +
                                                   test_channel(bus_, ports_[1], 0x04, 0x05, 0x06));
    configure_device(bus_, ports_[2]);
    result.second_pair = static_cast<std::uint16_t>(test_channel(bus_, ports_[2], 0x07, 0x08, 0x09) +
                                                    test_channel(bus_, ports_[3], 0x0A, 0x0B, 0x0C));
    return result;
}

std::int32_t CounterCard::read_channel(int n)
{
    const Ls7266Ports ports = ports_[n - 1];
    // Latching freezes the three bytes together; read from a running counter, they could belong to
    // different counts.
    bus_.out(ports.control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus_.out(ports.control, LS7266_RLD_RESET_BP);
    std::uint32_t count = bus_.in(ports.data);
    // Separate statements fix the order of the reads, low byte first.
    count |= std::uint32_t{bus_.in(ports.data)} << 8;
    count |= std::uint32_t{bus_.in(ports.data)} << 16;
    // Fills the upper byte for a negative count: 0xFFFFFF becomes 0xFFFFFFFF, which is -1.
    if (count & LS7266_SIGN_BIT) count |= ~LS7266_COUNTER_MASK;
    return static_cast<std::int32_t>(count);
}

void CounterCard::load_channel(int n, std::int32_t value)
{
    const Ls7266Ports ports = ports_[n - 1];
    // Drops the upper byte: -2 becomes 0xFFFFFE and goes out as FE, FF, FF.
    const std::uint32_t preset = static_cast<std::uint32_t>(value) & LS7266_COUNTER_MASK;
    bus_.out(ports.control, LS7266_RLD_RESET_BP);
    bus_.out(ports.data, static_cast<std::uint8_t>(preset));
    bus_.out(ports.data, static_cast<std::uint8_t>(preset >> 8));
    bus_.out(ports.data, static_cast<std::uint8_t>(preset >> 16));
    // The counter takes the preset in one transfer, after all three bytes are in place.
    bus_.out(ports.control, LS7266_RLD_PR_TO_CNTR);
    // Brings the latch up to the loaded value and leaves the pointer at byte 0.
    bus_.out(ports.control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus_.out(ports.control, LS7266_RLD_RESET_BP);
}
