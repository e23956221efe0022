// SPDX-License-Identifier: MIT
// Which datagrams posmqtt lets the kernel hand it: the fast senders sampled,
// at least 2000 a second of each, every other sender (new, slow, quiet) whole;
// and when a new plan may follow the one in force. Rates are what the feed
// counted under the sampling in force.
#include "tools/posmqtt/sampling.h"

#include <gtest/gtest.h>

#include <vector>

void PrintTo(const Sampling& s, std::ostream* out)
{
    *out << "one in " << s.one_in << " of";
    for (int i = 0; i < s.count; ++i)
        *out << " " << std::hex << s.sampled[i] << std::dec;
}

namespace {

constexpr std::uint32_t a = 0xc6120001, b = 0xc6120003, c = 0xc6120004;

SenderView sender(std::uint32_t address, std::uint32_t rate, Liveness liveness = Liveness::live)
{
    SenderView v;
    v.address = address;
    v.rate = rate;
    v.liveness = liveness;
    return v;
}

Sampling sampled(unsigned one_in, std::vector<std::uint32_t> senders = {})
{
    Sampling s;
    s.one_in = one_in;
    for (std::uint32_t address : senders)
        s.sampled[s.count++] = address;
    return s;
}

TEST(PosmqttSampling, FastSendersSampledToAtLeastTheFloorEveryOtherWhole)
{
    struct Case {
        const char* what;
        std::vector<SenderView> senders;
        Sampling current;
        Sampling expected;
    };
    std::vector<SenderView> many_fast;
    std::vector<std::uint32_t> first_sixteen;
    for (std::uint32_t i = 0; i < 17; ++i) {
        many_fast.push_back(sender(0x0a000000 + i, 150000));
        if (i < 16) first_sixteen.push_back(0x0a000000 + i);
    }
    // clang-format off
    const Case cases[] = {
        {"nobody", {}, {}, sampled(1)},
        {"one slow sender", {sender(a, 100)}, {}, sampled(1)},
        {"flat out", {sender(a, 150000)}, {}, sampled(64, {a})},
        {"100 000 a second", {sender(a, 100000)}, {}, sampled(32, {a})},
        {"10 000 a second", {sender(a, 10000)}, {}, sampled(4, {a})},
        {"just fast enough", {sender(a, 8000)}, {}, sampled(4, {a})},
        {"just too slow", {sender(a, 7999)}, {}, sampled(1)},
        {"fast beside slow", {sender(a, 150000), sender(b, 50)}, {}, sampled(64, {a})},
        {"the slowest fast one decides", {sender(a, 150000), sender(b, 20000)}, {}, sampled(8, {a, b})},
        {"counted under sampling", {sender(a, 2343)}, sampled(64, {a}), sampled(64, {a})},
        {"a new one flat out beside", {sender(a, 2343), sender(b, 150000)}, sampled(64, {a}), sampled(64, {a, b})},
        {"a sampled one went quiet", {sender(a, 0, Liveness::stale), sender(b, 2343)}, sampled(64, {a, b}),
         sampled(64, {b})},
        {"a sampled one slowed down", {sender(a, 100)}, sampled(64, {a}), sampled(1)},
        {"one asked for and not heard", {sender(a, 150000), sender(b, 0, Liveness::waiting)}, {}, sampled(64, {a})},
        {"more fast senders than are sampled", many_fast, {}, sampled(64, first_sixteen)},
    };
    // clang-format on
    for (const Case& k : cases)
        EXPECT_EQ(plan_sampling(k.senders.data(), static_cast<int>(k.senders.size()), k.current), k.expected)
            << k.what;
}

TEST(PosmqttSampling, ASenderNotFastAnyMoreComesWholeAtOnceOtherChangesAfterTwoWindows)
{
    Sampler sampler;
    struct Step {
        std::uint64_t now_us;
        std::vector<SenderView> senders;  // rates as counted under the sampling in force
        bool changed;
        Sampling expected;
    };
    // clang-format off
    const Step steps[] = {
        {10'000'000, {sender(a, 150000)}, true, sampled(64, {a})},
        // The first window under the new sampling: what the feed counts is
        // mixed and says nothing yet.
        {10'500'000, {sender(a, 1590)}, false, sampled(64, {a})},
        // A new sender flat out comes whole until the sampling has settled.
        {10'600'000, {sender(a, 1590), sender(b, 150000)}, false, sampled(64, {a})},
        // Settled: 1590 a second under one in 64 is 101 760 on the wire; one in 32.
        {12'000'000, {sender(a, 1590), sender(b, 150000)}, true, sampled(32, {a, b})},
        // One stops: whole at once; so does the other.
        {12'500'000, {sender(a, 0, Liveness::stale), sender(b, 4700)}, true, sampled(32, {b})},
        {13'000'000, {sender(a, 0, Liveness::stale), sender(b, 4700)}, false, sampled(32, {b})},
        {13'500'000, {sender(a, 0, Liveness::stale), sender(b, 0, Liveness::stale)}, true, sampled(1)},
        // Back flat out, counted whole for two windows since the last plan.
        {14'000'000, {sender(a, 150000), sender(b, 0, Liveness::stale)}, true, sampled(64, {a})},
    };
    // clang-format on
    for (const Step& s : steps) {
        EXPECT_EQ(sampler.update(s.senders.data(), static_cast<int>(s.senders.size()), s.now_us), s.changed)
            << "at " << s.now_us;
        EXPECT_EQ(sampler.current(), s.expected) << "at " << s.now_us;
    }
}

}  // namespace
