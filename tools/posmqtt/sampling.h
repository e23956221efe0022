// SPDX-License-Identifier: MIT
// Which of the datagrams on the segment posmqtt takes. A sender flat out sends
// 100 000 datagrams a second and more, and taking each one from the kernel
// costs more than everything else posmqtt does together; yet only the
// sender's newest position (at most --rate times a second) and whether it
// still sends matter here. So the kernel samples the datagrams of the senders
// known to be fast at random before they reach posmqtt, keeping at least
// sample_floor_per_second of each, and lets every datagram of every other
// sender through (a new one, a slow one): positions stay fresh to within a
// millisecond, and the rule of half a second for "stale" cannot misfire.
// Only with --kernel-sampling: the kernel counts every datagram the filter
// leaves out as a UDP receive error of the host (InErrors), which monitoring
// reports as a fault; without it posmqtt takes every datagram, in batches.
#pragma once

#include "receiver/position_feed.h"

#include <cstdint>

// At least this many datagrams a second of every sampled sender come through.
inline constexpr std::uint32_t sample_floor_per_second = 2000;
// Senders that send at least this many datagrams a second are sampled.
inline constexpr std::uint32_t sample_from_rate = 4 * sample_floor_per_second;
// Most senders sampled at once; further fast ones come through whole.
inline constexpr int sampling_most_senders = 16;
// At most one datagram in this many is kept.
inline constexpr unsigned sampling_most_one_in = 64;
// The rates a new sampling rests on are those the feed counted under the one
// before, over its last whole window: a sampling holds at least two windows
// before it samples more (or more thinly).
inline constexpr std::uint64_t sampling_settle_us = 2 * feed_rate_window_us;

struct Sampling {
    unsigned one_in = 1;  // of the sampled senders' datagrams, one in this many comes (a power of two)
    int count = 0;        // senders sampled; 0: every datagram comes
    std::uint32_t sampled[sampling_most_senders] = {};  // IPv4, host byte order
    bool operator==(const Sampling& other) const;       // the same datagrams come through
};

// The plan for the senders as the feed sees them under `current` (the rate it
// counts of a sampled sender is what came through).
Sampling plan_sampling(const SenderView* senders, int count, const Sampling& current);

// Keeps the plan in force. A sampled sender that slowed down or went quiet
// comes through whole at once; any other change waits until the sampling in
// force has held for sampling_settle_us, so that the rates it rests on were
// counted under it.
class Sampler {
public:
    const Sampling& current() const { return current_; }
    // True when the plan changed and the kernel is to get the new one.
    bool update(const SenderView* senders, int count, std::uint64_t now_us);

private:
    Sampling current_;
    std::uint64_t since_us_ = 0;
};
