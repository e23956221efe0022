#include "sender/counter_card.h"

namespace {

// Card base address: eight byte ports, data and control for channels 1..4.
constexpr std::uint16_t LS7266_BASE = 0x220;

// Counter width: counts are 24-bit two's complement.
constexpr int LS7266_COUNTER_BITS = 24;
constexpr std::uint32_t LS7266_COUNTER_MASK = (std::uint32_t{1} << LS7266_COUNTER_BITS) - 1;
constexpr std::uint32_t LS7266_SIGN_BIT = std::uint32_t{1} << (LS7266_COUNTER_BITS - 1);

// Control byte, bit 7
constexpr std::uint8_t LS7266_BOTH = 0x80;  // apply to both X and Y axes of the device

// Reset and load signal decoders (register select 00)
constexpr std::uint8_t LS7266_RLD_RESET_BP = 0x01;     // reset byte pointer
constexpr std::uint8_t LS7266_RLD_RESET_CNTR = 0x02;   // reset counter
constexpr std::uint8_t LS7266_RLD_RESET_FLAGS = 0x04;  // reset borrow toggle, carry toggle, compare toggle and sign flags
constexpr std::uint8_t LS7266_RLD_RESET_E = 0x06;      // reset error flag
constexpr std::uint8_t LS7266_RLD_PR_TO_CNTR = 0x08;   // transfer preset register to counter
constexpr std::uint8_t LS7266_RLD_CNTR_TO_OL = 0x10;   // transfer counter to output latch
constexpr std::uint8_t LS7266_RLD_PR0_TO_PSC = 0x18;   // transfer preset register byte 0 to filter clock prescaler

// Counter mode register (register select 01)
constexpr std::uint8_t LS7266_CMR = 0x20;              // select counter mode register
constexpr std::uint8_t LS7266_CMR_BINARY = 0x00;       // binary count
constexpr std::uint8_t LS7266_CMR_NORMAL = 0x00;       // normal count (free-running)
constexpr std::uint8_t LS7266_CMR_QUADRATURE_X4 = 0x18;  // quadrature x4 count

// Input/output control register (register select 10)
constexpr std::uint8_t LS7266_IOR = 0x40;              // select input/output control register
constexpr std::uint8_t LS7266_IOR_ENABLE_AB = 0x01;    // enable A and B inputs

// Index control register (register select 11)
constexpr std::uint8_t LS7266_IDR = 0x60;              // select index control register
constexpr std::uint8_t LS7266_IDR_DISABLE_INDEX = 0x00;  // disable index

// Preset register byte 0, copied to the filter clock prescaler at start-up
constexpr std::uint8_t LS7266_FILTER_PRESCALER = 0x0E;  // filter clock divide factor

constexpr std::uint8_t LS7266_COUNT_MODE =
    LS7266_CMR | LS7266_CMR_BINARY | LS7266_CMR_NORMAL | LS7266_CMR_QUADRATURE_X4;

// Configures one device through its first channel's ports.
void configure_device(PortBus& bus, std::uint16_t data, std::uint16_t control)
{
    bus.out(control, LS7266_BOTH | LS7266_IDR | LS7266_IDR_DISABLE_INDEX);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_E);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_BP);
    bus.out(data, LS7266_FILTER_PRESCALER);
    bus.out(control, LS7266_BOTH | LS7266_RLD_PR0_TO_PSC);
    bus.out(control, LS7266_BOTH | LS7266_IOR | LS7266_IOR_ENABLE_AB);
    bus.out(control, LS7266_BOTH | LS7266_COUNT_MODE);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_CNTR);
    bus.out(control, LS7266_BOTH | LS7266_COUNT_MODE);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_E);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_FLAGS);
    bus.out(control, LS7266_BOTH | LS7266_RLD_RESET_BP | LS7266_RLD_RESET_CNTR);
    bus.out(control, LS7266_BOTH | LS7266_IOR | LS7266_IOR_ENABLE_AB);
    bus.out(control, LS7266_BOTH | LS7266_IDR | LS7266_IDR_DISABLE_INDEX);
}

// Tests one channel through its own ports with three test bytes. Returns the
// read-back bytes that differ from them, 0..3.
int test_channel(PortBus& bus, std::uint16_t data, std::uint16_t control,
                 std::uint8_t b0, std::uint8_t b1, std::uint8_t b2)
{
    bus.out(control, LS7266_RLD_RESET_BP);
    bus.out(data, b0);
    bus.out(data, b1);
    bus.out(data, b2);
    bus.out(control, LS7266_RLD_PR_TO_CNTR);
    bus.out(control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus.out(control, LS7266_RLD_RESET_CNTR);
    bus.out(control, LS7266_RLD_RESET_BP);
    int mismatches = 0;
    mismatches += bus.in(data) != b0;
    mismatches += bus.in(data) != b1;
    mismatches += bus.in(data) != b2;
    return mismatches;
}

void set_port_table(std::uint16_t (&ports)[8])
{
    for (int i = 0; i < 8; ++i)
        ports[i] = static_cast<std::uint16_t>(LS7266_BASE + i);
}

}  // namespace

CounterCard::CounterCard(PortBus& bus) : bus_(bus)
{
    set_port_table(ports_);
}

CardTestResult CounterCard::card_init_and_test()
{
    set_port_table(ports_);

    CardTestResult result;
    configure_device(bus_, ports_[0], ports_[1]);
    result.first_pair = static_cast<std::uint16_t>(
        test_channel(bus_, ports_[0], ports_[1], 0x01, 0x02, 0x03) +
        test_channel(bus_, ports_[2], ports_[3], 0x04, 0x05, 0x06));
    configure_device(bus_, ports_[4], ports_[5]);
    result.second_pair = static_cast<std::uint16_t>(
        test_channel(bus_, ports_[4], ports_[5], 0x07, 0x08, 0x09) +
        test_channel(bus_, ports_[6], ports_[7], 0x0A, 0x0B, 0x0C));
    return result;
}

std::int32_t CounterCard::read_channel(int n)
{
    const std::uint16_t data = ports_[2 * (n - 1)], control = ports_[2 * (n - 1) + 1];
    bus_.out(control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus_.out(control, LS7266_RLD_RESET_BP);
    std::uint32_t count = bus_.in(data);
    count |= std::uint32_t{bus_.in(data)} << 8;
    count |= std::uint32_t{bus_.in(data)} << 16;
    if (count & LS7266_SIGN_BIT)
        count |= ~LS7266_COUNTER_MASK;
    return static_cast<std::int32_t>(count);
}

void CounterCard::load_channel(int n, std::int32_t value)
{
    const std::uint16_t data = ports_[2 * (n - 1)], control = ports_[2 * (n - 1) + 1];
    const std::uint32_t preset = static_cast<std::uint32_t>(value) & LS7266_COUNTER_MASK;
    bus_.out(control, LS7266_RLD_RESET_BP);
    bus_.out(data, static_cast<std::uint8_t>(preset));
    bus_.out(data, static_cast<std::uint8_t>(preset >> 8));
    bus_.out(data, static_cast<std::uint8_t>(preset >> 16));
    bus_.out(control, LS7266_RLD_PR_TO_CNTR);
    bus_.out(control, LS7266_BOTH | LS7266_RLD_CNTR_TO_OL);
    bus_.out(control, LS7266_RLD_RESET_BP);
}
