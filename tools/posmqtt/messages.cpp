// SPDX-License-Identifier: MIT
// Topics and payloads of posmqtt (see messages.h for their shape).

#include "tools/posmqtt/messages.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// The address with dots, most significant byte first.
void append_address(std::string& out, std::uint32_t address)
{
    // Shifts of 24, 16, 8 and 0 take one byte each, so 0xC0A8010A becomes 192.168.1.10. The
    // counter has to be signed, because it ends the loop at -8.
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((address >> shift) & 0xff);
        if (shift > 0) out += '.';
    }
}

std::string sender_topic(std::string_view prefix, std::uint32_t sender, std::string_view leaf)
{
    std::string topic(prefix);
    topic += '/';
    append_address(topic, sender);
    topic += '/';
    topic += leaf;
    return topic;
}

}  // namespace

std::string position_topic(std::string_view prefix, std::uint32_t sender)
{
    return sender_topic(prefix, sender, "position");
}

std::string sender_status_topic(std::string_view prefix, std::uint32_t sender)
{
    return sender_topic(prefix, sender, "status");
}

// The ignored, senders and stock topics are cut from this one by replacing its last six
// characters. If the ending here changes, those three must change with it.
std::string bridge_status_topic(std::string_view prefix, std::string_view client_id)
{
    std::string topic(prefix);
    topic += "/bridge/";
    topic += client_id;
    topic += "/status";
    return topic;
}

std::string bridge_ignored_topic(std::string_view prefix, std::string_view client_id)
{
    std::string topic = bridge_status_topic(prefix, client_id);
    // "status" is six characters long, so only the last level is swapped and its slash stays:
    // dro/bridge/a/status becomes dro/bridge/a/ignored.
    topic.replace(topic.size() - 6, 6, "ignored");
    return topic;
}

std::string bridge_senders_topic(std::string_view prefix, std::string_view client_id)
{
    std::string topic = bridge_status_topic(prefix, client_id);
    topic.replace(topic.size() - 6, 6, "senders");
    return topic;
}

std::string bridge_stock_topic(std::string_view prefix, std::string_view client_id)
{
    std::string topic = bridge_status_topic(prefix, client_id);
    topic.replace(topic.size() - 6, 6, "stock");
    return topic;
}

// Digits and dots need no JSON escaping, so the addresses go between the quotes as they are. A
// count of 0 gives [], which read_senders_payload reads back as no senders.
std::string senders_payload(const std::uint32_t* senders, int count)
{
    std::string out = "[";
    for (int i = 0; i < count; ++i) {
        if (i > 0) out += ", ";
        out += '"';
        append_address(out, senders[i]);
        out += '"';
    }
    out += ']';
    return out;
}

namespace {

// The dotted quad `text` exactly ("10.0.0.5": four numbers 0..255 of at most
// three digits); false for anything else.
bool read_dotted_quad(std::string_view text, std::uint32_t& address)
{
    std::uint32_t value = 0;
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        // From the second number on, a dot has to come first. The length is tested before the
        // character is read, since the text may end right after a number; the increment steps over
        // the dot.
        if (part > 0 && (at >= text.size() || text[at++] != '.')) return false;
        unsigned byte = 0;
        // Reading into an unsigned takes neither a sign nor leading blanks, so "+1" and " 1" fail
        // here.
        const auto [end, error] = std::from_chars(text.data() + at, text.data() + text.size(), byte);
        const std::size_t digits = static_cast<std::size_t>(end - (text.data() + at));
        // The digit limit turns away "0010", whose value alone would pass. Leading zeros within
        // three digits are accepted and read as decimal: "010" is 10.
        if (error != std::errc() || digits == 0 || digits > 3 || byte > 255) return false;
        at += digits;
        value = value << 8 | byte;
    }
    // Text left over after the fourth number, as in "10.0.0.5.6", refuses the whole. The caller's
    // address is written only once everything has matched.
    if (at != text.size()) return false;
    address = value;
    return true;
}

}  // namespace

int read_senders_payload(std::string_view payload, std::uint32_t* out, int max)
{
    int n = 0;
    std::size_t at = 0;
    // This scans from quote to quote instead of parsing JSON, so brackets and commas play no part.
    // With max at 0 nothing is written.
    while (n < max) {
        const std::size_t open = payload.find('"', at);
        if (open == std::string_view::npos) break;
        const std::size_t close = payload.find('"', open + 1);
        // A quote that is never closed, as in a payload cut short, ends the scan; the addresses
        // found before it are kept.
        if (close == std::string_view::npos) break;
        if (std::uint32_t address; read_dotted_quad(payload.substr(open + 1, close - open - 1), address))
            out[n++] = address;
        // Both quotes are consumed even when the text between them was no address, so the next
        // search starts at an opening quote again.
        at = close + 1;
    }
    return n;
}

std::string ignored_payload(std::uint64_t outside_subnet)
{
    std::string out = "{\"outside_subnet\": ";
    append_json_number(out, outside_subnet);
    out += '}';
    return out;
}

std::string_view sender_status_payload(Liveness liveness)
{
    return liveness == Liveness::waiting ? std::string_view() : liveness_name(liveness);
}

std::string utc_time_text(std::int64_t unix_us)
{
    using namespace std::chrono;
    const sys_time<microseconds> when{microseconds{unix_us}};
    // Floor, unlike a cast, also goes downwards before 1970: -1 microsecond falls on 1969-12-31 at
    // 23:59:59.999. The time of day below is therefore never negative.
    const sys_days day = floor<days>(when);
    const year_month_day date{day};
    // Cutting keeps the clock within the day, where rounding could turn 23:59:59.9996 into
    // 24:00:00.000.
    const hh_mm_ss<milliseconds> clock{floor<milliseconds>(when - day)};
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
    return text;
}

std::string sender_meaning_topic(std::string_view prefix, std::uint32_t sender)
{
    return sender_topic(prefix, sender, "sender_status");
}

std::string sender_meaning_payload(const SenderStatus* status)
{
    if (status == nullptr) return "unknown";
    char text[status_datagram_most];
    // The length comes from write_status, so the string does not depend on a terminator in the
    // buffer.
    return std::string(text, write_status(*status, text));
}

std::string position_payload(const PositionPacket& position, std::int64_t arrival_unix_us,
                             const SenderStatus* status)
{
    // Each key brings the punctuation before it, the first one the opening brace, so the loop adds
    // no separators. There must be a string for every axis: an axis_count above four would leave
    // null pointers here.
    static constexpr const char* keys[axis_count] = {"{\"x\": ", ", \"y\": ", ", \"z\": ", ", \"w\": "};
    std::string json;
    json.reserve(128);
    for (int axis = 0; axis < axis_count; ++axis) {
        json += keys[axis];
        append_json_float(json, position.position[axis]);
    }
    json += ", \"unit\": \"";
    // The unit name is inserted without escaping, so it must hold no quotes or backslashes.
    json += status ? status_unit_name(*status) : "unknown";
    json += "\", \"mode\": \"";
    json += status ? (status->diameter ? "diameter" : "radius") : "unknown";
    json += "\", \"time\": \"";
    json += utc_time_text(arrival_unix_us);
    json += "\"}";
    return json;
}
