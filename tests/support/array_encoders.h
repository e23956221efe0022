// SPDX-License-Identifier: MIT
// Encoders that stand wherever a test (or the bench) puts them: the simulated
// card's EncoderSource as a plain array of four edge counts.
#pragma once

#include <cstdint>

#include "platform/sim_card.h"

struct ArrayEncoders : EncoderSource {
    std::int32_t count[4] = {};
    std::int32_t edges(int channel) override { return count[channel]; }
};
