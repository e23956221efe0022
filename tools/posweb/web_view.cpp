// SPDX-License-Identifier: MIT
#include "tools/posweb/web_view.h"

#include "tools/json_number.h"

#include <algorithm>
#include <cstring>

namespace {

// The same status but for its sequence number.
bool same_meaning(SenderStatus a, SenderStatus b)
{
    // Both parameters are copies, so zeroing the numbers here leaves the callers' statuses
    // untouched and takes the sequence out of the comparison below.
    a.sequence = b.sequence = 0;
    char ta[status_datagram_most], tb[status_datagram_most];
    const std::size_t na = write_status(a, ta), nb = write_status(b, tb);
    // The lengths are compared first, so memcmp reads only bytes that write_status has filled in
    // both buffers.
    return na == nb && std::memcmp(ta, tb, na) == 0;
}

}  // namespace

bool same_content(const WebView& a, const WebView& b)
{
    // The equal counts checked earlier in this chain let a.others bound the address comparison for
    // both arrays. last_us is left out as well as the age, so a datagram that repeats the same
    // content does not count as a change. Comparing bytes also makes 0.0 and -0.0 differ.
    return a.source == b.source && a.have_position == b.have_position &&
           std::memcmp(a.position.position, b.position.position, sizeof a.position.position) == 0 &&
           a.rate == b.rate && a.state == b.state && a.others == b.others &&
           a.outside_subnet == b.outside_subnet && std::strcmp(a.link_problem, b.link_problem) == 0 &&
           std::memcmp(a.other_address, b.other_address, a.others * sizeof a.other_address[0]) == 0 &&
           a.has_status == b.has_status && (!a.has_status || same_meaning(a.status, b.status));
}

WebView web_view(const FeedView& feed)
{
    WebView v;
    if (feed.have_selected) {
        const SenderView& s = feed.selected;
        v.source = s.address;
        v.state = s.liveness;
        v.have_position = s.liveness != Liveness::waiting;
        if (v.have_position) v.position = s.position;
        // Whole milliseconds, rounded down: 1999 us gives 1.
        v.age_ms = s.age_us / 1000;
        v.last_us = s.last_us;
        v.rate = s.rate;
        v.has_status = s.has_status;
        v.status = s.status;
    } else {
        // With nothing selected only the age is taken over; source stays empty and state stays
        // waiting, so the JSON carries null for the source and the positions.
        v.age_ms = feed.selected.age_us / 1000;
    }
    v.outside_subnet = feed.outside_subnet;
    std::memcpy(v.link_problem, feed.link_problem, sizeof v.link_problem);
    v.link_problem[sizeof v.link_problem - 1] = '\0';
    // Capped at the array's size, because the copy below, same_content and append_view_json all
    // trust this count.
    v.others = feed.others < feed_max_senders ? feed.others : feed_max_senders;
    std::memcpy(v.other_address, feed.other_address, v.others * sizeof v.other_address[0]);
    return v;
}

const SenderView* AskedSenders::seen(std::uint32_t address) const
{
    // The pointer leads into entries_, so it holds only until asked() adds or replaces an entry.
    for (const Entry& e : entries_)
        if (e.address == address) return e.seen.liveness == Liveness::waiting ? nullptr : &e.seen;
    return nullptr;
}

void AskedSenders::asked(std::uint32_t address, std::uint64_t now)
{
    for (Entry& e : entries_)
        if (e.address == address) {
            // Asking again renews only the time; what was last seen of the sender is kept.
            e.asked_us = now;
            return;
        }
    Entry fresh{address, now, SenderView{}};
    fresh.seen.address = address;
    // With 16 entries held, a 17th address overwrites the entry with the smallest asked_us.
    if (entries_.size() < asked_senders_most) {
        entries_.push_back(fresh);
        return;
    }
    *std::min_element(entries_.begin(), entries_.end(),
                      [](const Entry& a, const Entry& b) { return a.asked_us < b.asked_us; }) = fresh;
}

void AskedSenders::saw(const SenderView& sender)
{
    // A waiting view would wipe out the last positions, which are what a browser is shown once the
    // feed has forgotten the sender.
    if (sender.liveness == Liveness::waiting) return;
    for (Entry& e : entries_)
        if (e.address == sender.address) e.seen = sender;
}

void AskedSenders::note(PositionFeed& feed, std::uint64_t now)
{
    // saw() assigns in place and adds nothing, so this loop over entries_ stays valid. asked_us is
    // not renewed here: datagrams alone do not keep an entry from giving way.
    for (Entry& e : entries_)
        saw(feed.view_of(e.address, now, seen(e.address)).selected);
}

WebView view_for(PositionFeed& feed, AskedSenders& asked, const std::optional<std::uint32_t>& from,
                 std::uint64_t now)
{
    if (!from) return web_view(feed.view(now));
    // This must come first: saw() updates only existing entries, so a first view would otherwise
    // be lost, and the pointer from seen() must be taken after the list has changed.
    asked.asked(*from, now);
    const FeedView view = feed.view_of(*from, now, asked.seen(*from));
    asked.saw(view.selected);
    return web_view(view);
}

void append_address(std::string& out, std::uint32_t address)
{
    // Highest byte first: 0x0A000005 gives 10, 0, 0 and 5, with a dot after all but the last.
    for (int shift = 24; shift >= 0; shift -= 8) {
        append_json_number(out, static_cast<std::uint64_t>((address >> shift) & 0xffu));
        if (shift > 0) out += '.';
    }
}

void append_view_json(std::string& out, const WebView& view)
{
    out += "{\"source\":";
    if (view.source) {
        out += '"';
        append_address(out, *view.source);
        out += '"';
    } else {
        out += "null";
    }
    // Each key brings its leading comma, since source always stands before it.
    static constexpr const char* axis_keys[axis_count] = {",\"x\":", ",\"y\":", ",\"z\":", ",\"w\":"};
    for (int a = 0; a < axis_count; ++a) {
        out += axis_keys[a];
        if (view.have_position)
            append_json_float(out, view.position.position[a]);
        else
            out += "null";
    }
    out += ",\"age_ms\":";
    append_json_number(out, view.age_ms);
    out += ",\"rate\":";
    append_json_number(out, static_cast<std::uint64_t>(view.rate));
    out += ",\"state\":\"";
    out += liveness_name(view.state);
    out += "\",\"others\":[";
    for (std::uint32_t i = 0; i < view.others; ++i) {
        if (i > 0) out += ',';
        out += '"';
        append_address(out, view.other_address[i]);
        out += '"';
    }
    out += "],\"outside_subnet\":";
    append_json_number(out, view.outside_subnet);
    out += ",\"status\":";
    if (view.has_status) {
        // Its one written form: JSON of printable ASCII that needs no escape.
        char text[status_datagram_most];
        out.append(text, write_status(view.status, text));
    } else {
        out += "null";
    }
    if (view.link_problem[0] != '\0') {
        out += ",\"interface\":\"";
        // An interface name is any bytes but '/' and blanks: quotes, backslashes
        // and control bytes never reach the page as they are.
        for (const char* c = view.link_problem; *c != '\0'; ++c) {
            // Taken as unsigned, bytes from 0x80 up fall under the last test below, so a two-byte
            // UTF-8 character becomes two question marks.
            const unsigned char b = static_cast<unsigned char>(*c);
            if (b == '"' || b == '\\' || b < 0x20 || b >= 0x7f)
                out += '?';
            else
                out += *c;
        }
        out += '"';
    }
    out += '}';
}
