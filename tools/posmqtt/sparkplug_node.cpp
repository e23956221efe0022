// SPDX-License-Identifier: MIT
// posmqtt's Sparkplug B edge node (see sparkplug_node.h).

#include "tools/posmqtt/sparkplug_node.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

// Keeps one Sparkplug B edge node with a device for each sender taken in, and writes their births,
// data and deaths into the caller's list. For a connection the order is next_will(), connected(),
// then message() for what arrives and update() for the feed's senders; message() sends nothing
// itself but sets flags that the next update() acts on. Payloads made by stamped() draw on one
// sequence, seq_, so the list must go out in the order it was filled. A device's place in devices_
// sets its metric aliases.
const char* const sparkplug_node_metric_names[node_metric_count] = {
    "bdSeq", "Node Control/Rebirth", "Properties/Version", "Senders heard", "Datagrams outside subnet"};
// Indexed by the dev_ constants, with dev_x + axis for the axes, so X to W must stay side by side
// and in the order of the packet's positions.
const char* const sparkplug_device_metric_names[device_metric_count] = {
    "Position/X", "Position/Y", "Position/Z", "Position/W", "Datagram rate", "Live"};

namespace {

// The node's own figures go out at most this often when they change.
constexpr std::uint64_t node_data_interval_us = 1'000'000;

// Taken as unsigned, bytes from 0x80 up pass, so UTF-8 names are allowed. The slash separates
// topic levels, and + and # are MQTT wildcards.
bool id_character(unsigned char c) { return c > ' ' && c != 0x7f && c != '+' && c != '/' && c != '#'; }

bool safe_character(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
}

std::string dashed_address(std::uint32_t a)
{
    return std::to_string(a >> 24) + "-" + std::to_string((a >> 16) & 0xff) + "-" + std::to_string((a >> 8) & 0xff) +
           "-" + std::to_string(a & 0xff);
}

// A null name makes a metric known by its alias alone, as in the data messages. Births pass both,
// which ties the alias to the name.
SpMetric metric(const char* name, std::uint64_t alias, SpType type)
{
    SpMetric m;
    if (name != nullptr) m.name = name;
    m.has_alias = true;
    m.alias = alias;
    m.has_type = true;
    m.type = type;
    return m;
}

// A clock before 1970 gives 0, not the huge number a negative value would become when made
// unsigned.
std::uint64_t wall_ms(std::int64_t wall_us) { return wall_us > 0 ? static_cast<std::uint64_t>(wall_us) / 1000 : 0; }

// The text after "key": in a small JSON object, with the spaces before it skipped.
std::string_view json_value(std::string_view object, std::string_view key)
{
    // With its quotes the key cannot match inside a longer one.
    const std::string quoted = "\"" + std::string(key) + "\"";
    const std::size_t at = object.find(quoted);
    if (at == std::string_view::npos) return {};
    std::size_t i = at + quoted.size();
    while (i < object.size() && (object[i] == ' ' || object[i] == '\t' || object[i] == '\n' || object[i] == '\r'))
        ++i;
    if (i >= object.size() || object[i] != ':') return {};
    ++i;
    while (i < object.size() && (object[i] == ' ' || object[i] == '\t' || object[i] == '\n' || object[i] == '\r'))
        ++i;
    // The view runs to the end of the object, not of the value, so callers look at its beginning
    // alone.
    return object.substr(i);
}

}  // namespace

SenderDescription description_of(const SenderView& s)
{
    SenderDescription d;
    // Without a status all the texts stay empty: the device is then named by its address, and its
    // birth carries no unit or mode.
    if (!s.has_status) return d;
    d.title = s.status.title;
    d.unit = status_unit_name(s.status);
    d.mode = s.status.diameter ? "diameter" : "radius";
    return d;
}

std::string sparkplug_id_problem(std::string_view id)
{
    if (id.empty()) return "must not be empty";
    if (id.size() > sparkplug_id_most) return "must be at most " + std::to_string(sparkplug_id_most) + " characters";
    for (unsigned char c : id)
        if (!id_character(c)) return "must not hold +, /, #, spaces or control characters";
    return {};
}

// Each run of other characters becomes one dash: "Mill #2 (left)" gives "Mill-2-left-". Dashes
// already in the text are merged too.
std::string sparkplug_safe_id(std::string_view text)
{
    std::string id;
    for (char c : text) {
        const char d = safe_character(c) ? c : '-';
        if (d == '-' && !id.empty() && id.back() == '-') continue;
        id += d;
    }
    if (id.size() > sparkplug_id_most) id.resize(sparkplug_id_most);
    // Nothing but dashes, or nothing at all, names no device; the empty result lets
    // sparkplug_device_id() fall back on the address.
    if (id.find_first_not_of('-') == std::string::npos) return {};
    return id;
}

std::string sparkplug_device_id(std::uint32_t address, std::string_view title)
{
    if (std::string safe = sparkplug_safe_id(title); !safe.empty()) return safe;
    return dashed_address(address);
}

// The parts go in unchecked, so a slash inside one would shift the topic levels after it.
std::string sparkplug_node_topic(std::string_view group, std::string_view kind, std::string_view edge)
{
    std::string t(sparkplug_namespace);
    ((((t += '/') += group) += '/') += kind) += '/';
    return t += edge;
}

std::string sparkplug_device_topic(std::string_view group, std::string_view kind, std::string_view edge,
                                   std::string_view device)
{
    return (sparkplug_node_topic(group, kind, edge) += '/') += device;
}

std::string sparkplug_state_topic(std::string_view host)
{
    return std::string(sparkplug_namespace) + "/STATE/" + std::string(host);
}

// Takes the bare words ONLINE and OFFLINE as well as a JSON object with "online" and, if present,
// "timestamp". On false, online may already have been written, so the caller must not use it then.
bool read_host_state(std::string_view payload, bool& online, std::uint64_t& timestamp_ms)
{
    timestamp_ms = 0;
    if (payload.size() > 1024) return false;
    if (payload == "ONLINE" || payload == "OFFLINE") {
        online = payload == "ONLINE";
        return true;
    }
    const std::size_t open = payload.find_first_not_of(" \t\r\n");
    if (open == std::string_view::npos || payload[open] != '{' || payload.find('}') == std::string_view::npos)
        return false;
    const std::string_view state = json_value(payload, "online");
    if (state.starts_with("true"))
        online = true;
    else if (state.starts_with("false"))
        online = false;
    else
        return false;
    const std::string_view stamp = json_value(payload, "timestamp");
    // A state without a timestamp counts as stamp 0, like the bare words.
    if (stamp.empty()) return true;
    // Reading stops at the first character that is no digit, so the rest of the object does no
    // harm; a quoted, negative or too large number fails.
    const auto [end, ec] = std::from_chars(stamp.data(), stamp.data() + stamp.size(), timestamp_ms);
    if (ec != std::errc{}) return false;
    return true;
}

// The topics are built from the member settings_, as the parameter has been moved from by then.
// settings_ must therefore be declared before them in the class.
SparkplugNode::SparkplugNode(SparkplugSettings settings)
    : settings_(std::move(settings)),
      ncmd_topic_(sparkplug_node_topic(settings_.group, "NCMD", settings_.edge_node)),
      state_topic_(settings_.primary_host.empty() ? std::string() : sparkplug_state_topic(settings_.primary_host))
{
}

// To be called once for each connection attempt: the node's birth repeats the bdSeq given here,
// which pairs it with this will. The first call keeps the starting number, later ones add 1, and
// 255 is followed by 0.
std::string SparkplugNode::next_will()
{
    if (any_attempt_) bd_seq_ = (bd_seq_ + 1) & 0xff;
    any_attempt_ = true;
    return death_payload();
}

std::string SparkplugNode::death_payload() const
{
    SpPayload p;
    SpMetric m = metric(sparkplug_node_metric_names[node_bdseq], 0, SpType::int64);
    m.has_alias = false;  // a death is read by name: no birth may have come before it
    // stamped() is not used here: it would take a sequence number for a message that the broker
    // may send much later or not at all.
    m.integer = bd_seq_;
    p.metrics.push_back(std::move(m));
    return sp_encode(p);
}

std::vector<std::string> SparkplugNode::subscriptions() const
{
    std::vector<std::string> topics{ncmd_topic_};
    if (!state_topic_.empty()) topics.push_back(state_topic_);
    return topics;
}

void SparkplugNode::connected()
{
    connected_ = true;
    host_online_ = false;  // until its STATE comes (retained) on this connection
    // A stamp kept from the connection before could make message() reject the retained STATE that
    // comes first on this one.
    host_timestamp_ = 0;
    node_born_ = false;
    // The birth waits in this flag until an update() finds publishing() true.
    birth_due_ = true;
    for (Device& d : devices_)
        d.born = false;
}

void SparkplugNode::message(std::string_view topic, std::string_view payload)
{
    if (!state_topic_.empty() && topic == state_topic_) {
        bool online = false;
        std::uint64_t stamp = 0;
        // An equal stamp is accepted, so a repeated STATE is not counted as bad. A state without a
        // stamp is refused once one with a stamp has come on this connection.
        if (!read_host_state(payload, online, stamp) || stamp < host_timestamp_) {
            ++bad_messages_;
            return;
        }
        host_timestamp_ = stamp;
        // Only the change to online asks for a birth; a repeated "online" leaves the running
        // session alone.
        if (online && !host_online_) birth_due_ = true;
        // The births no longer count, and no deaths are written for them: the host's return brings
        // a whole new birth.
        if (!online && host_online_) {
            node_born_ = false;
            for (Device& d : devices_)
                d.born = false;
        }
        host_online_ = online;
        return;
    }
    SpPayload command;
    if (topic != ncmd_topic_ || !sp_decode(payload, command)) {
        ++bad_messages_;
        return;
    }
    bool rebirth = false, understood = false;
    for (const SpMetric& m : command.metrics) {
        const bool named = m.name == sparkplug_node_metric_names[node_rebirth];
        // The alias counts only when the name is empty, so a metric with another name is not taken
        // for a rebirth.
        const bool aliased = m.name.empty() && m.has_alias && m.alias == sparkplug_node_alias(node_rebirth);
        if (!named && !aliased) continue;
        // A missing type is let through, a type other than boolean is not.
        if (m.has_type && m.type != SpType::boolean) continue;
        understood = true;
        // One true value among several is enough. A false or null one is understood but asks for
        // nothing, so the command is not counted as bad.
        rebirth = rebirth || (m.flag && !m.is_null);
    }
    if (!understood) {
        ++bad_messages_;
        return;
    }
    if (rebirth && publishing()) {
        ++rebirths_;
        // Just a flag: several requests before the next update() lead to one birth, though
        // rebirths_ counts each.
        birth_due_ = true;
    }
}

void SparkplugNode::describe(std::uint32_t address, const SenderDescription& description, std::int64_t wall_now_us,
                             std::vector<SpOutgoing>& out)
{
    Device* d = find(address);
    if (d == nullptr) return;
    if (d->description.title == description.title && d->description.unit == description.unit &&
        d->description.mode == description.mode)
        return;
    // The death has to go out before the id changes below, or it would name a device the host
    // never saw born.
    if (d->born && publishing() && node_born_) device_death(*d, wall_ms(wall_now_us), out);
    d->born = false;  // born again at the next update, described
    d->description = description;
    // The id is made from the title, so the new description must be in place first.
    d->id = unique_id(*d);
}

bool SparkplugNode::wanted(std::uint32_t address) const
{
    if (settings_.only_one && address != settings_.only) return false;
    const auto& these = settings_.only_these;
    return these.empty() || std::find(these.begin(), these.end(), address) != these.end();
}

SparkplugNode::Device* SparkplugNode::find(std::uint32_t address)
{
    for (Device& d : devices_)
        if (d.in_use && d.address == address) return &d;
    return nullptr;
}

SparkplugNode::Device* SparkplugNode::place_for(std::uint32_t address)
{
    int used = 0;
    Device* free = nullptr;
    for (Device& d : devices_) {
        if (d.in_use)
            ++used;
        else if (free == nullptr)
            free = &d;
    }
    // max_senders is held within 1 and feed_max_senders: a setting of 0 still allows one device.
    // Null means the newcomer has to wait, as no device is pushed out for it.
    if (free == nullptr || used >= std::clamp(settings_.max_senders, 1, feed_max_senders)) return nullptr;
    *free = Device{};
    free->in_use = true;
    free->address = address;
    free->limiter = PacedLimiter(settings_.rate);
    // The description is still empty, so this id comes from the address; update() makes it anew
    // once it has filled in the title.
    free->id = unique_id(*free);
    return free;
}

// The id of the device: from its title, unless another device has it already.
std::string SparkplugNode::unique_id(const Device& d) const
{
    std::string id = sparkplug_device_id(d.address, d.description.title);
    // Of two senders titled "Mill" the first keeps that id and the second goes by its address. It
    // stays so until its own description changes, even if the first one leaves.
    for (const Device& other : devices_)
        if (other.in_use && &other != &d && other.id == id) return sparkplug_device_id(d.address);
    return id;
}

// Each call uses up a sequence number, so a payload stamped here must also be sent, or the host
// sees a gap.
SpPayload SparkplugNode::stamped(std::uint64_t now_ms)
{
    SpPayload p;
    p.has_timestamp = true;
    p.timestamp_ms = now_ms;
    p.has_seq = true;
    p.seq = seq_.take();
    return p;
}

void SparkplugNode::node_birth(std::uint64_t now_ms, std::vector<SpOutgoing>& out)
{
    // Reset before stamping, so that the birth itself opens the new sequence.
    seq_.reset();
    SpPayload p = stamped(now_ms);
    SpMetric bd = metric(sparkplug_node_metric_names[node_bdseq], sparkplug_node_alias(node_bdseq), SpType::int64);
    bd.integer = bd_seq_;
    SpMetric rebirth =
        metric(sparkplug_node_metric_names[node_rebirth], sparkplug_node_alias(node_rebirth), SpType::boolean);
    SpMetric version =
        metric(sparkplug_node_metric_names[node_version], sparkplug_node_alias(node_version), SpType::string);
    version.text = settings_.version;
    SpMetric heard =
        metric(sparkplug_node_metric_names[node_senders], sparkplug_node_alias(node_senders), SpType::uint32);
    heard.integer = heard_;
    SpMetric outside =
        metric(sparkplug_node_metric_names[node_outside], sparkplug_node_alias(node_outside), SpType::uint64);
    outside.integer = outside_;
    p.metrics = {std::move(bd), std::move(rebirth), std::move(version), std::move(heard), std::move(outside)};
    for (SpMetric& m : p.metrics) {
        m.has_timestamp = true;
        m.timestamp_ms = now_ms;
    }
    // The birth carried both figures, so node_data() finds nothing to send until one of them
    // changes.
    heard_sent_ = heard_;
    outside_sent_ = outside_;
    out.push_back({sparkplug_node_topic(settings_.group, "NBIRTH", settings_.edge_node), sp_encode(p), 0});
    node_born_ = true;
}

void SparkplugNode::device_birth(Device& d, std::uint64_t now_ms, std::vector<SpOutgoing>& out)
{
    SpPayload p = stamped(now_ms);
    // The aliases come from the place and not the id, so a device keeps them when its title
    // changes.
    const int place = place_of(d);
    for (int axis = 0; axis < axis_count; ++axis) {
        SpMetric m = metric(sparkplug_device_metric_names[dev_x + axis], sparkplug_device_alias(place, dev_x + axis),
                            SpType::float32);
        m.real = d.newest.position[axis];
        m.has_timestamp = true;
        // A position is stamped with the time its datagram arrived, while the rate and Live below
        // carry the time of the birth.
        m.timestamp_ms = d.newest_ms;
        // W has a unit of its own, which the status does not name; Y is the
        // axis a lathe shows as a radius or a diameter.
        if (axis < 3 && !d.description.unit.empty()) m.properties.emplace_back("engUnit", d.description.unit);
        if (axis == 1 && !d.description.mode.empty()) m.properties.emplace_back("mode", d.description.mode);
        p.metrics.push_back(std::move(m));
    }
    SpMetric rate = metric(sparkplug_device_metric_names[dev_rate], sparkplug_device_alias(place, dev_rate), SpType::uint32);
    rate.integer = d.rate;
    rate.has_timestamp = true;
    rate.timestamp_ms = now_ms;
    rate.properties.emplace_back("engUnit", "1/s");
    SpMetric live = metric(sparkplug_device_metric_names[dev_live], sparkplug_device_alias(place, dev_live), SpType::boolean);
    // True in every birth, as update() calls this for live devices alone; the end of it is told by
    // a DDEATH, not by a false value here.
    live.flag = true;
    live.has_timestamp = true;
    live.timestamp_ms = now_ms;
    p.metrics.push_back(std::move(rate));
    p.metrics.push_back(std::move(live));
    out.push_back(
        {sparkplug_device_topic(settings_.group, "DBIRTH", settings_.edge_node, d.id), sp_encode(p), 0});
    d.born = true;
    // The birth holds the newest values, so they count as sent. The limiter is not told, so a
    // birth takes nothing from the data rate.
    d.sent = d.newest;
    d.sent_rate = d.rate;
    d.have_sent = true;
    d.pending = false;
}

void SparkplugNode::device_death(Device& d, std::uint64_t now_ms, std::vector<SpOutgoing>& out)
{
    SpPayload p = stamped(now_ms);
    out.push_back(
        {sparkplug_device_topic(settings_.group, "DDEATH", settings_.edge_node, d.id), sp_encode(p), 0});
    d.born = false;
}

void SparkplugNode::device_data(Device& d, std::uint64_t now_us, std::uint64_t now_ms, std::vector<SpOutgoing>& out)
{
    const int place = place_of(d);
    SpPayload p;
    for (int axis = 0; axis < axis_count; ++axis) {
        // Comparing bytes treats an unchanged NaN as unchanged; with != it would be sent again and
        // again.
        if (std::memcmp(&d.newest.position[axis], &d.sent.position[axis], sizeof(float)) == 0) continue;
        SpMetric m = metric(nullptr, sparkplug_device_alias(place, dev_x + axis), SpType::float32);
        m.real = d.newest.position[axis];
        m.has_timestamp = true;
        m.timestamp_ms = d.newest_ms;
        p.metrics.push_back(std::move(m));
    }
    if (d.rate != d.sent_rate) {
        SpMetric m = metric(nullptr, sparkplug_device_alias(place, dev_rate), SpType::uint32);
        m.integer = d.rate;
        m.has_timestamp = true;
        m.timestamp_ms = now_ms;
        p.metrics.push_back(std::move(m));
    }
    d.pending = false;
    // Left before stamped() is called, so that an empty message takes no sequence number.
    if (p.metrics.empty()) return;
    SpPayload stamp = stamped(now_ms);
    p.has_timestamp = true;
    p.timestamp_ms = stamp.timestamp_ms;
    p.has_seq = true;
    p.seq = stamp.seq;
    out.push_back({sparkplug_device_topic(settings_.group, "DDATA", settings_.edge_node, d.id), sp_encode(p), 0});
    d.sent = d.newest;
    d.sent_rate = d.rate;
    d.limiter.note_event(now_us);
}

void SparkplugNode::node_data(std::uint64_t now_us, std::uint64_t now_ms, std::vector<SpOutgoing>& out)
{
    if (heard_ == heard_sent_ && outside_ == outside_sent_) return;
    // A change held back here is not lost, as the figures still differ from those sent. After a
    // message at 5000000 us, a change at 5400000 goes out from 6000000 on, the time next_due_us()
    // gives.
    if (node_data_any_ && now_us - node_data_at_us_ < node_data_interval_us) return;
    SpPayload p = stamped(now_ms);
    if (heard_ != heard_sent_) {
        SpMetric m = metric(nullptr, sparkplug_node_alias(node_senders), SpType::uint32);
        m.integer = heard_;
        m.has_timestamp = true;
        m.timestamp_ms = now_ms;
        p.metrics.push_back(std::move(m));
    }
    if (outside_ != outside_sent_) {
        SpMetric m = metric(nullptr, sparkplug_node_alias(node_outside), SpType::uint64);
        m.integer = outside_;
        m.has_timestamp = true;
        m.timestamp_ms = now_ms;
        p.metrics.push_back(std::move(m));
    }
    heard_sent_ = heard_;
    outside_sent_ = outside_;
    node_data_any_ = true;
    node_data_at_us_ = now_us;
    out.push_back({sparkplug_node_topic(settings_.group, "NDATA", settings_.edge_node), sp_encode(p), 0});
}

// Takes in the feed's state first, whether or not the node may publish, then writes what is due.
// The steps depend on their order: forgotten senders free their places before newcomers look for
// one, and the node's birth goes before those of its devices.
void SparkplugNode::update(const SenderView* senders, int count, int heard, std::uint64_t outside_subnet,
                           std::uint64_t now_us, std::int64_t wall_now_us, std::vector<SpOutgoing>& out)
{
    heard_ = static_cast<std::uint32_t>(heard);
    outside_ = outside_subnet;
    const bool publish = publishing();
    const std::uint64_t now_ms = wall_ms(wall_now_us);

    // Those listed: their newest state.
    bool live[feed_max_senders] = {};
    for (int i = 0; i < count; ++i) {
        const SenderView& s = senders[i];
        if (s.liveness == Liveness::waiting || !wanted(s.address)) continue;
        Device* d = find(s.address);
        // Not taken in yet; the newcomers' loop below decides about it.
        if (d == nullptr) continue;
        d->seen_us = now_us;
        live[place_of(*d)] = s.liveness == Liveness::live;
        d->newest = s.position;
        // The arrival in wall time is now less the datagram's age: at wall time 5000000 us, a
        // datagram 200000 us old is stamped 4800 ms.
        d->newest_ms = wall_ms(wall_now_us - static_cast<std::int64_t>(now_us - s.last_us));
        d->rate = s.rate;
        describe(s.address, description_of(s), wall_now_us, out);
        // Worked out afresh each time, so a value that moved and came back before it was sent
        // leaves nothing pending.
        d->pending = !d->have_sent || d->rate != d->sent_rate ||
                     std::memcmp(d->newest.position, d->sent.position, position_packet_size) != 0;
    }
    // Those the feed forgot give up their place, told dead.
    for (Device& d : devices_) {
        // seen_us equal to now_us marks a sender listed in this very call, so two calls must not
        // share a time if a missing sender is to be noticed in the second.
        if (!d.in_use || d.seen_us == now_us) continue;
        if (d.born && publish && node_born_) device_death(d, now_ms, out);
        d.in_use = false;
    }
    // Newcomers: live for publish_after_live_us, while there is a place.
    for (int i = 0; i < count; ++i) {
        const SenderView& s = senders[i];
        if (s.liveness != Liveness::live || !wanted(s.address) || now_us - s.live_since_us < publish_after_live_us ||
            find(s.address) != nullptr)
            continue;
        Device* d = place_for(s.address);
        if (d == nullptr) continue;
        d->seen_us = now_us;
        // Set here too, so that the loop at the end gives the newcomer its birth in this same
        // call.
        live[place_of(*d)] = true;
        d->newest = s.position;
        d->newest_ms = wall_ms(wall_now_us - static_cast<std::int64_t>(now_us - s.last_us));
        d->rate = s.rate;
        d->description = description_of(s);
        d->id = unique_id(*d);
    }
    // Places, values and ids are up to date even when nothing may be sent, so a later birth starts
    // from the newest state.
    if (!publish) return;

    if (birth_due_) {
        birth_due_ = false;
        node_birth(now_ms, out);
        // A node birth voids the device births before it. Cleared after it, every live device is
        // born again in the loop below, and one that is not live stays out until it is.
        for (Device& d : devices_)
            d.born = false;
    }
    for (Device& d : devices_) {
        if (!d.in_use) continue;
        // At most one message per device and call: a birth already holds the newest values, and a
        // stale device is told dead instead of sending data.
        const bool is_live = live[place_of(d)];
        if (is_live && !d.born)
            device_birth(d, now_ms, out);
        else if (!is_live && d.born)
            device_death(d, now_ms, out);
        else if (d.born && d.pending && d.limiter.ready(now_us))
            device_data(d, now_us, now_ms, out);
    }
    node_data(now_us, now_ms, out);
}

// Zero means nothing is waiting, so 1 stands for "at once". The time returned may already have
// passed.
std::uint64_t SparkplugNode::next_due_us() const
{
    if (!publishing()) return 0;
    if (birth_due_) return 1;
    std::uint64_t soonest = 0;
    auto consider = [&soonest](std::uint64_t at) {
        if (at == 0) at = 1;
        if (soonest == 0 || at < soonest) soonest = at;
    };
    for (const Device& d : devices_)
        if (d.in_use && d.born && d.pending) consider(d.limiter.ready_at_us());
    // Before the first NDATA there is no interval to wait for, so 0 is passed and consider() turns
    // it into 1.
    if (node_born_ && (heard_ != heard_sent_ || outside_ != outside_sent_))
        consider(node_data_any_ ? node_data_at_us_ + node_data_interval_us : 0);
    return soonest;
}

// Lists the senders holding a place, born or not. Those beyond max are left out and not counted.
int SparkplugNode::devices(std::uint32_t* out, int max) const
{
    int n = 0;
    for (const Device& d : devices_)
        if (d.in_use && n < max) out[n++] = d.address;
    return n;
}
