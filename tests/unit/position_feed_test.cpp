// SPDX-License-Identifier: MIT
// The receiving layer fed datagrams and times, its views compared with what a
// receiver must show: which sender, its liveness (waiting, live, stale), age
// and rate, the others, the odd-sized count, when the view changes by itself
// and when datagrams may wait.

#include "receiver/position_feed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t A = 0xC6120001;  // 198.18.0.1
constexpr std::uint32_t B = 0xC6120002;
constexpr std::uint32_t C = 0xC6120003;

struct Datagram {
    std::uint32_t source;
    std::uint64_t at_us;
    float x = 0.0f;
    std::size_t length = position_packet_size;
};

// Takes each datagram in turn; returns what take() said of each.
std::vector<bool> feed_all(PositionFeed& feed, const std::vector<Datagram>& datagrams)
{
    std::vector<bool> changed;
    for (const Datagram& d : datagrams) {
        PositionPacket p;
        p.position[axis_x] = d.x;
        p.position[axis_w] = 4.0f;
        unsigned char bytes[position_packet_size];
        std::memcpy(bytes, p.position, sizeof bytes);
        changed.push_back(feed.take(bytes, d.length, d.source, d.at_us));
    }
    return changed;
}

// `count` datagrams from source, one every `step_us` from `from_us` on.
void feed_steady(PositionFeed& feed, std::uint32_t source, std::uint64_t from_us, std::uint64_t step_us,
                 int count)
{
    const unsigned char bytes[position_packet_size] = {};
    for (int i = 0; i < count; ++i)
        feed.take(bytes, sizeof bytes, source, from_us + static_cast<std::uint64_t>(i) * step_us);
}

std::vector<std::uint32_t> others_of(const FeedView& v)
{
    return {v.other_address, v.other_address + v.others};
}

std::vector<std::uint32_t> addresses_remembered(PositionFeed& feed, std::uint64_t now_us)
{
    SenderView all[feed_max_senders];
    const int n = feed.senders(all, feed_max_senders, now_us);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < n; ++i)
        out.push_back(all[i].address);
    return out;
}

// ---- selection ---------------------------------------------------------------

struct SelectionCase {
    const char* name;
    int select_before = 0;  // 0: none; else an address selected before the datagrams
    std::vector<Datagram> datagrams;
    int select_after = 0;  // an address selected after them
    std::uint64_t view_at_us;
    bool have_selected;
    bool fixed;
    std::uint32_t selected;
    Liveness liveness;
    float x;
    std::vector<std::uint32_t> others;
};

TEST(PositionFeed, SelectsTheFirstHeardOrTheOneAskedFor)
{
    // clang-format off
    const std::vector<SelectionCase> cases = {
        {"nothing heard", 0, {}, 0, 100, false, false, 0, Liveness::waiting, 0.0f, {}},
        {"first heard is shown", 0, {{B, 10, 2.0f}, {A, 20, 1.0f}, {C, 30, 3.0f}}, 0, 40, true, false, B,
         Liveness::live, 2.0f, {A, C}},
        {"its newest position", 0, {{A, 10, 1.0f}, {B, 20, 2.0f}, {A, 30, 5.0f}}, 0, 40, true, false, A,
         Liveness::live, 5.0f, {B}},
        {"asked for, waiting", static_cast<int>(C), {{A, 10, 1.0f}, {B, 20, 2.0f}}, 0, 40, true, true, C,
         Liveness::waiting, 0.0f, {A, B}},
        {"asked for, heard after others", static_cast<int>(C), {{A, 10, 1.0f}, {C, 20, 3.0f}}, 0, 40, true,
         true, C, Liveness::live, 3.0f, {A}},
        {"asked for later: the first heard becomes another", 0, {{A, 10, 1.0f}, {B, 20, 2.0f}},
         static_cast<int>(B), 40, true, true, B, Liveness::live, 2.0f, {A}},
        {"asked for later, never heard", 0, {{A, 10, 1.0f}}, static_cast<int>(C), 40, true, true, C,
         Liveness::waiting, 0.0f, {A}},
    };
    // clang-format on
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        if (c.select_before != 0) feed.select(static_cast<std::uint32_t>(c.select_before));
        feed_all(feed, c.datagrams);
        if (c.select_after != 0) feed.select(static_cast<std::uint32_t>(c.select_after));
        const FeedView v = feed.view(c.view_at_us);
        EXPECT_EQ(v.have_selected, c.have_selected);
        EXPECT_EQ(v.selection_fixed, c.fixed);
        EXPECT_EQ(v.selected.address, c.selected);
        EXPECT_EQ(v.selected.liveness, c.liveness);
        EXPECT_EQ(v.selected.position.position[axis_x], c.x);
        EXPECT_EQ(others_of(v), c.others);
    }
}

TEST(PositionFeed, ASenderAskedForAndNeverHeardIsNotKeptWhenAnotherIsAskedFor)
{
    PositionFeed feed(0);
    feed.select(B);
    feed_all(feed, {{A, 10}});
    feed.select(C);
    EXPECT_EQ(addresses_remembered(feed, 20), (std::vector<std::uint32_t>{A, C}));
    feed.select(A);
    EXPECT_EQ(addresses_remembered(feed, 30), (std::vector<std::uint32_t>{A}));
    EXPECT_EQ(feed.view(30).selected.liveness, Liveness::live);
}

TEST(PositionFeed, KeepsTheDatagramsBytesAsReceived)
{
    PositionFeed feed(0);
    const PositionPacket sent{{-0.0f, 1.5f, -2.25f, 1e30f}};
    unsigned char bytes[position_packet_size];
    std::memcpy(bytes, sent.position, sizeof bytes);
    feed.take(bytes, sizeof bytes, A, 5);
    const FeedView v = feed.view(6);
    EXPECT_EQ(std::memcmp(&v.selected.position, bytes, sizeof bytes), 0);
    EXPECT_EQ(v.selected.last_us, 5u);
    EXPECT_EQ(v.selected.datagrams, 1u);
}

// ---- liveness and age ---------------------------------------------------------

TEST(PositionFeed, LiveUntilHalfASecondWithoutADatagramThenStaleThenLiveAgain)
{
    struct Step {
        std::uint64_t at_us;
        bool datagram;  // a datagram at this time; else only a view
        Liveness liveness;
        std::uint64_t age_us;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {0, false, Liveness::waiting, 0},
        {250'000, false, Liveness::waiting, 250'000},  // waiting: the age since the feed began
        {1'000'000, true, Liveness::live, 0},
        {1'499'999, false, Liveness::live, 499'999},
        {1'500'000, false, Liveness::stale, 500'000},
        {4'000'000, false, Liveness::stale, 3'000'000},
        {4'000'001, true, Liveness::live, 0},
        {4'000'002, false, Liveness::live, 1},
    };
    // clang-format on
    PositionFeed feed(0);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_us);
        if (s.datagram) feed_all(feed, {{A, s.at_us}});
        const FeedView v = feed.view(s.at_us);
        EXPECT_EQ(v.selected.liveness, s.liveness);
        EXPECT_EQ(v.selected.age_us, s.age_us);
    }
}

TEST(PositionFeed, AgeWhileWaitingCountsFromTheStartGiven)
{
    PositionFeed feed(7'000'000);
    feed.select(A);
    EXPECT_EQ(feed.view(7'300'000).selected.age_us, 300'000u);
    EXPECT_EQ(PositionFeed(7'000'000).view(7'300'000).selected.age_us, 300'000u);
    // A clock that gives an earlier time never gives a huge age.
    EXPECT_EQ(feed.view(6'000'000).selected.age_us, 0u);
}

// ---- rate ---------------------------------------------------------------------

TEST(PositionFeed, RateIsTheLastWindowsCountAndInTheFirstWindowTheCountSoFar)
{
    struct RateCase {
        const char* name;
        std::uint64_t step_us;
        int count;
        std::uint64_t view_at_us;  // the first datagram comes at 1'000'000
        std::uint32_t rate;
    };
    // clang-format off
    const std::vector<RateCase> cases = {
        {"first window: the count so far", 10'000, 5, 1'100'000, 5},
        {"first window, just before its end", 1'000, 1000, 1'999'999, 1000},
        {"a whole window", 1'000, 1500, 2'500'000, 1000},
        {"steady 200000 a second", 5, 300'000, 2'500'000, 200'000},
        {"rounded to the nearest, half up", 400'000, 3, 2'200'000, 3},  // 3 in 1.2 s = 2.5
        {"rounded to the nearest, down", 800'000, 3, 3'000'000, 1},     // 2 in 1.6 s = 1.25
        {"rounded to the nearest, up", 571'428, 4, 3'000'000, 2},       // 2 in 1.14 s = 1.75
        {"a sender that stopped: a whole window without any", 1'000, 100, 3'200'000, 0},
    };
    // clang-format on
    for (const RateCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        feed_steady(feed, A, 1'000'000, c.step_us, c.count);
        // A view now and then, as a display asks, must not change the figure.
        (void)feed.view(1'000'000 + c.step_us / 2);
        EXPECT_EQ(feed.view(c.view_at_us).selected.rate, c.rate);
    }
}

TEST(PositionFeed, RateOfAWindowClosedByADatagramIsRoundedToTheNearest)
{
    struct Case {
        std::uint64_t second_window_us;  // the datagram that closes the first window
        int in_window;                   // datagrams in it
        std::uint32_t rate;
    };
    // in_window datagrams from 0 on, then one at second_window_us closes the window.
    // clang-format off
    const std::vector<Case> cases = {
        {1'000'000, 10, 10},
        {1'600'000, 2, 1},   // 1.25
        {1'200'000, 3, 3},   // 2.5: half up
        {1'333'334, 4, 3},   // 2.9999...
        {1'000'001, 1000, 1000},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_window_us);
        PositionFeed feed(0);
        feed_steady(feed, A, 0, 1, c.in_window);
        feed_all(feed, {{A, c.second_window_us}});
        EXPECT_EQ(feed.view(c.second_window_us).selected.rate, c.rate);
    }
}

// ---- odd-sized datagrams ---------------------------------------------------------

TEST(PositionFeed, OddSizedDatagramsAreCountedAndNeverShown)
{
    PositionFeed feed(0);
    const std::vector<bool> changed = feed_all(
        feed, {{B, 10, 9.0f, 0}, {B, 11, 9.0f, 15}, {B, 12, 9.0f, 17}, {B, 13, 9.0f, 1472}});
    EXPECT_EQ(changed, (std::vector<bool>{true, true, true, true}));
    FeedView v = feed.view(20);
    EXPECT_EQ(v.odd_sized, 4u);
    EXPECT_FALSE(v.have_selected);  // no odd-sized datagram selects its sender
    EXPECT_EQ(v.others, 0u);

    feed_all(feed, {{A, 30, 1.0f}, {A, 40, 9.0f, 8}});
    v = feed.view(50);
    EXPECT_EQ(v.odd_sized, 5u);
    EXPECT_EQ(v.selected.address, A);
    EXPECT_EQ(v.selected.position.position[axis_x], 1.0f);
    EXPECT_EQ(v.selected.datagrams, 1u);
    EXPECT_EQ(v.selected.last_us, 30u);
}

TEST(PositionFeed, TakeSaysWhenTheViewChanges)
{
    PositionFeed feed(0);
    feed.select(A);
    const std::vector<bool> changed = feed_all(feed,
                                               {
                                                   {B, 10},  // a new other sender: one more counted
                                                   {B, 20},  // the same other again: nothing shown changes
                                                   {A, 30},  // the selected sender's position
                                                   {A, 40},
                                                   {C, 50},
                                                   {B, 2'000'020},  // B was forgotten: counted again
                                                   {B, 2'000'030, 0.0f, 3},
                                               });
    EXPECT_EQ(changed, (std::vector<bool>{true, false, true, true, true, true, true}));
}

// ---- the other senders ------------------------------------------------------------

TEST(PositionFeed, OtherSendersAreCountedForTwoSecondsThenForgotten)
{
    PositionFeed feed(0);
    feed.select(A);  // shown whatever the others do
    feed_all(feed, {{A, 0}, {B, 1'000'000}, {C, 1'500'000}});
    struct Step {
        std::uint64_t at_us;
        std::vector<std::uint32_t> others;
        std::vector<std::uint32_t> remembered;
    };
    // clang-format off
    const std::vector<Step> steps = {
        {2'999'999, {B, C}, {A, B, C}},
        {3'000'000, {C}, {A, C}},
        {3'499'999, {C}, {A, C}},
        {3'500'000, {}, {A}},
        {60'000'000, {}, {A}},  // the selected one is never forgotten
    };
    // clang-format on
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_us);
        EXPECT_EQ(others_of(feed.view(s.at_us)), s.others);
        EXPECT_EQ(addresses_remembered(feed, s.at_us), s.remembered);
    }
    const FeedView v = feed.view(60'000'000);
    EXPECT_EQ(v.selected.address, A);
    EXPECT_EQ(v.selected.liveness, Liveness::stale);

    // A forgotten sender heard again is new: its count starts again.
    feed_all(feed, {{B, 60'000'001}});
    SenderView all[feed_max_senders];
    ASSERT_EQ(feed.senders(all, feed_max_senders, 60'000'002), 2);
    EXPECT_EQ(all[1].address, B);
    EXPECT_EQ(all[1].datagrams, 1u);
}

TEST(PositionFeed, AFullTableForgetsTheSenderHeardLongestAgoNeverTheSelected)
{
    PositionFeed feed(0);
    std::vector<Datagram> datagrams;
    for (std::uint32_t i = 0; i < feed_max_senders; ++i)
        datagrams.push_back({A + i, i});               // A first: selected
    datagrams.push_back({A + 1, 100});                 // A+1 heard again: A+2 is now the oldest other
    datagrams.push_back({A + feed_max_senders, 200});  // one more than the table holds
    feed_all(feed, datagrams);

    std::vector<std::uint32_t> expected = {A, A + 1};
    for (std::uint32_t i = 3; i <= feed_max_senders; ++i)
        expected.push_back(A + i);
    EXPECT_EQ(addresses_remembered(feed, 300), expected);
    const FeedView v = feed.view(300);
    EXPECT_EQ(v.selected.address, A);
    EXPECT_EQ(v.others, static_cast<std::uint32_t>(feed_max_senders - 1));

    // A flood of new sources never pushes out the selected one.
    datagrams.clear();
    for (std::uint32_t i = 0; i < 1000; ++i)
        datagrams.push_back({0x0A000000 + i, 400 + i});
    feed_all(feed, datagrams);
    EXPECT_EQ(feed.view(2000).selected.address, A);
    EXPECT_EQ(feed.view(2000).others, static_cast<std::uint32_t>(feed_max_senders - 1));

    SenderView few[3];
    EXPECT_EQ(feed.senders(few, 3, 2000), 3);
    EXPECT_EQ(few[0].address, A);
    EXPECT_EQ(feed.senders(few, 0, 2000), 0);
}

// ---- the default selection follows the live sender --------------------------------

// Each case: steady senders (from, until, every), then the view at one time.
struct Steady {
    std::uint32_t source;
    std::uint64_t from_us, until_us, step_us;
};

struct FollowCase {
    const char* name;
    std::uint32_t fixed;  // 0: the default selection; else --from
    std::vector<Steady> senders;
    std::uint64_t view_at_us;
    std::uint32_t shown;
    Liveness liveness;
};

TEST(PositionFeed, TheDefaultSelectionFollowsTheLiveSenderAChosenOneNever)
{
    constexpr std::uint32_t forged = 0xC612004D;  // one stray datagram while the machine paused
    // clang-format off
    const std::vector<FollowCase> cases = {
        {"one stray datagram first, then the machine sends again", 0,
         {{forged, 0, 1, 1}, {A, 300'000, 9'000'000, 10'000}}, 8'000'000, A, Liveness::live},
        {"the same the moment the stray one goes stale", 0,
         {{forged, 0, 1, 1}, {A, 300'000, 9'000'000, 10'000}}, 500'000, A, Liveness::live},
        {"several live: the one followed stays", 0,
         {{A, 0, 9'000'000, 10'000}, {B, 100'000, 9'000'000, 10'000}}, 8'000'000, A, Liveness::live},
        {"the followed one stops, two live: the one live longest", 0,
         {{A, 0, 1'000'000, 10'000}, {C, 600'000, 9'000'000, 10'000}, {B, 200'000, 9'000'000, 10'000}},
         2'000'000, B, Liveness::live},
        {"the followed one stops, no other live: it stays, stale", 0,
         {{A, 0, 1'000'000, 10'000}, {B, 0, 500'000, 10'000}}, 2'000'000, A, Liveness::stale},
        {"chosen with --from: never switched", A,
         {{A, 0, 1'000'000, 10'000}, {B, 0, 9'000'000, 10'000}}, 8'000'000, A, Liveness::stale},
        {"chosen and stray first: still the chosen one", forged,
         {{forged, 0, 1, 1}, {A, 300'000, 9'000'000, 10'000}}, 8'000'000, forged, Liveness::stale},
        {"the machine pauses 1.5 s: a forger at 5 a second is followed meanwhile", 0,
         {{A, 0, 3'000'000, 10'000}, {A, 4'500'000, 9'000'000, 10'000}, {forged, 3'200'000, 9'000'000, 200'000}},
         4'400'000, forged, Liveness::live},
        {"the machine live again after its pause: followed again", 0,
         {{A, 0, 3'000'000, 10'000}, {A, 4'500'000, 9'000'000, 10'000}, {forged, 3'200'000, 9'000'000, 200'000}},
         4'500'000, A, Liveness::live},
        {"and kept while the forger goes on", 0,
         {{A, 0, 3'000'000, 10'000}, {A, 4'500'000, 9'000'000, 10'000}, {forged, 3'200'000, 9'000'000, 200'000}},
         8'000'000, A, Liveness::live},
        {"the machine forgotten in its pause (3 s) and back: followed again", 0,
         {{A, 0, 3'000'000, 10'000}, {A, 6'000'000, 9'000'000, 10'000}, {forged, 3'200'000, 9'000'000, 200'000}},
         6'000'000, A, Liveness::live},
        {"a stray sender shown first and back later: the machine followed longer stays", 0,
         {{forged, 0, 300'000, 10'000}, {A, 100'000, 9'000'000, 10'000}, {forged, 5'000'000, 9'000'000, 10'000}},
         8'000'000, A, Liveness::live},
    };
    // clang-format on
    for (const FollowCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        if (c.fixed != 0) feed.select(c.fixed);
        std::vector<Datagram> all;
        for (const Steady& st : c.senders)
            for (std::uint64_t t = st.from_us; t < st.until_us && t <= c.view_at_us; t += st.step_us)
                all.push_back({st.source, t});
        std::stable_sort(all.begin(), all.end(),
                         [](const Datagram& a, const Datagram& b) { return a.at_us < b.at_us; });
        feed_all(feed, all);
        const FeedView v = feed.view(c.view_at_us);
        EXPECT_EQ(v.selected.address, c.shown);
        EXPECT_EQ(v.selected.liveness, c.liveness);
    }
}

TEST(PositionFeed, ASwitchIsAChangeOfTheViewAndLiveSinceCountsTheRun)
{
    PositionFeed feed(0);
    feed_all(feed, {{A, 0}});
    EXPECT_EQ(feed_all(feed, {{B, 100'000}}), std::vector<bool>{true});  // one more other
    EXPECT_EQ(feed_all(feed, {{B, 200'000}}), std::vector<bool>{false});  // A still live
    EXPECT_EQ(feed_all(feed, {{B, 600'000}}), std::vector<bool>{true});   // A stale: B shown
    EXPECT_EQ(feed.view(600'000).selected.address, B);
    EXPECT_EQ(feed.view(600'000).selected.live_since_us, 100'000u);
    feed_all(feed, {{B, 1'200'000}});  // after a gap of 600 ms: a new run
    EXPECT_EQ(feed.view(1'200'000).selected.live_since_us, 1'200'000u);
    EXPECT_EQ(feed.view(1'800'000).selected.live_since_us, 0u);  // stale: no run
}

// ---- datagrams from outside the interface's subnets ---------------------------------

TEST(PositionFeed, DatagramsFromOutsideTheSubnetsAreCountedNeverShown)
{
    const Ipv4Subnet subnets[2] = {{0xC6120000, 0xffffff00}, {0x0A000000, 0xff000000}};  // 198.18.0.0/24, 10/8
    constexpr std::uint32_t routed = 0xC6336402;                                       // 198.51.100.2
    PositionFeed feed(0);
    feed.set_subnets(subnets, 2);
    EXPECT_EQ(feed_all(feed, {{routed, 10, 7777.0f}, {routed, 20, 7777.0f, 3}}),
              (std::vector<bool>{false, false}));
    FeedView v = feed.view(30);
    EXPECT_FALSE(v.have_selected);
    EXPECT_EQ(v.outside_subnet, 2u);
    EXPECT_EQ(v.last_outside, routed);
    EXPECT_EQ(v.odd_sized, 0u);
    EXPECT_TRUE(addresses_remembered(feed, 30).empty());

    feed_all(feed, {{A, 40, 1.0f}, {0x0A0B0C0D, 50}, {routed, 60, 7777.0f}});
    v = feed.view(70);
    EXPECT_EQ(v.selected.address, A);
    EXPECT_EQ(v.selected.position.position[axis_x], 1.0f);
    EXPECT_EQ(others_of(v), std::vector<std::uint32_t>{0x0A0B0C0D});
    EXPECT_EQ(v.outside_subnet, 3u);
    // Asked for by address, it is still never shown.
    EXPECT_EQ(feed.view_of(routed, 70).selected.liveness, Liveness::waiting);

    // No subnets known: every source is taken.
    PositionFeed open(0);
    feed_all(open, {{routed, 10}});
    EXPECT_EQ(open.view(20).selected.address, routed);
    EXPECT_EQ(open.view(20).outside_subnet, 0u);
}

TEST(PositionFeed, OnSubnetsTable)
{
    const Ipv4Subnet subnets[2] = {{0xC0A80100, 0xffffff00}, {0x0A000000, 0xfffffffc}};
    struct Case {
        std::uint32_t source;
        int count;
        bool on;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {0xC0A80101, 2, true},   // 192.168.1.1
        {0xC0A801FF, 2, true},   // its broadcast address
        {0xC0A80201, 2, false},  // 192.168.2.1
        {0x0A000003, 2, true},   // 10.0.0.3 in 10.0.0.0/30
        {0x0A000004, 2, false},
        {0x0A000003, 1, false},  // only the first subnet given
        {0xC0A80101, 0, false},  // none given
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        EXPECT_EQ(ipv4_on_subnets(c.source, subnets, c.count), c.on);
    }
}

// ---- a flood of forged sources ------------------------------------------------------

TEST(PositionFeed, AFloodOfForgedSourcesNeverPushesOutASteadySender)
{
    // 20,000 datagrams a second from 150 forged addresses of the subnet, a
    // real second sender at 100 a second beside the one shown.
    PositionFeed feed(0);
    feed_all(feed, {{A, 0}});
    int looks = 0, missing = 0;
    for (std::uint64_t t = 1, i = 0; t < 3'000'000; t += 50, ++i) {
        feed_all(feed, {{0xC6120100 + static_cast<std::uint32_t>(i % 150), t}});
        if (t % 10'000 == 1) {
            feed_all(feed, {{A, t}, {B, t + 1}});
            if (t > 500'000) {
                ++looks;
                const std::vector<std::uint32_t> known = addresses_remembered(feed, t + 2);
                if (std::find(known.begin(), known.end(), B) == known.end()) ++missing;
            }
        }
    }
    EXPECT_GT(looks, 200);
    EXPECT_EQ(missing, 0);
    SenderView all[feed_max_senders];
    const int n = feed.senders(all, feed_max_senders, 3'000'000);
    for (int i = 0; i < n; ++i) {
        if (all[i].address == B) {
            EXPECT_EQ(all[i].datagrams, 300u);
        }
    }
}

// The machine beside a full table: the first sender heard (shown), 126
// forged sources sending steadily, then newcomers from new addresses, one
// datagram each; looked at every 50 ms once the flood runs.
struct CrowdCase {
    const char* name;
    std::uint64_t machine_step_us;  // the machine's pace
    std::uint64_t forger_step_us;   // each forged source's pace
    std::uint64_t newcomer_step_us;  // a new address this often
    std::uint64_t pause_from_us, pause_until_us;  // the machine is silent then (equal: no pause)
    bool kept;                      // the caller keeps it (as posmqtt keeps a sender it publishes)
    bool remembered;                // the machine is among the senders at every look after its pause
};

TEST(PositionFeed, ASteadyOrKeptSenderKeepsItsPlaceInATableFullOfForgedSources)
{
    constexpr std::uint32_t machine = 0xC6120050;
    // The forged sources settle in first; then the newcomers come.
    constexpr std::uint64_t flood_from_us = 1'500'000, newcomers_from_us = 3'000'000, end_us = 6'000'000;
    // clang-format off
    const CrowdCase cases[] = {
        {"a machine at 50/s, forgers at 100/s, 2 newcomers a second", 20'000, 10'000, 500'000, 0, 0, false, true},
        {"a machine at 100/s, forgers at 200/s, 10 newcomers a second", 10'000, 5'000, 100'000, 0, 0, false, true},
        {"a steady machine silent for 1.5 s keeps its place", 20'000, 10'000, 100'000, 2'000'000, 3'500'000,
         false, true},
        {"a kept machine forgotten (silent 2.5 s) takes a place again", 20'000, 10'000, 100'000, 1'000'000,
         3'500'000, true, true},
        {"not kept, a machine forgotten finds every place held", 20'000, 10'000, 100'000, 1'000'000, 3'500'000,
         false, false},
    };
    // clang-format on
    for (const CrowdCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        if (c.kept) feed.keep(&machine, 1);
        const bool forgotten_in_pause = c.pause_until_us - c.pause_from_us >= feed_other_sender_memory_us;
        std::uint32_t newcomer = 0x0A000000;
        std::uint64_t machine_sent = 0;  // since its pause
        int looks = 0, missing = 0;
        for (std::uint64_t t = 0; t < end_us; t += 1'000) {
            std::vector<Datagram> now;
            if (t % 10'000 == 0) now.push_back({A, t});
            const bool paused = t >= c.pause_from_us && t < c.pause_until_us;
            if (!paused && t % c.machine_step_us == 0) {
                if (t == c.pause_until_us && forgotten_in_pause) machine_sent = 0;  // heard anew
                ++machine_sent;
                now.push_back({machine, t});
            }
            if (t >= flood_from_us) {
                for (std::uint32_t i = 0; i < 126; ++i)
                    if ((t + i * 1'000) % c.forger_step_us == 0) now.push_back({0xC6120100 + i, t});
                if (t >= newcomers_from_us && t % c.newcomer_step_us == 0) now.push_back({newcomer++, t});
            }
            feed_all(feed, now);
            if (t >= flood_from_us + 500'000 && t >= c.pause_until_us && t % 50'000 == 0) {
                ++looks;
                SenderView all[feed_max_senders];
                const int n = feed.senders(all, feed_max_senders, t);
                const SenderView* found = std::find_if(all, all + n, [&](const SenderView& v) {
                    return v.address == machine;
                });
                if (found == all + n) {
                    ++missing;
                } else if (c.remembered) {
                    EXPECT_EQ(found->datagrams, machine_sent) << "at " << t << " us: its history was reset";
                }
            }
        }
        EXPECT_GT(looks, 40);
        if (c.remembered) {
            EXPECT_EQ(missing, 0) << "of " << looks << " looks";
        } else {
            EXPECT_GT(missing, 0) << "of " << looks << " looks";
        }
    }
}

// ---- when the view changes by itself ---------------------------------------------

TEST(PositionFeed, NextChangeIsTheNextSenderGoingStaleOrBeingForgotten)
{
    PositionFeed feed(0);
    EXPECT_EQ(feed.next_change_us(0), 0u);
    feed.select(A);
    EXPECT_EQ(feed.next_change_us(0), 0u);  // waiting stays waiting
    feed_all(feed, {{A, 1'000}, {B, 2'000}});
    // clang-format off
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> steps = {
        {3'000, 501'000},        // A goes stale
        {500'999, 501'000},
        {501'000, 502'000},      // then B
        {502'000, 2'002'000},    // then B is forgotten
        {2'002'000, 0},          // A stays stale: nothing more without a datagram
    };
    // clang-format on
    for (const auto& [now, next] : steps) {
        SCOPED_TRACE(now);
        EXPECT_EQ(feed.next_change_us(now), next);
    }
}

// ---- letting datagrams wait in the kernel ---------------------------------------

TEST(PositionFeed, MayHoldWhileTheReceiveAreaTakesWhatComesMeanwhile)
{
    constexpr std::uint64_t area = 8u << 20;
    constexpr std::uint64_t frame_us = 33'334;
    struct HoldCase {
        const char* name;
        std::uint64_t step_us;  // datagrams from A every step_us from 0 on; 0: none
        int count;
        std::uint64_t wait_us;
        std::uint64_t area_bytes;
        bool hold;
    };
    // clang-format off
    const std::vector<HoldCase> cases = {
        {"nothing heard", 0, 0, frame_us, area, true},
        {"1000 a second", 1'000, 2'000, frame_us, area, true},
        {"200000 a second for two seconds", 5, 400'000, frame_us, area, false},
        {"200000 a second, a short wait", 5, 400'000, 10, area, true},
        {"200000 a second, its first 10 ms", 5, 2'000, frame_us, area, false},
        {"1000 a second into a small area", 1'000, 2'000, frame_us, 64 << 10, false},
        {"one datagram", 1, 1, frame_us, area, true},
    };
    // clang-format on
    for (const HoldCase& c : cases) {
        SCOPED_TRACE(c.name);
        PositionFeed feed(0);
        if (c.count > 0) feed_steady(feed, A, 0, c.step_us, c.count);
        (void)feed.view(c.step_us * static_cast<std::uint64_t>(c.count));
        EXPECT_EQ(feed.may_hold(c.wait_us, c.area_bytes), c.hold);
    }
}

TEST(PositionFeed, MayHoldAfterABatchTakenAtOneInstant)
{
    // A whole second at 100000 a second, then what piled up in the kernel,
    // taken at one instant as a new window begins: the rate is still 100000.
    constexpr std::uint64_t area = 16u << 20;
    PositionFeed feed(0);
    feed_steady(feed, A, 0, 10, 100'000);
    for (int i = 0; i < 4096; ++i)
        feed_steady(feed, A, 1'000'000, 0, 1);
    EXPECT_EQ(feed.view(1'000'000).selected.rate, 100'000u);
    EXPECT_TRUE(feed.may_hold(33'334, area));
    EXPECT_FALSE(feed.may_hold(33'334, area / 2));
}

TEST(PositionFeed, MayHoldCountsEverySenderHeard)
{
    constexpr std::uint64_t area = 8u << 20;
    // 62500 a second fit a frame's wait in half the area; two such senders do not.
    PositionFeed one(0), two(0);
    feed_steady(one, A, 0, 16, 150'000);
    for (int i = 0; i < 150'000; ++i) {
        feed_steady(two, A, static_cast<std::uint64_t>(i) * 16, 1, 1);
        feed_steady(two, B, static_cast<std::uint64_t>(i) * 16 + 8, 1, 1);
    }
    EXPECT_TRUE(one.may_hold(33'334, area));
    EXPECT_FALSE(two.may_hold(33'334, area));
}

// ---- the kernel's drops -----------------------------------------------------------

TEST(PositionFeed, KernelDropsAreTheTotalLastNoted)
{
    PositionFeed feed(0);
    EXPECT_EQ(feed.view(0).kernel_drops, 0u);
    for (std::uint64_t total : {12u, 12u, 4000u}) {
        feed.note_kernel_drops(total);
        EXPECT_EQ(feed.view(0).kernel_drops, total);
    }
}

}  // namespace

// ---- the status of each sender ------------------------------------------------

namespace {

std::string status_text(bool millimetres, std::uint32_t sequence = 0)
{
    SenderStatus s;
    s.run = 0x1234;
    s.sequence = sequence;
    s.millimetres = millimetres;
    s.counts_per_inch[0] = s.counts_per_inch[1] = s.counts_per_inch[2] = 1000;
    s.w_counts_per_unit = 20.5254f;
    char out[status_datagram_most];
    return std::string(out, write_status(s, out));
}

TEST(PositionFeedStatus, KeptOnlyForTheSourceOfThePositions)
{
    PositionFeed feed(0);
    const std::string mm = status_text(true);
    // Before any position from A: not kept, counted.
    EXPECT_FALSE(feed.take_status(mm.data(), mm.size(), A, 10));
    feed_steady(feed, A, 100, 1000, 3);
    feed_steady(feed, B, 150, 1000, 3);
    FeedView v = feed.view(3000);
    ASSERT_EQ(v.selected.address, A);
    EXPECT_FALSE(v.selected.has_status);
    EXPECT_STREQ(unit_text(v.selected), "units unknown");
    EXPECT_EQ(v.statuses_unmatched, 1u);

    // From B: B's, not the one shown.
    EXPECT_FALSE(feed.take_status(mm.data(), mm.size(), B, 3100));
    EXPECT_FALSE(feed.view(3100).selected.has_status);
    // From A: shown.
    const std::string inches = status_text(false, 7);
    EXPECT_TRUE(feed.take_status(inches.data(), inches.size(), A, 3200));
    v = feed.view(3200);
    EXPECT_TRUE(v.selected.has_status);
    EXPECT_EQ(v.selected.status.sequence, 7u);
    EXPECT_STREQ(unit_text(v.selected), "in");
    EXPECT_EQ(feed.view_of(B, 3200).selected.status.millimetres, true);

    // A forged or broken one from A changes nothing and is counted; so is one
    // from a source never heard.
    const std::string broken = inches.substr(0, inches.size() - 1) + " }";
    EXPECT_FALSE(feed.take_status(broken.data(), broken.size(), A, 3300));
    EXPECT_FALSE(feed.take_status(mm.data(), mm.size(), C, 3300));
    v = feed.view(3300);
    EXPECT_STREQ(unit_text(v.selected), "in");
    EXPECT_EQ(v.statuses_refused, 1u);
    EXPECT_EQ(v.statuses_unmatched, 2u);
}

}  // namespace
