// SPDX-License-Identifier: MIT
// The JSON object posweb serves at /api/positions and pushes over /ws, made
// from the real receiving layer fed datagrams and times: the text a browser or
// another program reads, byte for byte.

#include "tools/posweb/web_view.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

constexpr std::uint32_t A = 0xC6120001;  // 198.18.0.1
constexpr std::uint32_t B = 0xC612000A;  // 198.18.0.10
constexpr std::uint32_t C = 0x0A000009;  // 10.0.0.9

constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

struct Datagram {
    std::uint32_t source;
    std::uint64_t at_us;
    float x = 0.0f, y = 0.0f, z = 0.0f, w = 0.0f;
};

void feed_all(PositionFeed& feed, const std::vector<Datagram>& datagrams)
{
    for (const Datagram& d : datagrams) {
        const float v[4] = {d.x, d.y, d.z, d.w};
        unsigned char bytes[position_packet_size];
        std::memcpy(bytes, v, sizeof bytes);
        feed.take(bytes, sizeof bytes, d.source, d.at_us);
    }
}

// The view a browser's ?from= gets, with what posweb remembers of the senders
// asked for.
WebView view_from(PositionFeed& feed, std::uint32_t from, std::uint64_t now_us, AskedSenders& asked)
{
    return view_for(feed, asked, from, now_us);
}

WebView view_from(PositionFeed& feed, std::uint32_t from, std::uint64_t now_us)
{
    AskedSenders none;
    return view_for(feed, none, from, now_us);
}

std::string json_of(const WebView& v)
{
    std::string out = "leading text ";  // appended, never replaced
    append_view_json(out, v);
    return out.substr(13);
}

struct JsonCase {
    const char* name;
    std::vector<Datagram> datagrams;
    int select = 0;  // 0: none; else the address of --from
    std::uint64_t view_at_us;
    const char* json;
};

TEST(PoswebView, JsonOfTheSelectedSender)
{
    // clang-format off
    const std::vector<JsonCase> cases = {
        {"nothing heard yet", {}, 0, 250'000,
         R"({"source":null,"x":null,"y":null,"z":null,"w":null,"age_ms":250,"rate":0,"state":"waiting","others":[],"outside_subnet":0,"status":null})"},
        {"asked for and not heard yet", {}, static_cast<int>(A), 1'200'000,
         R"({"source":"198.18.0.1","x":null,"y":null,"z":null,"w":null,"age_ms":1200,"rate":0,"state":"waiting","others":[],"outside_subnet":0,"status":null})"},
        {"live, values in their shortest form",
         {{A, 1'000'000, 1.2345f, -0.5f, 0.0f, 1.5f}}, 0, 1'012'000,
         R"({"source":"198.18.0.1","x":1.2345,"y":-0.5,"z":0,"w":1.5,"age_ms":12,"rate":1,"state":"live","others":[],"outside_subnet":0,"status":null})"},
        {"floats as floats, not as their double expansion",
         {{A, 1'000'000, 0.1f, 20.5254f, 3.4028235e38f, -1e-7f}}, 0, 1'000'000,
         R"({"source":"198.18.0.1","x":0.1,"y":20.5254,"z":3.4028235e+38,"w":-1e-07,"age_ms":0,"rate":1,"state":"live","others":[],"outside_subnet":0,"status":null})"},
        {"NaN and infinities are null, minus zero keeps its sign",
         {{A, 1'000'000, nan, inf, -inf, -0.0f}}, 0, 1'000'000,
         R"({"source":"198.18.0.1","x":null,"y":null,"z":null,"w":-0,"age_ms":0,"rate":1,"state":"live","others":[],"outside_subnet":0,"status":null})"},
        {"stale half a second after the last datagram",
         {{A, 1'000'000, 2.0f, 0, 0, 0}}, 0, 1'500'000,
         R"({"source":"198.18.0.1","x":2,"y":0,"z":0,"w":0,"age_ms":500,"rate":1,"state":"stale","others":[],"outside_subnet":0,"status":null})"},
        {"still live just before",
         {{A, 1'000'000, 2.0f, 0, 0, 0}}, 0, 1'499'999,
         R"({"source":"198.18.0.1","x":2,"y":0,"z":0,"w":0,"age_ms":499,"rate":1,"state":"live","others":[],"outside_subnet":0,"status":null})"},
        {"the others in the order first heard",
         {{A, 1'000'000, 1, 2, 3, 4}, {C, 1'100'000}, {B, 1'200'000}, {C, 1'300'000}}, 0, 1'400'000,
         R"({"source":"198.18.0.1","x":1,"y":2,"z":3,"w":4,"age_ms":400,"rate":1,"state":"live","others":["10.0.0.9","198.18.0.10"],"outside_subnet":0,"status":null})"},
        {"others forgotten two seconds after their last datagram",
         {{C, 1'000'000}, {A, 1'100'000, 1, 2, 3, 4}, {A, 3'000'000, 1, 2, 3, 4}}, static_cast<int>(A), 3'000'000,
         R"({"source":"198.18.0.1","x":1,"y":2,"z":3,"w":4,"age_ms":0,"rate":1,"state":"live","others":[],"outside_subnet":0,"status":null})"},
        {"the one asked for, whoever came first",
         {{C, 1'000'000, 9, 9, 9, 9}, {A, 1'100'000, -12.5f, 0, 0, 0}}, static_cast<int>(A), 1'200'000,
         R"({"source":"198.18.0.1","x":-12.5,"y":0,"z":0,"w":0,"age_ms":100,"rate":1,"state":"live","others":["10.0.0.9"],"outside_subnet":0,"status":null})"},
    };
    // clang-format on
    for (const JsonCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        if (c.select != 0) feed.select(static_cast<std::uint32_t>(c.select));
        feed_all(feed, c.datagrams);
        EXPECT_EQ(json_of(web_view(feed.view(c.view_at_us))), c.json);
    }
}

// A browser that asked for ?from=ADDRESS sees that sender, whichever the feed
// shows by default, and the feed's own among the others.
struct FromCase {
    const char* name;
    std::vector<Datagram> datagrams;
    std::uint32_t from;
    std::uint64_t view_at_us;
    const char* json;
};

TEST(PoswebView, JsonOfTheSenderAskedForInTheQuery)
{
    // clang-format off
    const std::vector<FromCase> cases = {
        {"another sender than the first heard",
         {{A, 1'000'000, 1, 1, 1, 1}, {B, 1'100'000, 2.25f, 0, 0, 0}, {C, 1'200'000}}, B, 1'300'000,
         R"({"source":"198.18.0.10","x":2.25,"y":0,"z":0,"w":0,"age_ms":200,"rate":1,"state":"live","others":["198.18.0.1","10.0.0.9"],"outside_subnet":0,"status":null})"},
        {"the first heard itself",
         {{A, 1'000'000, 1, 1, 1, 1}, {B, 1'100'000}}, A, 1'300'000,
         R"({"source":"198.18.0.1","x":1,"y":1,"z":1,"w":1,"age_ms":300,"rate":1,"state":"live","others":["198.18.0.10"],"outside_subnet":0,"status":null})"},
        {"one never heard: waiting",
         {{A, 1'000'000, 1, 1, 1, 1}}, C, 1'300'000,
         R"({"source":"10.0.0.9","x":null,"y":null,"z":null,"w":null,"age_ms":0,"rate":0,"state":"waiting","others":["198.18.0.1"],"outside_subnet":0,"status":null})"},
        {"stale like any other",
         {{A, 1'000'000}, {B, 1'100'000, 3, 0, 0, 0}, {A, 1'700'000}}, B, 1'700'000,
         R"({"source":"198.18.0.10","x":3,"y":0,"z":0,"w":0,"age_ms":600,"rate":1,"state":"stale","others":["198.18.0.1"],"outside_subnet":0,"status":null})"},
    };
    // clang-format on
    for (const FromCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        feed_all(feed, c.datagrams);
        EXPECT_EQ(json_of(view_from(feed, c.from, c.view_at_us)), c.json);
    }
}

// The feed forgets a sender it does not show two seconds after its last
// datagram; a browser that asked for it (a WebSocket, or /api/positions
// again) is shown it stale, with its last positions and its real age, rather
// than waiting. The positions are its last ones even when nobody asked between
// them and the forgetting.
TEST(PoswebView, SenderForgottenByTheFeedStaysStaleForItsBrowser)
{
    PositionFeed feed(0);
    AskedSenders asked;
    feed_all(feed, {{A, 1'000'000}, {B, 1'100'000, 4.5f, -1, 0, 0}});
    const WebView shown = view_from(feed, B, 1'200'000, asked);
    ASSERT_EQ(shown.state, Liveness::live);
    feed_all(feed, {{B, 1'300'000, 5.5f, -2, 0, 0}});
    asked.note(feed, 1'300'000);  // what the intake does after datagrams

    feed_all(feed, {{A, 3'500'000}});
    EXPECT_EQ(
        json_of(view_from(feed, B, 3'500'000, asked)),
        R"({"source":"198.18.0.10","x":5.5,"y":-2,"z":0,"w":0,"age_ms":2200,"rate":0,"state":"stale","others":["198.18.0.1"],"outside_subnet":0,"status":null})");
    EXPECT_EQ(view_from(feed, B, 9'000'000, asked).age_ms, 7700u);
    // Never asked for before it was forgotten: waiting.
    EXPECT_EQ(view_from(feed, B, 3'500'000).state, Liveness::waiting);
    // Asking for another sender is no memory of this one.
    AskedSenders other;
    view_from(feed, A, 3'500'000, other);
    EXPECT_EQ(view_from(feed, B, 3'500'000, other).state, Liveness::waiting);
}

// What posweb remembers is bounded: the sender asked for least recently gives
// way to a new one.
TEST(PoswebView, AskedSendersAreBounded)
{
    PositionFeed feed(0);
    AskedSenders asked;
    feed_all(feed, {{B, 1'000'000, 1.0f}});
    view_from(feed, B, 1'000'000, asked);
    for (std::uint32_t i = 0; i < asked_senders_most - 1; ++i)
        view_from(feed, C + i, 1'000'100 + i, asked);
    view_from(feed, B, 1'100'000, asked);  // asked again: the youngest
    view_from(feed, C + 100, 1'200'000, asked);
    feed_all(feed, {{A, 3'900'000}});  // the feed has forgotten B
    EXPECT_EQ(view_from(feed, B, 4'000'000, asked).state, Liveness::stale);
    for (std::uint32_t i = 0; i < asked_senders_most; ++i)
        view_from(feed, C + 200 + i, 4'100'000 + i, asked);
    feed_all(feed, {{A, 4'900'000}});
    EXPECT_EQ(view_from(feed, B, 5'000'000, asked).state, Liveness::waiting);
}

// What decides whether a WebSocket client gets a new message: everything but
// the age, which moves on by itself; positions by their bytes.
TEST(PoswebView, SameContentIgnoresOnlyTheAge)
{
    WebView base;
    base.source = A;
    base.have_position = true;
    base.position.position[axis_x] = 1.0f;
    base.state = Liveness::live;
    base.rate = 100;
    base.others = 1;
    base.other_address[0] = B;

    WebView older = base;
    older.age_ms = 400;
    older.last_us = 77;
    EXPECT_TRUE(same_content(base, older));

    WebView nan_a = base, nan_b = base;
    nan_a.position.position[axis_y] = nan;
    nan_b.position.position[axis_y] = nan;
    EXPECT_TRUE(same_content(nan_a, nan_b));

    struct Change {
        const char* name;
        void (*apply)(WebView&);
    };
    // clang-format off
    const Change changes[] = {
        {"source", [](WebView& v) { v.source = C; }},
        {"no source", [](WebView& v) { v.source.reset(); }},
        {"a position", [](WebView& v) { v.position.position[axis_w] = 1e-30f; }},
        {"minus zero", [](WebView& v) { v.position.position[axis_z] = -0.0f; }},
        {"positions known", [](WebView& v) { v.have_position = false; }},
        {"state", [](WebView& v) { v.state = Liveness::stale; }},
        {"rate", [](WebView& v) { v.rate = 101; }},
        {"another other", [](WebView& v) { v.other_address[0] = C; }},
        {"one other more", [](WebView& v) { v.other_address[v.others++] = C; }},
    };
    // clang-format on
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        WebView changed = base;
        c.apply(changed);
        EXPECT_FALSE(same_content(base, changed));
    }
}

}  // namespace

namespace {

// The sender's status goes to the page as it sent it; a new sequence number
// alone is no new content, a new unit is.
TEST(PoswebView, TheSendersStatusAsItSentIt)
{
    FeedView feed;
    feed.have_selected = true;
    feed.selected.address = 0xC6120001;
    feed.selected.liveness = Liveness::live;
    feed.selected.has_status = true;
    SenderStatus& s = feed.selected.status;
    s.run = 0x9f86d081884c7d65u;
    s.sequence = 3;
    s.millimetres = true;
    s.counts_per_inch[0] = s.counts_per_inch[1] = s.counts_per_inch[2] = 10000;
    s.w_counts_per_unit = 20.5254f;
    const WebView v = web_view(feed);
    std::string json;
    append_view_json(json, v);
    EXPECT_TRUE(json.ends_with(
        R"("outside_subnet":0,"status":{"v":1,"run":"9f86d081884c7d65","seq":3,"title":"","axes":"XYZW","unit":"mm",)"
        R"("w_unit":"own","y":"radius","zeroed":[0,0,0,0],"counts_per_inch":[10000,10000,10000],)"
        R"("w_counts_per_unit":20.5254,"comp":["-","-","-","-"],"max_rate":0}})"))
        << json;
    WebView next = v;
    next.status.sequence = 4;
    EXPECT_TRUE(same_content(v, next));
    next.status.millimetres = false;
    EXPECT_FALSE(same_content(v, next));
    next = v;
    next.has_status = false;
    EXPECT_FALSE(same_content(v, next));
}

}  // namespace

// The receiving interface not usable: the reason comes last, under
// "interface"; bytes a page must not take as they are come as '?'.
TEST(PoswebView, TheReasonBesideNoSignal)
{
    PositionFeed feed(0);
    feed_all(feed, {{A, 1'000'000, 1.0f}});
    FeedView f = feed.view(2'000'000);
    std::snprintf(f.link_problem, sizeof f.link_problem, "interface eth0 is gone");
    const WebView gone = web_view(f);
    EXPECT_EQ(json_of(gone),
              R"({"source":"198.18.0.1","x":1,"y":0,"z":0,"w":0,"age_ms":1000,"rate":1,"state":"stale","others":[],"outside_subnet":0,"status":null,"interface":"interface eth0 is gone"})");
    std::snprintf(f.link_problem, sizeof f.link_problem, "interface e\"\\\x01\xc3 is gone");
    EXPECT_NE(json_of(web_view(f)).find(R"("interface":"interface e???? is gone"})"), std::string::npos)
        << json_of(web_view(f));
    FeedView back = feed.view(2'000'000);
    EXPECT_FALSE(same_content(gone, web_view(back))) << "the reason going is a change to push";
}
