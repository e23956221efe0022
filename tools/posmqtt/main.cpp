// SPDX-License-Identifier: MIT
// posmqtt: every sender's positions on the shop's MQTT broker. Listens to the
// position datagrams of every sender on the segment (UDP port 1001, through
// the receiving layer and the network stack) and publishes them to a broker at
// a rate a network and a database can take, with each sender's status and the
// bridge's own. One thread, one event loop: the datagrams, the broker's socket
// and the stop signals are waited for together, and nothing blocks.

#include "base/exit_status.h"
#include "base/failure.h"
#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/host_name.h"
#include "platform/netstack.h"
#include "receiver/position_receiver.h"
#include "tools/posmqtt/broker_link.h"
#include "tools/posmqtt/messages.h"
#include "tools/posmqtt/options.h"
#include "tools/posmqtt/publisher.h"
#include "tools/posmqtt/sampling.h"
#include "tools/posmqtt/system_io.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

// With this many datagrams a second or more coming in, the loop lets them wait
// in the receive area for up to hold_most_us instead of waking for each: only
// the newest of each sender counts.
constexpr std::uint32_t hold_from_rate = 1000;
constexpr std::uint64_t hold_most_us = 20'000;

SenderView views[feed_max_senders];

// The timeout of a wait until `wake_us` (0: none), in whole milliseconds rounded up.
int timeout_until(std::uint64_t wake_us, std::uint64_t now_us)
{
    if (wake_us == 0) return -1;
    if (wake_us <= now_us) return 0;
    const std::uint64_t ms = (wake_us - now_us + 999) / 1000;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

// The soonest of the times given, 0 standing for none.
std::uint64_t soonest(std::initializer_list<std::uint64_t> times)
{
    std::uint64_t best = 0;
    for (std::uint64_t t : times)
        if (t != 0 && (best == 0 || t < best)) best = t;
    return best;
}

// The clean end: the bridge's own "offline", then DISCONNECT, written out
// before the program ends; a second stop signal ends it at once.
void end_cleanly(BrokerLink& link, const std::string& bridge_topic)
{
    const int signals_before = stop_signals_seen();
    link.close_cleanly(bridge_topic, bridge_offline);
    while (!link.closed() && stop_signals_seen() == signals_before) {
        const std::uint64_t now = monotonic_microseconds();
        WaitFor what;
        what.wake_for_datagrams = false;
        what.broker_fd = link.fd();
        what.broker_write = link.wants_write();
        Woken woken;
        if (!wait_for_events(what, timeout_until(link.next_timer_us(), now), woken)) return;
        const std::uint64_t later = monotonic_microseconds();
        if (woken.broker_read || woken.broker_write) link.service(later, woken.broker_hung_up);
        link.tick(later);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const PosmqttOptions options = parse_options(argc, argv, host_name());

    BrokerSettings broker;
    broker.host = options.host;
    broker.port = options.port;
    broker.client_id = options.client_id;
    broker.username = options.username;
    broker.cafile = options.cafile;
    broker.will_topic = bridge_status_topic(options.topic, options.client_id);
    broker.will_payload = std::string(bridge_offline);
    if (!options.password_file.empty()) {
        bool others_may_read = false;
        std::string error;
        if (!read_secret_file(options.password_file, broker.password, others_may_read, error)) {
            std::fprintf(stderr, "posmqtt: %s\n", error.c_str());
            return exit_failure;
        }
        broker.have_password = true;
        if (others_may_read)
            std::fprintf(stderr, "posmqtt: warning: %s can be read by every user of this host (chmod o-r)\n",
                         options.password_file.c_str());
    }

    if (!catch_stop_signals())
        fail(exit_failure, "posmqtt: " + cannot("catch the stop signals", errno), stderr);

    netstack_start();  // ends the program with the stack's own status when it cannot start
    PositionReceiver receiver("posmqtt", monotonic_microseconds());
    receiver.open();

    BrokerLink link;
    {
        std::string error;
        if (!link.open(broker, error)) {
            std::fprintf(stderr, "posmqtt: %s\n", error.c_str());
            return exit_failure;
        }
    }

    if (options.from_given)
        if (const std::string warning = receiver.select(options.from); !warning.empty())
            std::fprintf(stderr, "%s\n", warning.c_str());
    PublisherSettings publishing;
    publishing.prefix = options.topic;
    publishing.rate = options.rate;
    publishing.only_one = options.from_given;
    publishing.only = options.from;
    publishing.only_these = options.senders;
    publishing.max_senders = options.max_senders;
    Publisher publisher(publishing);
    const std::string bridge_topic = bridge_status_topic(options.topic, options.client_id);
    std::vector<Outgoing> outgoing;
    outgoing.reserve(4 * feed_max_senders);
    Sampler sampler;
    bool sampling = options.kernel_sampling;
    std::string report;
    // The count of datagrams from outside the subnets, on the broker at most
    // once a second when it changed.
    const std::string ignored_topic = bridge_ignored_topic(options.topic, options.client_id);
    std::uint64_t ignored_published = 0, ignored_at_us = 0;

    while (stop_signals_seen() == 0) {
        // Everything waiting, oldest first: the newest of each sender stays.
        const Drained drained = receiver.drain();
        if (drained.error != 0) {
            std::fprintf(stderr, "%s\n", receiver.failure_text(drained.error).c_str());
            return exit_failure;
        }

        const std::uint64_t now = monotonic_microseconds();
        if (receiver.outside_report(now, report)) std::fprintf(stderr, "%s\n", report.c_str());
        link.tick(now);
        if (link.take_new_connection()) {
            link.publish(bridge_topic, bridge_online);
            publisher.resend_all();
            ignored_published = 0;
            ignored_at_us = 0;
        }
        const std::uint64_t ignored = receiver.feed().outside_subnet();
        if (link.connected() && ignored != ignored_published && now - ignored_at_us >= 1'000'000) {
            link.publish(ignored_topic, ignored_payload(ignored));
            ignored_published = ignored;
            ignored_at_us = now;
        }
        const int heard = receiver.senders(views, feed_max_senders, now);
        std::uint64_t total_rate = 0;
        for (int i = 0; i < heard; ++i)
            total_rate += views[i].rate;
        if (sampling && sampler.update(views, heard, now)) {
            const Sampling& plan = sampler.current();
            if (const int error = udp_sample_sources(receiver.endpoint(), plan.one_in, plan.sampled, plan.count);
                error != 0) {
                const std::string warning = "posmqtt: " + cannot("sample the datagrams in the kernel", -error);
                std::fprintf(stderr, "%s; taking every one\n", warning.c_str());
                sampling = false;
            }
        }
        // While earlier messages still wait for the socket, the newer state
        // waits here instead of piling up behind them.
        if (link.connected() && !link.busy()) {
            outgoing.clear();
            publisher.update(views, heard, now, wall_clock_us(), outgoing);
            for (const Outgoing& message : outgoing)
                link.publish(message.topic, message.payload);
        }

        // Wait for a datagram, the broker, a stop signal or the next thing due:
        // a change held back by the rate limit, a sender going stale, the
        // link's timer. Under a heavy load the datagrams wait in the receive
        // area for a while, when it holds what comes meanwhile: one wakeup
        // takes many.
        const ReceiveWait wait = receiver.plan_wait(
            now, soonest({link.connected() ? publisher.next_due_us() : 0, link.next_timer_us()}),
            total_rate >= hold_from_rate && !drained.more ? hold_most_us : 0);
        WaitFor what;
        what.datagram_fd = receiver.fd();
        what.wake_for_datagrams = wait.wake_for_datagrams;
        what.broker_fd = link.fd();
        what.broker_write = link.wants_write();
        Woken woken;
        if (!wait_for_events(what, drained.more ? 0 : wait.timeout_ms, woken))
            fail(exit_failure, "posmqtt: " + cannot("wait for datagrams and the broker", errno), stderr);
        const std::uint64_t later = monotonic_microseconds();
        if (woken.broker_read || woken.broker_write) link.service(later, woken.broker_hung_up);
    }

    end_cleanly(link, bridge_topic);
    return exit_ok;
}
