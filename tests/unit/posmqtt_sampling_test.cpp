// Which datagrams posmqtt lets the kernel hand it: fast senders sampled, at
// least 2000 a second of each, every other sender whole; and when a new plan
// may follow the one in force. Rates are what the feed counted under the
// sampling in force.
#include "tools/posmqtt/sampling.h"

#include <gtest/gtest.h>

#include <vector>

void PrintTo(const Sampling& s, std::ostream* out)
{
    *out << "one in " << s.one_in << ", whole:";
    for (int i = 0; i < s.whole_count; ++i)
        *out << " " << std::hex << s.whole[i] << std::dec;
}

namespace {

constexpr std::uint32_t a = 0xc6120001, b = 0xc6120003, c = 0xc6120004;

SenderView sender(std::uint32_t address, std::uint32_t rate, Signal signal = Signal::live)
{
    SenderView v;
    v.address = address;
    v.rate = rate;
    v.signal = signal;
    return v;
}

Sampling sampled(unsigned one_in, std::vector<std::uint32_t> whole = {})
{
    Sampling s;
    s.one_in = one_in;
    for (std::uint32_t w : whole)
        s.whole[s.whole_count++] = w;
    return s;
}

TEST(PosmqttSampling, FastSendersSampledToAtLeastTheFloorTheOthersWhole)
{
    struct Case {
        const char* what;
        std::vector<SenderView> senders;
        Sampling current;
        Sampling expected;
    };
    std::vector<SenderView> many_slow;
    for (std::uint32_t i = 0; i < 17; ++i)
        many_slow.push_back(sender(0x0a000000 + i, 100));
    many_slow.push_back(sender(a, 150000));
    const Case cases[] = {
        {"nobody", {}, {}, sampled(1)},
        {"one slow sender", {sender(a, 100)}, {}, sampled(1)},
        {"flat out", {sender(a, 150000)}, {}, sampled(64)},
        {"100 000 a second", {sender(a, 100000)}, {}, sampled(32)},
        {"10 000 a second", {sender(a, 10000)}, {}, sampled(4)},
        {"just fast enough", {sender(a, 8000)}, {}, sampled(4)},
        {"just too slow", {sender(a, 7999)}, {}, sampled(1)},
        {"fast beside slow", {sender(a, 150000), sender(b, 50)}, {}, sampled(64, {b})},
        {"the slowest fast one decides", {sender(a, 150000), sender(b, 20000)}, {}, sampled(8, {})},
        {"counted under sampling", {sender(a, 2343)}, sampled(64), sampled(64)},
        {"counted under sampling, whole beside", {sender(a, 2343), sender(b, 50)}, sampled(64, {b}), sampled(64, {b})},
        {"a quiet sender comes whole", {sender(a, 2343), sender(b, 0, Signal::stale)}, sampled(64), sampled(64, {b})},
        {"one asked for and not heard", {sender(a, 150000), sender(b, 0, Signal::waiting)}, {}, sampled(64, {b})},
        {"a sampled sender slowed down", {sender(a, 100)}, sampled(64), sampled(1)},
        {"more slow senders than fit", many_slow, {}, sampled(1)},
        {"the fast one went quiet", {sender(a, 0, Signal::stale), sender(c, 10)}, sampled(64, {c}), sampled(1)},
    };
    for (const Case& k : cases)
        EXPECT_EQ(plan_sampling(k.senders.data(), static_cast<int>(k.senders.size()), k.current), k.expected)
            << k.what;
}

TEST(PosmqttSampling, NewAndSlowSendersComeWholeAtOnceOtherChangesAfterTwoWindows)
{
    Sampler sampler;
    struct Step {
        std::uint64_t now_us;
        std::vector<SenderView> senders;  // rates as counted under the sampling in force
        bool changed;
        Sampling expected;
    };
    const Step steps[] = {
        {10'000'000, {sender(a, 150000)}, true, sampled(64)},
        // The first window under the new sampling: what the feed counts is mixed
        // and says nothing yet.
        {10'500'000, {sender(a, 1590)}, false, sampled(64)},
        // A new sender, heard once through the sampling: whole at once.
        {10'600'000, {sender(a, 1590), sender(b, 1)}, true, sampled(64, {b})},
        {11'000'000, {sender(a, 1590), sender(b, 1)}, false, sampled(64, {b})},
        // Settled: 1590 a second under one in 64 is 101 760 on the wire; one in 32.
        {12'000'000, {sender(a, 1590), sender(b, 50)}, true, sampled(32, {b})},
        // The fast one stops: whole at once, the rest after two windows.
        {12'500'000, {sender(a, 0, Signal::stale), sender(b, 50)}, true, sampled(32, {b, a})},
        {13'000'000, {sender(a, 0, Signal::stale), sender(b, 50)}, false, sampled(32, {b, a})},
        {14'000'000, {sender(a, 0, Signal::stale), sender(b, 50)}, true, sampled(1)},
        // Back flat out: sampled again once everything-through has held two
        // windows, the rates counted under it.
        {14'100'000, {sender(a, 150000), sender(b, 50)}, false, sampled(1)},
        {16'100'000, {sender(a, 150000), sender(b, 50)}, true, sampled(64, {b})},
    };
    for (const Step& s : steps) {
        EXPECT_EQ(sampler.update(s.senders.data(), static_cast<int>(s.senders.size()), s.now_us), s.changed)
            << "at " << s.now_us;
        EXPECT_EQ(sampler.current(), s.expected) << "at " << s.now_us;
    }
}

}  // namespace
