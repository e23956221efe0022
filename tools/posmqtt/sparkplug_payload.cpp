// SPDX-License-Identifier: MIT
// Sparkplug B payloads through protobuf-c (see sparkplug_payload.h).

#include "tools/posmqtt/sparkplug_payload.h"

#include "sparkplug_b.pb-c.h"

#include <memory>

namespace {

using PbPayload = Org__Eclipse__Tahu__Protobuf__Payload;
using PbMetric = Org__Eclipse__Tahu__Protobuf__Payload__Metric;
using PbPropertySet = Org__Eclipse__Tahu__Protobuf__Payload__PropertySet;
using PbPropertyValue = Org__Eclipse__Tahu__Protobuf__Payload__PropertyValue;

// What one metric needs besides itself while it is packed.
struct MetricParts {
    // Points into the other members once fill() has run, so a filled MetricParts must stay at its
    // address until packing is over.
    PbMetric metric;
    PbPropertySet properties;
    std::vector<char*> keys;
    std::vector<PbPropertyValue> values;
    // protobuf-c takes repeated messages as an array of pointers, so each entry here points at an
    // element of values.
    std::vector<PbPropertyValue*> value_pointers;
};

// Copies no text: the names, strings and property pointers lead back into m and parts, and both
// must outlive the pack unchanged. The parts must be fresh, since keys and value_pointers are
// appended to, not cleared.
void fill(const SpMetric& m, MetricParts& parts)
{
    PbMetric& pb = parts.metric;
    // Sets the descriptor the packer works from and marks every optional field absent; what is not
    // assigned below stays out of the message.
    org__eclipse__tahu__protobuf__payload__metric__init(&pb);
    // The generated fields are plain char*, but packing only reads through them. An empty name
    // stays absent, which leaves the alias to identify the metric.
    if (!m.name.empty()) pb.name = const_cast<char*>(m.name.c_str());
    pb.has_alias = m.has_alias;
    pb.alias = m.alias;
    pb.has_timestamp = m.has_timestamp;
    pb.timestamp = m.timestamp_ms;
    pb.has_datatype = m.has_type;
    pb.datatype = static_cast<std::uint32_t>(m.type);
    // A null metric leaves value_case unset, so no value is packed beside the is_null flag.
    if (m.is_null) {
        pb.has_is_null = true;
        pb.is_null = true;
    } else {
        switch (m.type) {
        case SpType::uint32:  // in long_value, as Sparkplug B keeps it
        case SpType::int64:
        case SpType::uint64:
            pb.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE;
            pb.long_value = m.integer;
            break;
        case SpType::float32:
            pb.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE;
            pb.float_value = m.real;
            break;
        case SpType::boolean:
            pb.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE;
            pb.boolean_value = m.flag;
            break;
        case SpType::string:
            pb.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE;
            pb.string_value = const_cast<char*>(m.text.c_str());
            break;
        }
    }
    if (m.properties.empty()) return;
    org__eclipse__tahu__protobuf__payload__property_set__init(&parts.properties);
    // Sized in full before any address is taken; growing values later would leave value_pointers
    // dangling.
    parts.values.resize(m.properties.size());
    for (std::size_t i = 0; i < m.properties.size(); ++i) {
        parts.keys.push_back(const_cast<char*>(m.properties[i].first.c_str()));
        PbPropertyValue& v = parts.values[i];
        org__eclipse__tahu__protobuf__payload__property_value__init(&v);
        v.has_type = true;
        v.type = static_cast<std::uint32_t>(SpType::string);
        v.value_case = ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE;
        v.string_value = const_cast<char*>(m.properties[i].second.c_str());
    }
    for (PbPropertyValue& v : parts.values)
        parts.value_pointers.push_back(&v);
    // Key i belongs to value i, so both counts must agree: one property {"engUnit", "mm"} gives
    // one key and one value.
    parts.properties.n_keys = parts.keys.size();
    parts.properties.keys = parts.keys.data();
    parts.properties.n_values = parts.value_pointers.size();
    parts.properties.values = parts.value_pointers.data();
    pb.properties = &parts.properties;
}

// Frees with the null (default) allocator, the same one sp_decode() unpacks with.
struct Unpacked {
    void operator()(PbPayload* p) const { org__eclipse__tahu__protobuf__payload__free_unpacked(p, nullptr); }
};

}  // namespace

std::string sp_encode(const SpPayload& payload)
{
    // Sized once and never grown, because fill() stores addresses inside each element.
    std::vector<MetricParts> parts(payload.metrics.size());
    std::vector<PbMetric*> metrics;
    metrics.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        fill(payload.metrics[i], parts[i]);
        metrics.push_back(&parts[i].metric);
    }
    PbPayload pb;
    org__eclipse__tahu__protobuf__payload__init(&pb);
    pb.has_timestamp = payload.has_timestamp;
    pb.timestamp = payload.timestamp_ms;
    pb.has_seq = payload.has_seq;
    pb.seq = payload.seq;
    pb.n_metrics = metrics.size();
    pb.metrics = metrics.data();
    // The packer gets no buffer length, so the string must already have the exact packed size, and
    // pb must not change between the two calls.
    std::string bytes(org__eclipse__tahu__protobuf__payload__get_packed_size(&pb), '\0');
    org__eclipse__tahu__protobuf__payload__pack(&pb, reinterpret_cast<std::uint8_t*>(bytes.data()));
    return bytes;
}

// Clears out first, so a false return leaves it empty.
bool sp_decode(std::string_view bytes, SpPayload& out)
{
    out = SpPayload{};
    if (bytes.size() > sp_command_most_bytes) return false;
    const std::unique_ptr<PbPayload, Unpacked> pb(org__eclipse__tahu__protobuf__payload__unpack(
        nullptr, bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data())));
    if (!pb) return false;
    out.has_timestamp = pb->has_timestamp;
    out.timestamp_ms = pb->timestamp;
    out.has_seq = pb->has_seq;
    out.seq = pb->seq;
    // Metrics past the limit are dropped and the result is still true: of 70, the first 64 are
    // kept.
    for (std::size_t i = 0; i < pb->n_metrics && i < sp_command_most_metrics; ++i) {
        const PbMetric& m = *pb->metrics[i];
        SpMetric metric;
        if (m.name != nullptr) metric.name = m.name;
        metric.has_alias = m.has_alias;
        metric.alias = m.alias;
        metric.has_timestamp = m.has_timestamp;
        metric.timestamp_ms = m.timestamp;
        metric.has_type = m.has_datatype;
        // Not checked against the enumerators: an absent or unlisted datatype gives a value
        // outside them, so look at has_type and allow for unknown types.
        metric.type = static_cast<SpType>(m.datatype);
        metric.is_null = m.has_is_null && m.is_null;
        // Goes by the value actually present, not the declared datatype, so a command that leaves
        // out its type still yields its value.
        switch (m.value_case) {
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_INT_VALUE:
            metric.integer = m.int_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_LONG_VALUE:
            metric.integer = m.long_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_FLOAT_VALUE:
            metric.real = m.float_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_BOOLEAN_VALUE:
            metric.flag = m.boolean_value;
            break;
        case ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__METRIC__VALUE_STRING_VALUE:
            if (m.string_value != nullptr) metric.text = m.string_value;
            break;
        default:
            metric.is_null = true;  // a value posmqtt does not read
            break;
        }
        // Keys and values arrive as separate arrays that may differ in length; 3 keys with 2
        // values give at most two pairs. A skipped entry still counts towards the 16.
        if (m.properties != nullptr)
            for (std::size_t k = 0; k < m.properties->n_keys && k < m.properties->n_values && k < 16; ++k) {
                const PbPropertyValue* v = m.properties->values[k];
                if (m.properties->keys[k] != nullptr && v != nullptr &&
                    v->value_case == ORG__ECLIPSE__TAHU__PROTOBUF__PAYLOAD__PROPERTY_VALUE__VALUE_STRING_VALUE &&
                    v->string_value != nullptr)
                    metric.properties.emplace_back(m.properties->keys[k], v->string_value);
            }
        out.metrics.push_back(std::move(metric));
    }
    return true;
}
