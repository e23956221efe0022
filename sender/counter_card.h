// SPDX-License-Identifier: MIT
// Driver of the counter card: two LS7266R1-type dual-axis 24-bit quadrature
// counters at ports 0x220..0x227, channel 1 = X, 2 = Y, 3 = Z, 4 = W.
#pragma once

#include <cstdint>

#include "platform/ls7266.h"
#include "platform/ports.h"

// Self-test result: mismatching read-back bytes per channel pair, 0..6 each.
// 0 means the pair answered correctly.
struct CardTestResult {
    std::uint16_t first_pair = 0;   // channels 1-2
    std::uint16_t second_pair = 0;  // channels 3-4
};

class CounterCard {
public:
    explicit CounterCard(PortBus& bus);

    // Configures both devices and tests all four channels. Nothing is retried;
    // a failed test does not stop the remaining steps.
    CardTestResult card_init_and_test();

    // n = 1..4. The channel's 24-bit count widened to 32 bits with its sign.
    std::int32_t read_channel(int n);

    // n = 1..4. Sets the channel's counter to the low 24 bits of value.
    void load_channel(int n, std::int32_t value);

private:
    PortBus& bus_;
    // The port table: data 1, control 1, data 2, control 2, ... control 4.
    Ls7266Ports ports_[LS7266_CHANNELS];
};
