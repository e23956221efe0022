// SPDX-License-Identifier: MIT
// The counter card's registers: two LS7266R1 dual-axis 24-bit quadrature
// counters at eight consecutive byte ports, and the bits of the bytes written
// to them. The driver, the simulated card and the ports layer all take the
// card's layout and the chip's command bytes from here.
//
// Names follow the chip's data sheet: RLD reset and load signal decoders, CMR
// counter mode register, IOR input/output control register, IDR index control
// register; BP byte pointer, CNTR counter, PR preset register, OL output latch,
// PSC filter clock prescaler; BT, CT, CPT, S, E the borrow toggle, carry toggle,
// compare toggle, sign and error flags. The chip calls its two counters X and Y.
#pragma once

#include <cstdint>

// ---- The card ------------------------------------------------------------------

constexpr std::uint16_t LS7266_BASE = 0x220;  // card base address: data port of channel 1
constexpr int LS7266_CHANNELS = 4;            // channels 1..4; 1-2 on the first device, 3-4 on the second
constexpr int LS7266_DEVICE_CHANNELS = 2;     // X and Y counters of one device
constexpr std::uint16_t LS7266_PORTS = 8;  // a data port and, at the next address, a control port per channel

// The two ports of one channel.
struct Ls7266Ports {
    std::uint16_t data;     // write: preset register byte; read: output latch byte
    std::uint16_t control;  // write: control byte; read: flag register
};

// channel = 1..4.
constexpr Ls7266Ports ls7266_ports(int channel)
{
    const auto data = static_cast<std::uint16_t>(LS7266_BASE + 2 * (channel - 1));
    return {data, static_cast<std::uint16_t>(data + 1)};
}

// The channel (1..4) whose data or control port `port` is; 0 for a port off the card.
constexpr int ls7266_channel_of(std::uint16_t port)
{
    const unsigned offset = static_cast<unsigned>(port) - LS7266_BASE;
    return port >= LS7266_BASE && offset < LS7266_PORTS ? static_cast<int>(offset / 2) + 1 : 0;
}

// True for a channel's control port, false for its data port.
constexpr bool ls7266_is_control(std::uint16_t port) { return (port - LS7266_BASE) % 2 == 1; }

// ---- Counter, preset register and output latch -----------------------------------

constexpr int LS7266_COUNTER_BITS =
    24;  // 24-bit counter, preset register and output latch, 3 bytes low first
constexpr std::uint32_t LS7266_COUNTER_MASK = (std::uint32_t{1} << LS7266_COUNTER_BITS) - 1;
constexpr std::uint32_t LS7266_SIGN_BIT = std::uint32_t{1}
                                          << (LS7266_COUNTER_BITS - 1);  // count as two's complement
constexpr int LS7266_REGISTER_BYTES =
    3;  // PR and OL bytes the byte pointer steps through, then back to byte 0

// ---- Control byte -----------------------------------------------------------------

constexpr std::uint8_t LS7266_BOTH = 0x80;         // D7: X and Y, whichever counter's control port is written
constexpr std::uint8_t LS7266_SELECT_MASK = 0x60;  // D6-D5: register select
constexpr std::uint8_t LS7266_VALUE_MASK = 0x1F;   // D4-D0: what goes to the selected register

// Reset and load signal decoders (register select 00)
constexpr std::uint8_t LS7266_RLD = 0x00;                // select RLD
constexpr std::uint8_t LS7266_RLD_RESET_BP = 0x01;       // reset byte pointer
constexpr std::uint8_t LS7266_RLD_RESET_MASK = 0x06;     // D2-D1: the reset
constexpr std::uint8_t LS7266_RLD_RESET_CNTR = 0x02;     // reset CNTR
constexpr std::uint8_t LS7266_RLD_RESET_FLAGS = 0x04;    // reset BT, CT, CPT and S flags
constexpr std::uint8_t LS7266_RLD_RESET_E = 0x06;        // reset E flag
constexpr std::uint8_t LS7266_RLD_TRANSFER_MASK = 0x18;  // D4-D3: the transfer, after the resets
constexpr std::uint8_t LS7266_RLD_PR_TO_CNTR = 0x08;     // transfer PR to CNTR
constexpr std::uint8_t LS7266_RLD_CNTR_TO_OL = 0x10;     // transfer CNTR to OL
constexpr std::uint8_t LS7266_RLD_PR0_TO_PSC = 0x18;     // transfer PR0 to PSC

// Counter mode register (register select 01)
constexpr std::uint8_t LS7266_CMR = 0x20;                  // select CMR
constexpr std::uint8_t LS7266_CMR_BINARY = 0x00;           // D0 = 0: binary count (1: BCD)
constexpr std::uint8_t LS7266_CMR_NORMAL = 0x00;           // D2-D1 = 00: normal count, free-running
constexpr std::uint8_t LS7266_CMR_QUADRATURE_MASK = 0x18;  // D4-D3: count mode of the A and B inputs
constexpr std::uint8_t LS7266_CMR_NON_QUADRATURE = 0x00;   // non-quadrature: A clocks, B gives the direction
constexpr std::uint8_t LS7266_CMR_QUADRATURE_X1 = 0x08;    // quadrature x1
constexpr std::uint8_t LS7266_CMR_QUADRATURE_X2 = 0x10;    // quadrature x2
constexpr std::uint8_t LS7266_CMR_QUADRATURE_X4 = 0x18;    // quadrature x4

// Input/output control register (register select 10)
constexpr std::uint8_t LS7266_IOR = 0x40;            // select IOR
constexpr std::uint8_t LS7266_IOR_ENABLE_AB = 0x01;  // D0 = 1: enable A and B inputs

// Index control register (register select 11)
constexpr std::uint8_t LS7266_IDR = 0x60;                // select IDR
constexpr std::uint8_t LS7266_IDR_DISABLE_INDEX = 0x00;  // D0 = 0: disable index

// ---- Flag register (read at a control port) -----------------------------------------

constexpr std::uint8_t LS7266_FLAGS_CLEAR = 0x00;  // no BT, CT, CPT, S or E flag set
