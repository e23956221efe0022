// The sampling plan of posmqtt's receive socket (see sampling.h).

#include "tools/posmqtt/sampling.h"

#include <algorithm>

namespace {

bool whole_in(const Sampling& plan, std::uint32_t address)
{
    return std::find(plan.whole, plan.whole + plan.whole_count, address) != plan.whole + plan.whole_count;
}

// Its rate on the wire: what the feed counted, times the sampling it was under.
std::uint64_t true_rate(const SenderView& s, const Sampling& current)
{
    const bool sampled = current.one_in > 1 && !whole_in(current, s.address);
    return static_cast<std::uint64_t>(s.rate) * (sampled ? current.one_in : 1);
}

// The senders as the plan sees them: the slowest of the fast ones, and every
// other one (to come through whole).
struct Split {
    std::uint64_t slowest_fast = 0;  // 0: none is fast
    int whole_count = 0;
    std::uint32_t whole[sampling_most_whole] = {};
    bool room = true;  // all the others fit in `whole`
};

Split split(const SenderView* senders, int count, const Sampling& current)
{
    Split out;
    for (int i = 0; i < count; ++i) {
        const SenderView& s = senders[i];
        const std::uint64_t rate = true_rate(s, current);
        if (s.signal == Signal::live && rate >= sample_from_rate)
            out.slowest_fast = out.slowest_fast == 0 ? rate : std::min(out.slowest_fast, rate);
        else if (out.whole_count < sampling_most_whole)
            out.whole[out.whole_count++] = s.address;
        else
            out.room = false;
    }
    return out;
}

}  // namespace

Sampling plan_sampling(const SenderView* senders, int count, const Sampling& current)
{
    const Split parts = split(senders, count, current);
    if (parts.slowest_fast == 0 || !parts.room)
        return Sampling{};
    unsigned one_in = 1;
    while (one_in < sampling_most_one_in && parts.slowest_fast / (one_in * 2) >= sample_floor_per_second)
        one_in *= 2;
    if (one_in == 1)
        return Sampling{};
    Sampling plan;
    plan.one_in = one_in;
    plan.whole_count = parts.whole_count;
    std::copy(parts.whole, parts.whole + parts.whole_count, plan.whole);
    return plan;
}

bool Sampler::update(const SenderView* senders, int count, std::uint64_t now_us)
{
    const Sampling next = plan_sampling(senders, count, current_);
    if (next == current_)
        return false;
    if (now_us - since_us_ >= sampling_settle_us) {
        current_ = next;
        since_us_ = now_us;
        return true;
    }
    // Not settled: only the senders not fast now join the whole ones.
    if (current_.one_in == 1)
        return false;  // every datagram comes through already
    const Split parts = split(senders, count, current_);
    Sampling wider = current_;
    for (int i = 0; i < parts.whole_count && parts.room; ++i) {
        if (whole_in(wider, parts.whole[i]))
            continue;
        if (wider.whole_count == sampling_most_whole)
            break;
        wider.whole[wider.whole_count++] = parts.whole[i];
    }
    if (!parts.room || wider.whole_count < parts.whole_count) {
        wider = Sampling{};  // too many to let through whole: everything comes through
        since_us_ = now_us;
    }
    if (wider == current_)
        return false;
    current_ = wider;
    return true;
}
