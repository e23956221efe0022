// SPDX-License-Identifier: MIT
// The sampling plan of posmqtt's receive socket (see sampling.h).

#include "tools/posmqtt/sampling.h"

#include <algorithm>

namespace {

// Chooses which senders the kernel thins out and the one factor they share, from the rates the
// feed counted. Those rates are first scaled back up by the sampling they were counted under, so
// plan_sampling() has to be given the plan in force. Sampler::update() holds that plan and returns
// true when it replaced it.
bool sampled_in(const Sampling& plan, std::uint32_t address)
{
    return std::find(plan.sampled, plan.sampled + plan.count, address) != plan.sampled + plan.count;
}

// Its rate on the wire: what the feed counted, times the sampling it was under.
std::uint64_t true_rate(const SenderView& s, const Sampling& current)
{
    // A sender counted at 2000 under one_in 8 really sends 16000, so it stays fast. Unscaled, it
    // would drop out of the plan as soon as sampling began.
    return static_cast<std::uint64_t>(s.rate) * (sampled_in(current, s.address) ? current.one_in : 1);
}

bool fast(const SenderView& s, const Sampling& current)
{
    return s.liveness == Liveness::live && true_rate(s, current) >= sample_from_rate;
}

}  // namespace

bool Sampling::operator==(const Sampling& other) const
{
    return one_in == other.one_in && count == other.count &&
           std::equal(sampled, sampled + count, other.sampled);
}

Sampling plan_sampling(const SenderView* senders, int count, const Sampling& current)
{
    Sampling plan;
    std::uint64_t slowest = 0;
    for (int i = 0; i < count && plan.count < sampling_most_senders; ++i) {
        if (!fast(senders[i], current)) continue;
        const std::uint64_t rate = true_rate(senders[i], current);
        slowest = slowest == 0 ? rate : std::min(slowest, rate);
        plan.sampled[plan.count++] = senders[i].address;
    }
    unsigned one_in = 1;
    // The slowest sampled sender sets the factor for all: at 16000 a second it doubles to 8, since
    // 16000 / 8 is still 2000 and 16000 / 16 is not.
    while (one_in < sampling_most_one_in && slowest / (one_in * 2) >= sample_floor_per_second)
        one_in *= 2;
    if (one_in == 1) return Sampling{};
    plan.one_in = one_in;
    return plan;
}

bool Sampler::update(const SenderView* senders, int count, std::uint64_t now_us)
{
    const Sampling next = plan_sampling(senders, count, current_);
    if (next == current_) return false;
    if (now_us - since_us_ >= sampling_settle_us) {
        current_ = next;
        since_us_ = now_us;
        return true;
    }
    // Not settled: only the sampled senders that are not fast any more leave
    // the sampling, to come through whole.
    Sampling kept;
    kept.one_in = current_.one_in;
    for (int i = 0; i < current_.count; ++i) {
        const std::uint32_t address = current_.sampled[i];
        const SenderView* s = std::find_if(senders, senders + count,
                                           [&](const SenderView& v) { return v.address == address; });
        if (s != senders + count && fast(*s, current_)) kept.sampled[kept.count++] = address;
    }
    if (kept.count == 0) kept = Sampling{};
    if (kept == current_) return false;
    // since_us_ stays as it is: one_in has not changed, so dropping senders does not restart the
    // wait.
    current_ = kept;
    return true;
}
