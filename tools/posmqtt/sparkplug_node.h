// SPDX-License-Identifier: MIT
// posmqtt as a Sparkplug B edge node (--sparkplug GROUP): the topics, the
// device ids, the sequence numbers, and what goes out when.
//
//   spBv1.0/GROUP/NBIRTH/EDGE          the node's birth: bdSeq, Node Control/Rebirth,
//                                      Properties/Version, Senders heard, Datagrams outside subnet
//   spBv1.0/GROUP/NDATA/EDGE           those that changed, by alias, at most once a second
//   spBv1.0/GROUP/NDEATH/EDGE          the connection's last will (bdSeq), and the clean end
//   spBv1.0/GROUP/NCMD/EDGE            read: Node Control/Rebirth = true
//   spBv1.0/GROUP/DBIRTH/EDGE/DEVICE   a sender live: Position/X..W, Datagram rate, Live
//   spBv1.0/GROUP/DDATA/EDGE/DEVICE    what changed, by alias only, at most `rate` a second
//   spBv1.0/GROUP/DDEATH/EDGE/DEVICE   the sender went stale or gave up its place
//   spBv1.0/STATE/HOST                 read with --primary-host: {"online":true,"timestamp":N}
//
// DEVICE is the sender's address with dashes (198-18-0-1), or the title its
// status datagram gives, made safe (the address when another device has it). Every node message but NDEATH carries seq, 0 to
// 255 and round again, counted from 0 at each NBIRTH; every metric has an
// alias unique within the node, declared in the births.
//
// No clock and no broker inside: the caller passes the feed's senders and the
// time, hands over what the broker delivers, and sends what comes out.
#pragma once

#include "receiver/position_feed.h"
#include "tools/posmqtt/publisher.h"
#include "tools/posmqtt/sparkplug_payload.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view sparkplug_namespace = "spBv1.0";

// Empty when `id` may be a group, edge node or device id: not empty, at most
// sparkplug_id_most characters, none of them '+', '/', '#', a space or a
// control character; else what is wrong with it.
inline constexpr std::size_t sparkplug_id_most = 64;
std::string sparkplug_id_problem(std::string_view id);

// An id from any text (a host name, a title): every character an id may not
// hold, and every one outside A-Z a-z 0-9 . _ -, becomes '-', runs of them one,
// cut to sparkplug_id_most; empty when nothing is left but dashes.
std::string sparkplug_safe_id(std::string_view text);

// A sender's device id: its title made safe when the status gives one and
// something is left of it, else its address with dashes (198-18-0-1).
std::string sparkplug_device_id(std::uint32_t address, std::string_view title = {});

std::string sparkplug_node_topic(std::string_view group, std::string_view kind, std::string_view edge);
std::string sparkplug_device_topic(std::string_view group, std::string_view kind, std::string_view edge,
                                   std::string_view device);
std::string sparkplug_state_topic(std::string_view host);

// The sequence number of the node's messages: 0 to 255, then 0 again.
class SparkplugSeq {
public:
    void reset() { next_ = 0; }
    std::uint64_t take()
    {
        const std::uint64_t s = next_;
        next_ = (next_ + 1) & 0xff;
        return s;
    }

private:
    std::uint64_t next_ = 0;
};

// At most `per_second` events a second on average, on a fixed grid: an event
// is due once its slot has come, and the next slot is one interval after the
// last one, not after the event, so that a late wakeup does not cost the
// device a message; after a pause of more than an interval the grid starts
// again at the event. An event may also come up to a fifth of the interval
// (20 ms at most) before its slot: a wakeup for something else takes it, so
// that the devices' messages go out together and do not each cut the
// receiver's wait short. Any stretch of S seconds holds at most
// S * per_second + 2 events.
class PacedLimiter {
public:
    explicit PacedLimiter(unsigned per_second = 10)
        : interval_us_((1'000'000u + (per_second ? per_second : 1) - 1) / (per_second ? per_second : 1)),
          early_us_(interval_us_ / 5 < 20'000 ? interval_us_ / 5 : 20'000)
    {
    }
    bool ready(std::uint64_t now_us) const { return !any_ || now_us + early_us_ >= next_us_; }
    std::uint64_t ready_at_us() const { return any_ ? next_us_ : 0; }
    void note_event(std::uint64_t now_us)
    {
        const bool on_grid = any_ && (now_us < next_us_ || now_us - next_us_ < interval_us_);
        next_us_ = on_grid ? next_us_ + interval_us_ : now_us + interval_us_;
        any_ = true;
    }

private:
    std::uint64_t interval_us_;
    std::uint64_t early_us_;
    bool any_ = false;
    std::uint64_t next_us_ = 0;
};

// A primary host's STATE payload: {"online": true|false, "timestamp": N}.
// False for anything else (a payload of the older plain ONLINE/OFFLINE
// form counts as that, with timestamp 0).
bool read_host_state(std::string_view payload, bool& online, std::uint64_t& timestamp_ms);

// The aliases: the node's metrics 1..node_metric_count; device place p's
// metric i: sparkplug_device_alias(p, i).
enum NodeMetric { node_bdseq, node_rebirth, node_version, node_senders, node_outside, node_metric_count };
enum DeviceMetric { dev_x, dev_y, dev_z, dev_w, dev_rate, dev_live, device_metric_count };
constexpr std::uint64_t sparkplug_node_alias(int metric) { return 1 + static_cast<std::uint64_t>(metric); }
constexpr std::uint64_t sparkplug_device_alias(int place, int metric)
{
    return 100 + 16 * static_cast<std::uint64_t>(place) + static_cast<std::uint64_t>(metric);
}
extern const char* const sparkplug_node_metric_names[node_metric_count];
extern const char* const sparkplug_device_metric_names[device_metric_count];

// What the sender's status datagram tells of it, where it sent one: empty
// fields are unknown and left out of the birth (engUnit on X, Y and Z; mode
// on Y).
struct SenderDescription {
    std::string title;
    std::string unit;  // engineering unit of X, Y, Z, W ("mm", "in")
    std::string mode;  // "radius" or "diameter"
};

// What a sender's view tells of it: nothing without a status.
SenderDescription description_of(const SenderView& s);

struct SparkplugSettings {
    std::string group;
    std::string edge_node;
    std::string primary_host;  // empty: publish whenever connected
    std::string version;       // posmqtt's
    unsigned rate = 10;        // DDATA a second per device, at most
    bool only_one = false;
    std::uint32_t only = 0;
    std::vector<std::uint32_t> only_these;
    int max_senders = publish_default_most_senders;
};

struct SpOutgoing {
    std::string topic;
    std::string payload;
    int qos = 0;
};

class SparkplugNode {
public:
    explicit SparkplugNode(SparkplugSettings settings);

    // A new connection attempt: the bdSeq goes up by one (0 first, 0 again
    // after 255) and this NDEATH, carrying it, is the attempt's last will.
    std::string next_will();
    std::string death_topic() const { return sparkplug_node_topic(settings_.group, "NDEATH", settings_.edge_node); }
    // The NDEATH of the current bdSeq (the clean end publishes it).
    std::string death_payload() const;

    // The topics to subscribe to on every connection: NCMD and, with a
    // primary host, its STATE.
    std::vector<std::string> subscriptions() const;

    // The broker accepted a connection: everything is born again (once the
    // primary host says online, with one). The link lost: nothing goes out.
    void connected();
    void disconnected() { connected_ = false; }

    // A message the broker delivered (NCMD, STATE); anything else, anything
    // bad or too long is counted (bad_messages) and changes nothing.
    void message(std::string_view topic, std::string_view payload);

    // What a sender's status tells (title, unit, mode), for a sender that is
    // a device: a change ends the device's life under its old id (DDEATH,
    // appended to out) and the next update() brings its birth with the new
    // description, under the id its title gives.
    void describe(std::uint32_t address, const SenderDescription& description, std::int64_t wall_now_us,
                  std::vector<SpOutgoing>& out);

    // The feed's senders as of now_us and the wall clock at the same moment:
    // appends what is to be published now.
    void update(const SenderView* senders, int count, int heard, std::uint64_t outside_subnet,
                std::uint64_t now_us, std::int64_t wall_now_us, std::vector<SpOutgoing>& out);

    // The soonest time update() has something to send without a datagram; 0: none.
    std::uint64_t next_due_us() const;

    // The senders that are devices now (their places kept in the feed).
    int devices(std::uint32_t* out, int max) const;

    std::uint64_t bd_seq() const { return bd_seq_; }
    std::uint64_t bad_messages() const { return bad_messages_; }
    std::uint64_t rebirths() const { return rebirths_; }
    // Publishing now: connected, and the primary host (if any) online.
    bool publishing() const { return connected_ && host_online(); }

private:
    struct Device {
        bool in_use = false;
        std::uint32_t address = 0;
        std::string id;
        std::uint64_t seen_us = 0;
        bool born = false;  // DBIRTH out, no DDEATH since
        bool have_sent = false;
        PositionPacket sent{};
        std::uint32_t sent_rate = 0;
        PositionPacket newest{};
        std::uint64_t newest_ms = 0;  // the newest datagram's arrival
        std::uint32_t rate = 0;
        bool pending = false;  // newest differs from sent
        SenderDescription description;
        PacedLimiter limiter;
    };

    bool host_online() const { return settings_.primary_host.empty() || host_online_; }
    bool wanted(std::uint32_t address) const;
    Device* find(std::uint32_t address);
    Device* place_for(std::uint32_t address);
    std::string unique_id(const Device& d) const;
    void node_birth(std::uint64_t now_ms, std::vector<SpOutgoing>& out);
    void device_birth(Device& d, std::uint64_t now_ms, std::vector<SpOutgoing>& out);
    void device_death(Device& d, std::uint64_t now_ms, std::vector<SpOutgoing>& out);
    void device_data(Device& d, std::uint64_t now_us, std::uint64_t now_ms, std::vector<SpOutgoing>& out);
    void node_data(std::uint64_t now_us, std::uint64_t now_ms, std::vector<SpOutgoing>& out);
    int place_of(const Device& d) const { return static_cast<int>(&d - devices_); }
    SpPayload stamped(std::uint64_t now_ms);

    SparkplugSettings settings_;
    std::string ncmd_topic_, state_topic_;
    Device devices_[feed_max_senders];
    SparkplugSeq seq_;
    std::uint64_t bd_seq_ = 0;
    bool any_attempt_ = false;
    bool connected_ = false;
    bool host_online_ = false;
    std::uint64_t host_timestamp_ = 0;
    bool birth_due_ = false;  // NBIRTH and every DBIRTH at the next update
    bool node_born_ = false;
    std::uint32_t heard_sent_ = 0;
    std::uint64_t outside_sent_ = 0;
    std::uint32_t heard_ = 0;
    std::uint64_t outside_ = 0;
    std::uint64_t node_data_at_us_ = 0;
    bool node_data_any_ = false;
    std::uint64_t bad_messages_ = 0;
    std::uint64_t rebirths_ = 0;
};
