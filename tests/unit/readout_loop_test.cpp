// SPDX-License-Identifier: MIT
// The sender's keys and its screen against a recording console and a fake
// clock: what is written where, and what each key does to the readout.
#include "sender/readout_loop.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/sim_card.h"
#include "tests/support/array_encoders.h"
#include "tests/support/case_names.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_bus.h"
#include "tests/support/recording_console.h"

namespace {

using Output = RecordingConsole::Output;

struct Sender {
    RecordingBus bus{{}, 0};  // a card whose counters stand at 0
    CounterCard card{bus};
    Readout readout{card};
    SenderScreen screen;
    RecordingConsole console;
};

// What a key may change of the readout.
struct ReadoutState {
    float unit_factor;
    std::int16_t diameter_factor;
    unsigned char packet[16];

    explicit ReadoutState(const Readout& r) : unit_factor(r.unit_factor), diameter_factor(r.diameter_factor)
    {
        std::memcpy(packet, &r.packet, sizeof packet);
    }
    bool operator==(const ReadoutState& o) const
    {
        return unit_factor == o.unit_factor && diameter_factor == o.diameter_factor &&
               std::memcmp(packet, o.packet, sizeof packet) == 0;
    }
};

struct KeyCase {
    const char* name;
    std::vector<int> keys;
    bool terminal;
    std::vector<Output> outputs;
    bool quits;           // the last key ends the program
    int diameter_factor;  // afterwards
    float unit_factor;
};

// clang-format off
const KeyCase key_cases[] = {
    {"d shows the diameter mode at column 43 of row 22", {'d'}, true,
     {RecordingConsole::at(43, 22, "Y-axis in diameter mode")}, false, 2, unit_inch},
    {"D twice: diameter, then radius with blanks over the longer text", {'D', 'D'}, true,
     {RecordingConsole::at(43, 22, "Y-axis in diameter mode"), RecordingConsole::at(43, 22, "Y-axis in radius mode  ")},
     false, 1, unit_inch},
    {"d without a terminal: plain lines", {'d', 'd'}, false,
     {RecordingConsole::text("Y-axis in diameter mode\n"), RecordingConsole::text("Y-axis in radius mode\n")}, false, 1,
     unit_inch},
    {"u switches to millimetres and shows nothing", {'u'}, true, {}, false, 1, unit_millimetre},
    {"q ends", {'q'}, true, {}, true, 1, unit_inch},
    {"Q ends", {'Q'}, true, {}, true, 1, unit_inch},
    {"space ends", {' '}, true, {}, true, 1, unit_inch},
};
// clang-format on

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.name; }

class Keys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(Keys, ActAndShow)
{
    const KeyCase& c = GetParam();
    Sender s;
    s.console.terminal = c.terminal;
    bool quit = false;
    for (int key : c.keys)
        quit = handle_key(s.readout, s.screen, s.console, key);
    EXPECT_EQ(s.console.outputs, c.outputs);
    EXPECT_EQ(quit, c.quits);
    EXPECT_EQ(s.readout.diameter_factor, c.diameter_factor);
    EXPECT_EQ(s.readout.unit_factor, c.unit_factor);
}

INSTANTIATE_TEST_SUITE_P(Table, Keys, ::testing::ValuesIn(key_cases), NamedAfterCase());

TEST(Keys, ExtendedAndOtherKeysDoNothing)
{
    // Cursor and function keys (key_extended), the bytes their sequences are
    // made of, and keys without a command.
    const int keys[] = {key_extended, key_end_of_input,
                        0x1b,         '[',
                        'O',          'A',
                        'B',          'C',
                        'D' + 0x100,  '~',
                        'a',          '0',
                        'e',          '\r',
                        0x03,         0x1a,
                        0xff};
    for (int key : keys) {
        Sender s;
        s.readout.packet.position[axis_x] = 1.5f;
        const ReadoutState before(s.readout);
        EXPECT_FALSE(handle_key(s.readout, s.screen, s.console, key)) << key;
        EXPECT_TRUE(s.console.outputs.empty()) << key;
        EXPECT_TRUE(ReadoutState(s.readout) == before) << key;
    }
}

// The loop time: the time since the last showing over 2000 passes, as
// "%2.3f ms/loop     " at column 13 of row 22.
TEST(LoopTime, IsTheTimeOfThePassesSinceTheLastShowing)
{
    struct Case {
        std::uint64_t passes_took_us;
        const char* shown;
    } cases[] = {
        {6000, "0.003 ms/loop     "},  // 2000 passes of 3 us
        {0, "0.000 ms/loop     "},       {2000, "0.001 ms/loop     "},
        {5000000, "2.500 ms/loop     "}, {123456000, "61.728 ms/loop     "},
    };
    Sender s;
    FakeClock clock(1000000);
    s.screen.stamp = clock.now_us();
    std::vector<Output> expected;
    std::uint64_t now = 1000000, written_us = 0;
    for (const Case& c : cases) {
        clock.advance(c.passes_took_us);
        now += c.passes_took_us;
        show_loop_time(s.screen, s.console, clock);
        EXPECT_STREQ(s.screen.loop_time, c.shown);
        // A terminal gets a figure at most every 50 ms; the ones between are kept, not written.
        if (expected.empty() || now - written_us >= terminal_loop_time_interval_us) {
            expected.push_back(RecordingConsole::at(13, 22, c.shown));
            written_us = now;
        }
    }
    EXPECT_EQ(s.console.outputs, expected);
    EXPECT_EQ(clock.reads, 1 + static_cast<int>(std::size(cases))) << "one look at the clock per showing";
    EXPECT_EQ(s.console.screen_text(13, 22, 19), "61.728 ms/loop     ");
}

// A fast pass makes a figure every millisecond: the terminal gets the newest
// at most 20 times a second, the first at once.
TEST(LoopTime, OnATerminalAtMostTwentyTimesASecond)
{
    Sender s;
    FakeClock clock;
    s.screen.stamp = clock.now_us();
    int figures = 0;
    for (std::uint64_t at = 1000; at <= 1000000; at += 1000) {
        clock.set(at);
        show_loop_time(s.screen, s.console, clock);
        ++figures;
    }
    EXPECT_EQ(figures, 1000);
    ASSERT_FALSE(s.console.outputs.empty());
    EXPECT_LE(s.console.outputs.size(), 21u);
    EXPECT_GE(s.console.outputs.size(), 19u);
    for (const Output& o : s.console.outputs)
        EXPECT_TRUE(o.kind == Output::Kind::at && o.column == 13 && o.row == 22) << o;
}

TEST(LoopTime, WithoutATerminalIsAPlainLineAtMostEveryTenSeconds)
{
    // Clock times of the showings (each 2000 passes after the one before),
    // and the line each one writes, if any.
    struct Case {
        std::uint64_t at_us;
        const char* line;
    } cases[] = {
        {2000, "0.001 ms/loop\n"},  // the first one at once
        {4000, nullptr},
        {5000000, nullptr},
        {10001999, nullptr},  // just under 10 s after the last line
        {10002000, "0.000 ms/loop\n"},
        {10004000, nullptr},
        {25000000, "7.498 ms/loop\n"},
    };
    Sender s;
    s.console.terminal = false;
    FakeClock clock;
    s.screen.stamp = clock.now_us();
    std::vector<Output> expected;
    for (const Case& c : cases) {
        clock.set(c.at_us);
        show_loop_time(s.screen, s.console, clock);
        if (c.line != nullptr) expected.push_back(RecordingConsole::text(c.line));
    }
    EXPECT_EQ(s.console.outputs, expected);
}

TEST(SenderScreen, IsDrawnAgainWithWhatItShowed)
{
    struct Case {
        const char* name;
        bool terminal;
        bool mode_shown;
        bool loop_time_shown;
        std::vector<Output> redrawn;
    } cases[] = {
        {"mode and loop time",
         true,
         true,
         true,
         {RecordingConsole::clear(), RecordingConsole::at(43, 22, "Y-axis in diameter mode"),
          RecordingConsole::at(13, 22, "0.003 ms/loop     ")}},
        {"the loop time only",
         true,
         false,
         true,
         {RecordingConsole::clear(), RecordingConsole::at(13, 22, "0.003 ms/loop     ")}},
        {"nothing shown yet", true, false, false, {RecordingConsole::clear()}},
        {"no terminal: nothing", false, true, true, {}},
    };
    for (const Case& c : cases) {
        Sender s;
        s.console.terminal = c.terminal;
        FakeClock clock;
        if (c.mode_shown) handle_key(s.readout, s.screen, s.console, 'd');
        if (c.loop_time_shown) {
            clock.advance(6000);
            show_loop_time(s.screen, s.console, clock);
        }
        s.console.outputs.clear();
        redraw_screen(s.screen, s.console);
        EXPECT_EQ(s.console.outputs, c.redrawn) << c.name;
    }
}

// ---- the loop's pace with max_rate ------------------------------------------------

// A wait that does not sleep: it records each deadline, moves the clock to it
// (as a sleep would) and lets the test act in it.
struct RecordedWait final : DeadlineWait {
    FakeClock* clock = nullptr;
    std::vector<std::uint64_t> deadlines;
    std::function<void(std::size_t)> during;  // with the number of the wait, from 1
    void wait_until(std::uint64_t deadline_ns, const int*, int, int) override
    {
        deadlines.push_back(deadline_ns);
        if (clock != nullptr && deadline_ns / 1000 > 0) clock->set(deadline_ns / 1000);
        if (during) during(deadlines.size());
    }
};

std::uint64_t monotonic_now_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

struct PaceCase {
    const char* name;
    std::uint32_t max_rate;  // 0: none
    bool four_axes;
    std::size_t waits;       // passes that wait, of the passes run
};

void PrintTo(const PaceCase& c, std::ostream* out) { *out << c.name; }

class LoopPace : public ::testing::TestWithParam<PaceCase> {};

// Each pass with max_rate sleeps until its datagram is due, and reads the card
// only afterwards: the position sent is the one of the time it goes. No
// max_rate, or a period too short to sleep, runs flat out: no wait at all.
TEST_P(LoopPace, SleepsUntilTheDatagramIsDueThenReads)
{
    const PaceCase& c = GetParam();
    ArrayEncoders encoders;
    SimCard bus(encoders, c.four_axes);
    CounterCard card(bus);
    ASSERT_EQ(card.card_init_and_test().second_pair == 0, c.four_axes);
    Readout readout(card);
    readout.four_axes = c.four_axes;
    setup_trackers(readout, SetupResult{});  // 1000 counts an inch, no dead band
    SenderScreen screen;
    RecordingConsole console;
    FakeClock clock(5'000'000);
    RecordedWait wait;
    wait.clock = &clock;
    // An endpoint whose next datagram is due in an hour: every write is held
    // (nothing reaches a socket), and the deadline stands still.
    UdpEndpoint endpoint;
    endpoint.send_interval_ns = c.max_rate ? 1'000'000'000ull / c.max_rate : 0;
    endpoint.next_send_ns = monotonic_now_ns() + 3600ull * 1'000'000'000u;
    std::vector<float> shown_at_wait;
    wait.during = [&](std::size_t n) {
        shown_at_wait.push_back(readout.packet.position[axis_x]);
        encoders.count[axis_x] = static_cast<std::int32_t>(1000 * n);  // X moves n inches while asleep
    };
    constexpr int passes = 6;
    int looks = 0;
    console.type_when([&] { return ++looks >= (c.waits ? 2 : 1) * passes; }, 'q');
    run_readout(readout, screen, console, clock, bus, endpoint, wait);

    ASSERT_EQ(wait.deadlines.size(), c.waits);
    for (std::size_t i = 0; i < wait.deadlines.size(); ++i) {
        if (c.four_axes)
            EXPECT_EQ(wait.deadlines[i], endpoint.next_send_ns) << "wait " << i + 1;
        else if (i > 0)  // nothing sent: the passes' own schedule, one period apart
            EXPECT_EQ(wait.deadlines[i] - wait.deadlines[i - 1], endpoint.send_interval_ns) << "wait " << i + 1;
        // What the pass after the previous wait read: the position of its time.
        if (i > 0) EXPECT_EQ(shown_at_wait[i], static_cast<float>(i)) << "wait " << i + 1;
    }
    // Every pass tried its datagram after its read: held back (not due), or
    // refused for want of a socket.
    if (c.four_axes) EXPECT_EQ(endpoint.held + endpoint.send_errors, static_cast<std::uint64_t>(passes));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopPace,
    ::testing::Values(PaceCase{"max_rate_1000", 1000, true, 6}, PaceCase{"max_rate_100", 100, true, 6},
                      PaceCase{"max_rate_10000_still_sleeps", 10000, true, 6},
                      PaceCase{"max_rate_50000_spins", 50000, true, 0}, PaceCase{"no_max_rate", 0, true, 0},
                      // Only X and Y: nothing is sent, the passes keep the pace; the first runs at once.
                      PaceCase{"two_axes_max_rate_1000", 1000, false, 5}),
    [](const ::testing::TestParamInfo<PaceCase>& info) { return std::string(info.param.name); });

// Slept apart, 2000 passes may take 20 s: the screen is drawn anew after a
// stop in the next pass, not after 2000 of them. Flat out it waits for them.
TEST(LoopPace, APacedLoopRedrawsTheScreenInItsNextPass)
{
    for (const std::uint64_t interval_ns : {10'000'000ull, 0ull}) {
        Sender s;
        FakeClock clock;
        RecordedWait wait;
        UdpEndpoint endpoint;
        endpoint.send_interval_ns = interval_ns;
        endpoint.next_send_ns = monotonic_now_ns() + 3600ull * 1'000'000'000u;
        s.readout.four_axes = true;
        s.console.size_change_pending = true;
        int looks = 0;
        s.console.type_when([&] { return ++looks >= 6; }, 'q');  // a few passes
        run_readout(s.readout, s.screen, s.console, clock, s.bus, endpoint, wait);
        const bool redrawn = !s.console.outputs.empty() && s.console.outputs[0] == RecordingConsole::clear();
        EXPECT_EQ(redrawn, interval_ns != 0) << interval_ns << " ns apart";
    }
}

// A key waiting is taken at once: that pass does not sleep.
TEST(LoopPace, AKeyWaitingIsTakenWithoutSleeping)
{
    Sender s;
    FakeClock clock;
    RecordedWait wait;
    UdpEndpoint endpoint;
    endpoint.send_interval_ns = 1'000'000;
    endpoint.next_send_ns = monotonic_now_ns() + 3600ull * 1'000'000'000u;
    s.readout.four_axes = true;
    s.console.type({'u', 'q'});
    run_readout(s.readout, s.screen, s.console, clock, s.bus, endpoint, wait);
    EXPECT_TRUE(wait.deadlines.empty());
    EXPECT_EQ(s.readout.unit_factor, unit_millimetre);
}

}  // namespace
