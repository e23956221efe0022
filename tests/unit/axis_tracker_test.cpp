// SPDX-License-Identifier: MIT
#include "sender/axis_tracker.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/sim_card.h"
#include "tests/support/array_encoders.h"
#include "tests/support/recording_bus.h"

namespace {

// Feeds raw counts to track() and checks the count and position kept behind a dead band, then the
// unit and diameter toggles and the zero, which act on the same Readout. Each reading can move the
// window that judges the next one, so the order of the calls is part of a case. The fixture writes
// an axis's window directly; the last test goes through derive_window, setup_trackers and a
// simulated card instead. The members are built in order, the card on the bus and the readout on
// the card.
struct Fixture {
    RecordingBus bus{{}, 0};  // reads give 0
    CounterCard card{bus};
    Readout readout{card};

    // Sets one axis up with a dead band of the given width and starting window.
    void set_width(Axis axis, std::int32_t width)
    {
        AxisTracker& t = readout.trackers[axis];
        t.width = width;
        // Both halves round toward zero, so an odd width starts one count narrow: 5 gives -2 to 2,
        // and the full 5 appears only after the first exit.
        t.upper = width / 2;
        t.lower = -width / 2;
        t.tracked = 0;
        t.reading = 1;
    }
};

struct DeadBandCase {
    const char* name;
    std::int32_t width;
    std::vector<std::int32_t> readings;
    std::int32_t tracked, lower, upper;
};

// A reading past an edge drags that edge to it, the other edge follows at the full width, and
// tracked takes the upper edge in either direction. With width 10, a reading of 100 gives the
// window 90 to 100 and tracked 100; 90 is on the edge and changes nothing; 89 moves the window to
// 89 to 99 and tracked to 99.
TEST(AxisTracker, DeadBandSteps)
{
    // clang-format off
    const DeadBandCase cases[] = {
        {"inside the starting window", 4, {0, 1, 2, -2}, 0, -2, 2},
        {"first exit upwards", 4, {0, 1, 2, 3}, 3, -1, 3},
        {"first exit downwards", 4, {-3}, 1, -3, 1},
        {"edge readings change nothing", 4, {2, -2, 2}, 0, -2, 2},
        {"width 0 follows every step", 0, {5, 4, -7}, -7, -7, -7},
        {"reversal held through the window", 10, {100, 99, 95, 90}, 100, 90, 100},
        {"falling through the window", 10, {100, 99, 95, 90, 89}, 99, 89, 99},
        {"odd width", 5, {2, -2, 3}, 3, -2, 3},
    };
    // clang-format on
    for (const DeadBandCase& c : cases) {
        // A new fixture for each case, as the window left by one case would decide the next.
        Fixture f;
        f.set_width(axis_x, c.width);
        for (std::int32_t r : c.readings)
            track(f.readout, axis_x, r);
        const AxisTracker& t = f.readout.trackers[axis_x];
        EXPECT_EQ(t.tracked, c.tracked) << c.name;
        EXPECT_EQ(t.lower, c.lower) << c.name;
        EXPECT_EQ(t.upper, c.upper) << c.name;
        // The last reading is stored even when the window holds the tracked count; zeroing needs
        // it.
        EXPECT_EQ(t.reading, c.readings.back()) << c.name;
    }
}

TEST(AxisTracker, TrackReportsChangeAndRecomputesOnlyThen)
{
    Fixture f;
    f.set_width(axis_x, 4);
    f.readout.counts_per_inch[axis_x] = 2000;
    // A first pass would compute the position even without a change and overwrite the stale value.
    f.readout.first_pass = false;
    f.readout.packet.position[axis_x] = 7.0f;  // stale value: must stay until the count moves
    // 2 is the upper edge of the starting window, which still counts as inside.
    EXPECT_FALSE(track(f.readout, axis_x, 2));
    EXPECT_EQ(f.readout.packet.position[axis_x], 7.0f);
    EXPECT_TRUE(track(f.readout, axis_x, 1000));
    EXPECT_EQ(f.readout.packet.position[axis_x], 0.5f);
}

TEST(AxisTracker, FirstPassComputesEveryPosition)
{
    Fixture f;
    for (int a = 0; a < axis_count; ++a) {
        f.set_width(static_cast<Axis>(a), 4);
        f.readout.packet.position[a] = 7.0f;
    }
    // 0 lies inside the window, so track() reports no change, yet the first pass writes the
    // position. The 7s prove that the zeros below were computed.
    for (int a = 0; a < axis_count; ++a)
        EXPECT_FALSE(track(f.readout, static_cast<Axis>(a), 0));
    for (int a = 0; a < axis_count; ++a)
        EXPECT_EQ(f.readout.packet.position[a], 0.0f) << a;
}

TEST(AxisTracker, PositionsInEveryUnit)
{
    Fixture f;
    f.readout.four_axes = true;
    f.readout.counts_per_inch[axis_x] = 2000;
    f.readout.counts_per_inch[axis_y] = 2000;
    f.readout.counts_per_inch[axis_z] = -1000;  // a reversed axis
    f.readout.w_counts_per_unit = 20.5254f;
    for (int a = 0; a < axis_count; ++a)
        f.set_width(static_cast<Axis>(a), 0);
    // With width 0 the tracked count is the reading itself: X gives 1000 / 2000 = 0.5, Z gives 250
    // / -1000 = -0.25 and W gives 2052 / 20.5254 = 99.9737.
    track(f.readout, axis_x, 1000);
    track(f.readout, axis_y, 1000);
    track(f.readout, axis_z, 250);
    track(f.readout, axis_w, 2052);
    // A reference, so the checks below see what the toggles write without another reading.
    const PositionPacket& p = f.readout.packet;
    EXPECT_EQ(p.position[axis_x], 0.5f);
    EXPECT_EQ(p.position[axis_y], 0.5f);
    EXPECT_EQ(p.position[axis_z], -0.25f);
    EXPECT_NEAR(p.position[axis_w], 99.9737, 1e-4);

    EXPECT_EQ(toggle_diameter(f.readout), 2);
    EXPECT_EQ(p.position[axis_y], 1.0f);

    toggle_units(f.readout);
    EXPECT_EQ(f.readout.unit_factor, 25.4f);
    EXPECT_EQ(p.position[axis_x], 12.7f);
    // Both factors apply to Y: 0.5 x 2 x 25.4 = 25.4.
    EXPECT_EQ(p.position[axis_y], 25.4f);
    EXPECT_EQ(p.position[axis_z], -6.35f);
    EXPECT_NEAR(p.position[axis_w], 99.9737, 1e-4);  // W keeps its own unit

    EXPECT_EQ(toggle_diameter(f.readout), 1);
    EXPECT_EQ(p.position[axis_y], 12.7f);
    toggle_units(f.readout);
    EXPECT_EQ(f.readout.unit_factor, 1.0f);
    EXPECT_EQ(p.position[axis_x], 0.5f);
    EXPECT_EQ(p.position[axis_z], -0.25f);
}

TEST(AxisTracker, UnitsLeaveZAloneWithoutFourAxes)
{
    Fixture f;
    f.readout.four_axes = false;
    f.readout.packet.position[axis_z] = 3.0f;
    f.readout.packet.position[axis_w] = 4.0f;
    toggle_units(f.readout);
    EXPECT_EQ(f.readout.packet.position[axis_z], 3.0f);
    EXPECT_EQ(f.readout.packet.position[axis_w], 4.0f);
}

TEST(AxisTracker, ZeroKeepsTheDeadBandState)
{
    Fixture f;
    f.set_width(axis_x, 10);
    f.readout.counts_per_inch[axis_x] = 2000;
    f.readout.first_pass = false;
    // 100 sets the window to 90 to 100 and 95 stays inside it, so the reading and the tracked
    // count differ when the zero comes.
    for (std::int32_t r : {100, 95})
        track(f.readout, axis_x, r);
    ASSERT_EQ(f.readout.trackers[axis_x].tracked, 100);

    zero_axis(f.readout, axis_x);
    const AxisTracker& t = f.readout.trackers[axis_x];
    // The zero loads reading minus tracked, 95 - 100 = -5, and moves the window down by the same
    // 100 as tracked. The part of the dead band already used is thus kept.
    EXPECT_EQ(f.bus.loaded(1), -5);
    EXPECT_EQ(t.tracked, 0);
    EXPECT_EQ(t.lower, -10);
    EXPECT_EQ(t.upper, 0);
    EXPECT_EQ(f.readout.packet.position[axis_x], 0.0f);

    EXPECT_FALSE(track(f.readout, axis_x, -5));  // the counter continues from -5
    // 10 is past the upper edge, now 0, so tracked becomes 10.
    EXPECT_TRUE(track(f.readout, axis_x, 10));
    EXPECT_EQ(f.readout.packet.position[axis_x], 10.0f / 2000.0f);
}

TEST(AxisTracker, ZeroOfUnreadAxesLoadsTheStartReading)
{
    Fixture f;  // Z and W never read: their reading is still the start value 1
    zero_axis(f.readout, axis_z);
    zero_axis(f.readout, axis_w);
    EXPECT_EQ(f.bus.loaded(3), 1);
    EXPECT_EQ(f.bus.loaded(4), 1);
}

// A dead band of half the counter or more holds the axis still at every
// reading the counter can give, -8388608 included, and right after a zero
// too: through the simulated card, so that the loaded count is read back.
TEST(AxisTracker, DeadBandOfTheWholeCounterHoldsEveryReading)
{
    // The range is 8388607 + 8388608 = 16777215 counts. Half of it split evenly around 0 would
    // reach only 4194304 each way, yet tracked must hold at -8388608 too.
    struct Case {
        const char* name;
        long double counts_per_inch;
        double dead_band;
    };
    // clang-format off
    const Case cases[] = {
        {"1e30 inches", 1000, 1e30},
        {"the counter's range", 1, 16777215},
        {"10000000 counts", 1, 10000000},
        {"half the counter", 1, 8388608},
    };
    // clang-format on
    // Where the encoder stands before each pass; 'zero' presses x after it.
    struct Step {
        std::int32_t edges;
        bool zero;
    };
    const Step steps[] = {{-8388608, false}, {-8388608, true},  {-8388608, false}, {8388607, false},
                          {0, true},         {-8388608, false}, {8388607, true},   {-8388608, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The card reads these counts live, so changing count[0] below moves channel 1.
        ArrayEncoders encoders;
        SimCard bus(encoders, true);
        CounterCard card(bus);
        ASSERT_EQ(card.card_init_and_test().first_pair, 0);
        Readout readout(card);
        SetupResult setup;
        setup.windows[axis_x] = derive_window(c.counts_per_inch, c.dead_band);
        setup_trackers(readout, setup);
        for (const Step& step : steps) {
            encoders.count[0] = step.edges;
            track(readout, axis_x, card.read_channel(1));
            // From here on a position is rewritten only when the tracked count moves, as in a
            // running readout.
            readout.first_pass = false;
            EXPECT_EQ(readout.trackers[axis_x].tracked, 0) << "at " << step.edges;
            EXPECT_EQ(readout.packet.position[axis_x], 0.0f) << "at " << step.edges;
            if (step.zero) {
                zero_axis(readout, axis_x);
                // The counter goes on from the reading itself.
                EXPECT_EQ(card.read_channel(1), step.edges) << "after a zero at " << step.edges;
            }
        }
    }
}

}  // namespace
