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
#include "tools/posmqtt/sparkplug_node.h"
#include "tools/posmqtt/system_io.h"
#include "tools/listen_address.h"
#include "tools/metrics_server.h"
#include "tools/metrics_text.h"
#include "tools/receiver_metrics.h"

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#ifndef POSMQTT_VERSION
#define POSMQTT_VERSION "unknown"
#endif

namespace {

// With this many datagrams a second or more coming in, the loop lets them wait
// in the receive area for up to hold_most_us instead of waking for each: only
// the newest of each sender counts.
constexpr std::uint32_t hold_from_rate = 1000;
constexpr std::uint64_t hold_most_us = 20'000;


// The soonest of the times given, 0 standing for none.
std::uint64_t soonest(std::initializer_list<std::uint64_t> times)
{
    std::uint64_t best = 0;
    for (std::uint64_t t : times)
        if (t != 0 && (best == 0 || t < best)) best = t;
    return best;
}

// The clean end: the bridge's own "offline" (and the node's death), then
// DISCONNECT, written out before the program ends; a second stop signal ends
// it at once.
void end_cleanly(BrokerLink* plain, const std::string& bridge_topic, BrokerLink* sparkplug,
                 const SparkplugNode* node)
{
    const int signals_before = stop_signals_seen();
    if (plain != nullptr) plain->close_cleanly(bridge_topic, bridge_offline);
    if (sparkplug != nullptr) sparkplug->close_cleanly(node->death_topic(), node->death_payload(), 1, false);
    auto open = [](BrokerLink* link) { return link != nullptr && !link->closed(); };
    while ((open(plain) || open(sparkplug)) && stop_signals_seen() == signals_before) {
        const std::uint64_t now = monotonic_microseconds();
        WaitFor what;
        what.wake_for_datagrams = false;
        std::uint64_t wake = 0;
        if (open(plain)) {
            what.broker_fd = plain->fd();
            what.broker_write = plain->wants_write();
            wake = plain->next_timer_us();
        }
        if (open(sparkplug)) {
            what.sparkplug_fd = sparkplug->fd();
            what.sparkplug_write = sparkplug->wants_write();
            wake = soonest({wake, sparkplug->next_timer_us()});
        }
        Woken woken;
        if (!wait_for_events(what, timeout_until(wake, now), woken)) return;
        const std::uint64_t later = monotonic_microseconds();
        if (open(plain)) {
            if (woken.broker_read || woken.broker_write) plain->service(later, woken.broker_hung_up);
            plain->tick(later);
        }
        if (open(sparkplug)) {
            if (woken.sparkplug_read || woken.sparkplug_write) sparkplug->service(later, woken.sparkplug_hung_up);
            sparkplug->tick(later);
        }
    }
}

// The password file's first line into the link's settings; a file every
// user may read is used, with a warning.
void read_password(PosmqttOptions& options)
{
    if (options.password_file.empty()) return;
    bool others_may_read = false;
    std::string error;
    if (!read_secret_file(options.password_file, options.broker.password, others_may_read, error)) {
        std::fprintf(stderr, "posmqtt: %s\n", error.c_str());
        std::exit(exit_failure);
    }
    options.broker.have_password = true;
    if (others_may_read)
        std::fprintf(stderr, "posmqtt: warning: %s can be read by every user of this host (chmod o-r)\n",
                     options.password_file.c_str());
}

bool open_link(BrokerLink& link, BrokerSettings& settings)
{
    std::string error;
    if (link.open(settings, error)) return true;
    std::fprintf(stderr, "posmqtt: %s\n", error.c_str());
    return false;
}

// The publishing settings with the bridge's list of senders.
PublisherSettings with_senders_list(const PosmqttOptions& options)
{
    PublisherSettings settings = options.publishing;
    settings.senders_topic = bridge_senders_topic(settings.prefix, options.broker.client_id);
    return settings;
}

// The Sparkplug B edge node on a connection of its own: its will is the
// node's death, which the plain topics' connection cannot also carry.
class SparkplugPart {
public:
    SparkplugPart(const PosmqttOptions& options, BrokerLink& link) : link_(link), node_(node_settings(options))
    {
        link_.make_will_with([this] { return node_.next_will(); });
        link_.subscribe_on_connect(node_.subscriptions(),
                                   [this](std::string_view topic, std::string_view payload) {
                                       const std::uint64_t bad = node_.bad_messages();
                                       node_.message(topic, payload);
                                       if (node_.bad_messages() != bad && !bad_told_) {
                                           bad_told_ = true;
                                           std::fprintf(stderr,
                                                        "posmqtt: ignoring a Sparkplug message on %.*s that is "
                                                        "not a command posmqtt takes (counted; told once)\n",
                                                        static_cast<int>(topic.size()), topic.data());
                                       }
                                   });
        outgoing_.reserve(4 * feed_max_senders);
    }

    BrokerLink& link() { return link_; }
    SparkplugNode& node() { return node_; }

    // The link's news, then what the node has to say now.
    void update(const SenderView* senders, int count, std::uint64_t outside, std::uint64_t now)
    {
        link_.tick(now);
        if (link_.take_new_connection()) node_.connected();
        if (!link_.connected()) {
            node_.disconnected();
            return;
        }
        if (link_.busy()) return;  // the newer state waits for the socket, as the plain topics' does
        outgoing_.clear();
        node_.update(senders, count, count, outside, now, wall_clock_us(), outgoing_);
        for (const SpOutgoing& message : outgoing_)
            link_.publish(message.topic, message.payload, message.qos, false);
    }

    std::uint64_t next_due_us() const { return link_.connected() ? node_.next_due_us() : 0; }

private:
    static SparkplugSettings node_settings(const PosmqttOptions& options)
    {
        SparkplugSettings settings = options.sparkplug_node;
        settings.version = POSMQTT_VERSION;
        return settings;
    }

    BrokerLink& link_;
    SparkplugNode node_;
    std::vector<SpOutgoing> outgoing_;
    bool bad_told_ = false;
};

// The bridge at work: what it keeps from one turn of its loop to the next.
// `link` carries the plain topics (null with --no-plain), `sparkplug` the
// Sparkplug node (null without --sparkplug).
class Bridge {
public:
    Bridge(const PosmqttOptions& options, PositionReceiver& receiver, BrokerLink* link, SparkplugPart* sparkplug)
        : receiver_(receiver),
          link_(link),
          sparkplug_(sparkplug),
          publisher_(with_senders_list(options)),
          bridge_topic_(options.broker.will_topic),
          ignored_topic_(bridge_ignored_topic(options.publishing.prefix, options.broker.client_id)),
          sampling_(options.kernel_sampling)
    {
        outgoing_.reserve(4 * feed_max_senders);
        // What the runs before left on the broker, before anything is published.
        if (link_ != nullptr)
            link_->take_stock(bridge_senders_topic(options.publishing.prefix, options.broker.client_id),
                              bridge_stock_topic(options.publishing.prefix, options.broker.client_id));
    }

    // One turn: the datagrams waiting, the broker, what is due; then the wait
    // for the next thing to do. False (with the message) when the socket fails.
    bool turn();

    // --metrics: the server whose io_context is run after every wait.
    void serve_metrics(boost::asio::io_context& loop, MetricsServer& server)
    {
        metrics_loop_ = &loop;
        metrics_ = &server;
    }
    // The Prometheus text of the receiving and the bridge.
    std::string metrics();

private:
    void publish_plain(int heard, std::uint64_t now);
    void publish_ignored(std::uint64_t now);
    void adopt_stock();
    void sample(int heard, std::uint64_t now);

    PositionReceiver& receiver_;
    BrokerLink* link_;
    SparkplugPart* sparkplug_;
    Publisher publisher_;
    const std::string bridge_topic_;
    // The count of datagrams from outside the subnets, on the broker at most
    // once a second when it changed.
    const std::string ignored_topic_;
    std::uint64_t ignored_published_ = 0, ignored_at_us_ = 0;
    SenderView views_[feed_max_senders];  // the feed's senders of this turn
    std::vector<Outgoing> outgoing_;
    bool adopted_ = false;  // what the runs before left is taken in
    Sampler sampler_;
    bool sampling_;
    std::string report_;
    boost::asio::io_context* metrics_loop_ = nullptr;
    MetricsServer* metrics_ = nullptr;
    std::uint64_t published_total_ = 0;  // plain messages handed to the link
    std::uint64_t connections_ = 0;      // connections of the plain link to the broker made
};

std::string Bridge::metrics()
{
    MetricsText out;
    append_receiver_metrics(out, receiver_, monotonic_microseconds());
    if (link_ != nullptr) {
        std::uint32_t published[feed_max_senders];
        out.gauge("posmqtt_senders_published", "Senders published on the broker now.",
                  publisher_.published(published, feed_max_senders));
        out.counter("posmqtt_messages_published_total", "Messages handed to the broker link.", published_total_);
        out.gauge("posmqtt_broker_connected", "1 while connected to the broker, else 0.", link_->connected() ? 1 : 0);
        out.counter("posmqtt_broker_connections_total", "Connections to the broker made.", connections_);
        out.counter("posmqtt_broker_reconnects_total", "Connections to the broker made after the first.",
                    connections_ > 0 ? connections_ - 1 : 0);
    }
    if (sparkplug_ != nullptr)
        out.gauge("posmqtt_sparkplug_broker_connected", "1 while the Sparkplug connection is up, else 0.",
                  sparkplug_->link().connected() ? 1 : 0);
    out.build_info("posmqtt");
    return out.text();
}

bool Bridge::turn()
{
    // Everything waiting, oldest first: the newest of each sender stays.
    const Drained drained = receiver_.drain();
    if (drained.error != 0) {
        std::fprintf(stderr, "%s\n", receiver_.failure_text(drained.error).c_str());
        return false;
    }

    const std::uint64_t now = monotonic_microseconds();
    if (receiver_.outside_report(now, report_)) std::fprintf(stderr, "%s\n", report_.c_str());
    if (receiver_.link_report(report_)) std::fprintf(stderr, "%s\n", report_.c_str());
    const int heard = receiver_.senders(views_, feed_max_senders, now);
    std::uint64_t total_rate = 0;
    for (int i = 0; i < heard; ++i)
        total_rate += views_[i].rate;
    sample(heard, now);
    if (link_ != nullptr) publish_plain(heard, now);
    if (sparkplug_ != nullptr) sparkplug_->update(views_, heard, receiver_.feed().outside_subnet(), now);
    // A sender published keeps its place among the senders heard, whatever
    // newcomers come.
    std::uint32_t published[2 * feed_max_senders];
    int kept = link_ != nullptr ? publisher_.published(published, feed_max_senders) : 0;
    if (sparkplug_ != nullptr) kept += sparkplug_->node().devices(published + kept, feed_max_senders);
    receiver_.feed().keep(published, std::min(kept, feed_max_senders));

    // Wait for a datagram, the broker, a stop signal or the next thing due:
    // a change held back by the rate limit, a sender going stale, the
    // links' timers. Under a heavy load the datagrams wait in the receive
    // area for a while, when it holds what comes meanwhile: one wakeup
    // takes many.
    std::uint64_t due = 0;
    WaitFor what;
    if (link_ != nullptr) {
        due = soonest({link_->connected() ? publisher_.next_due_us() : 0, link_->next_timer_us()});
        what.broker_fd = link_->fd();
        what.broker_write = link_->wants_write();
    }
    if (sparkplug_ != nullptr) {
        due = soonest({due, sparkplug_->next_due_us(), sparkplug_->link().next_timer_us()});
        what.sparkplug_fd = sparkplug_->link().fd();
        what.sparkplug_write = sparkplug_->link().wants_write();
    }
    const ReceiveWait wait =
        receiver_.plan_wait(now, due, total_rate >= hold_from_rate && !drained.more ? hold_most_us : 0);
    what.datagram_fd = receiver_.fd();
    what.wake_for_datagrams = wait.wake_for_datagrams;
    int timeout_ms = drained.more ? 0 : wait.timeout_ms;
    if (metrics_ != nullptr) {
        // A scrape under way is looked at again soon; an idle server wakes the
        // loop only when a connection comes.
        what.metrics_fd = metrics_->listening_fd();
        if (metrics_->busy() && (timeout_ms < 0 || timeout_ms > metrics_poll_ms)) timeout_ms = metrics_poll_ms;
    }
    Woken woken;
    if (!wait_for_events(what, timeout_ms, woken))
        fail(exit_failure, "posmqtt: " + cannot("wait for datagrams and the broker", errno), stderr);
    if (metrics_loop_ != nullptr) {
        metrics_loop_->restart();
        metrics_loop_->poll();
    }
    const std::uint64_t later = monotonic_microseconds();
    if (link_ != nullptr && (woken.broker_read || woken.broker_write)) link_->service(later, woken.broker_hung_up);
    if (sparkplug_ != nullptr && (woken.sparkplug_read || woken.sparkplug_write))
        sparkplug_->link().service(later, woken.sparkplug_hung_up);
    return true;
}

// The plain topics: the bridge's status, the count of datagrams ignored, the
// senders' status and positions.
void Bridge::publish_plain(int heard, std::uint64_t now)
{
    link_->tick(now);
    if (link_->take_new_connection()) {
        ++connections_;
        ++published_total_;
        link_->publish(bridge_topic_, bridge_online);
        publisher_.resend_all();
        ignored_published_ = 0;
        ignored_at_us_ = 0;
    }
    publish_ignored(now);
    // While earlier messages still wait for the socket, the newer state
    // waits here instead of piling up behind them.
    adopt_stock();
    if (adopted_ && link_->connected() && !link_->busy()) {
        outgoing_.clear();
        publisher_.update(views_, heard, now, wall_clock_us(), outgoing_);
        for (const Outgoing& message : outgoing_)
            link_->publish(message.topic, message.payload);
        published_total_ += outgoing_.size();
    }
}

// Once the link has taken stock: the senders the runs before left on the
// broker are taken in, or their topics cleared at once.
void Bridge::adopt_stock()
{
    if (adopted_ || !link_->stock_taken() || !link_->connected()) return;
    std::uint32_t left[Publisher::capacity];
    const int count = read_senders_payload(link_->stock(), left, Publisher::capacity);
    outgoing_.clear();
    publisher_.adopt(left, count, outgoing_);
    for (const Outgoing& message : outgoing_)
        link_->publish(message.topic, message.payload);
    published_total_ += outgoing_.size();
    adopted_ = true;
}

void Bridge::publish_ignored(std::uint64_t now)
{
    const std::uint64_t ignored = receiver_.feed().outside_subnet();
    if (link_->connected() && ignored != ignored_published_ && now - ignored_at_us_ >= 1'000'000) {
        link_->publish(ignored_topic_, ignored_payload(ignored));
        ++published_total_;
        ignored_published_ = ignored;
        ignored_at_us_ = now;
    }
}

// With --kernel-sampling: the kernel's sample of the fast senders follows the
// rates heard; when the kernel refuses, every datagram is taken from then on.
void Bridge::sample(int heard, std::uint64_t now)
{
    if (!sampling_ || !sampler_.update(views_, heard, now)) return;
    const Sampling& plan = sampler_.current();
    if (const int error = udp_sample_sources(receiver_.endpoint(), plan.one_in, plan.sampled, plan.count);
        error != 0) {
        const std::string warning = "posmqtt: " + cannot("sample the datagrams in the kernel", -error);
        std::fprintf(stderr, "%s; taking every one\n", warning.c_str());
        sampling_ = false;
    }
}

}  // namespace

int main(int argc, char** argv)
{
    PosmqttOptions options = parse_options(argc, argv, host_name());
    read_password(options);
    if (options.sparkplug) {
        options.sparkplug_broker.password = options.broker.password;
        options.sparkplug_broker.have_password = options.broker.have_password;
    }
    if (!catch_stop_signals())
        fail(exit_failure, "posmqtt: " + cannot("catch the stop signals", errno), stderr);

    netstack_start();  // ends the program with the stack's own status when it cannot start
    PositionReceiver receiver("posmqtt", monotonic_microseconds());
    receiver.open();
    std::unique_ptr<BrokerLink> plain, sparkplug_link;
    if (options.plain) {
        plain = std::make_unique<BrokerLink>();
        if (!open_link(*plain, options.broker)) return exit_failure;
    }
    wipe_secret(options.broker.password);
    std::unique_ptr<SparkplugPart> sparkplug;
    if (options.sparkplug) {
        sparkplug_link = std::make_unique<BrokerLink>();
        if (!open_link(*sparkplug_link, options.sparkplug_broker)) return exit_failure;
        sparkplug = std::make_unique<SparkplugPart>(options, *sparkplug_link);
    }
    if (options.publishing.only_one)
        if (const std::string warning = receiver.select(options.publishing.only); !warning.empty())
            std::fprintf(stderr, "%s\n", warning.c_str());

    Bridge bridge(options, receiver, plain.get(), sparkplug.get());
    boost::asio::io_context metrics_loop{1};
    MetricsServer metrics(metrics_loop, [&bridge] { return bridge.metrics(); });
    if (!options.metrics_text.empty()) {
        std::string reason;
        if (!metrics.listen(*parse_listen_address(options.metrics_text), reason)) {
            std::fprintf(stderr, "posmqtt: cannot listen on %s: %s\n", options.metrics_text.c_str(), reason.c_str());
            return exit_failure;
        }
        metrics.start();
        bridge.serve_metrics(metrics_loop, metrics);
        std::fprintf(stderr, "posmqtt: metrics on http://%s/metrics\n",
                     listen_address_text(metrics.local_endpoint()).c_str());
    }
    while (stop_signals_seen() == 0)
        if (!bridge.turn()) return exit_failure;
    // Scrapes under way end with the stop, not when the broker has had its
    // last words.
    metrics.stop();
    end_cleanly(plain.get(), options.broker.will_topic, sparkplug_link.get(),
                sparkplug ? &sparkplug->node() : nullptr);
    return exit_ok;
}
