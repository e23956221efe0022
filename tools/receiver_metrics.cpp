// SPDX-License-Identifier: MIT
// The receiving's metrics (see receiver_metrics.h).
#include "tools/receiver_metrics.h"

#include "platform/ipv4_text.h"

#include <string>
#include <vector>

// Merges up to three sources of senders into one list, then writes it as metrics text: the
// receiver's own list comes first, then its selected sender, then the caller's extras. Each
// per-sender family is opened once and followed by one sample per sender, labelled with its
// address. The receiver-wide counters come last and are written even when the list is empty.
void append_receiver_metrics(MetricsText& out, PositionReceiver& receiver, std::uint64_t now_us,
                             const SenderView* also, int also_count)
{
    // Full size first, because senders() fills it through a raw pointer; the returned count then
    // trims it.
    std::vector<SenderView> senders(feed_max_senders);
    senders.resize(static_cast<std::size_t>(receiver.senders(senders.data(), feed_max_senders, now_us)));
    const FeedView v = receiver.view(now_us);
    // The first view of an address wins; a second would repeat a label set within a family, which
    // Prometheus does not allow.
    const auto add = [&senders](const SenderView& s) {
        if (s.address == 0) return;
        for (const SenderView& known : senders)
            if (known.address == s.address) return;
        senders.push_back(s);
    };
    if (v.have_selected) add(v.selected);
    // With the defaults the count is 0, so the null pointer is never read.
    for (int i = 0; i < also_count; ++i)
        add(also[i]);
    const int count = static_cast<int>(senders.size());
    // names[i] pairs with senders[i], so the list must not change from here on.
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i)
        names.push_back(ipv4_text(senders[i].address));

    out.family("posreadout_sender_datagrams_per_second", "Datagrams a second from the sender, over the last whole second.",
               "gauge");
    for (int i = 0; i < count; ++i)
        out.sample("posreadout_sender_datagrams_per_second", {{"sender", names[i]}},
                   std::uint64_t{senders[i].rate});
    out.family("posreadout_sender_age_seconds", "Seconds since the last datagram of the sender.", "gauge");
    // Dividing by a double keeps the fraction: 250000 us gives 0.25.
    for (int i = 0; i < count; ++i)
        out.sample("posreadout_sender_age_seconds", {{"sender", names[i]}}, senders[i].age_us / 1e6);
    out.family("posreadout_sender_live", "1 while the sender is live (a datagram within 0.5 s), else 0.", "gauge");
    for (int i = 0; i < count; ++i)
        out.sample("posreadout_sender_live", {{"sender", names[i]}},
                   std::uint64_t{senders[i].liveness == Liveness::live});
    out.family("posreadout_sender_datagrams_total", "Position datagrams taken from the sender.", "counter");
    for (int i = 0; i < count; ++i)
        out.sample("posreadout_sender_datagrams_total", {{"sender", names[i]}}, senders[i].datagrams);

    out.counter("posreadout_kernel_drops_total", "Datagrams the kernel dropped for want of room in the receive area.",
                v.kernel_drops);
    out.counter("posreadout_outside_subnet_total", "Datagrams from outside the interface's subnets, ignored.",
                v.outside_subnet);
    out.counter("posreadout_odd_sized_total", "Datagrams not 16 bytes long, ignored.", v.odd_sized);
}
