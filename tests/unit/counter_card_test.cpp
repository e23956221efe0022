// SPDX-License-Identifier: MIT
// The counter card driver: its port traffic against a recording bus, and its
// behaviour on top of the simulated card.
#include "sender/counter_card.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "platform/ports.h"
#include "platform/sim_card.h"
#include "tests/support/array_encoders.h"
#include "tests/support/recording_bus.h"
#include "tests/support/temp_dir.h"

namespace {

using Access = PortAccess;
constexpr auto O = PortAccess::out;
constexpr auto I = PortAccess::in;

// Serves both as the replies the bus gives and as the bytes the self test is expected to write,
// three per channel in channel order: 1, 2, 3 for channel 1, up to 10, 11, 12 for channel 4. All
// twelve differ, so a swapped byte or channel shows in the log.
const std::vector<std::uint8_t> test_bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

}  // namespace

// ---- port traffic ------------------------------------------------------------

TEST(CounterCardPorts, InitAndTestPortOrder)
{
    // Replies are handed out in order of reading, so each channel reads back just what was written
    // to it and the self test finds no error.
    RecordingBus bus(test_bytes);
    CounterCard card(bus);
    CardTestResult r = card.card_init_and_test();
    // A channel's control port is its data port plus one. The 14 set-up writes of a device go
    // through the ports of its first channel, before either of its channels is tested.
    const std::vector<Access> expected = {
        // first device
        O(0x221, 0xE0),
        O(0x221, 0x86),
        O(0x221, 0x81),
        O(0x220, 0x0E),
        O(0x221, 0x98),
        O(0x221, 0xC1),
        O(0x221, 0xB8),
        O(0x221, 0x82),
        O(0x221, 0xB8),
        O(0x221, 0x87),
        O(0x221, 0x85),
        O(0x221, 0x83),
        O(0x221, 0xC1),
        O(0x221, 0xE0),
        // channel 1
        O(0x221, 0x01),
        O(0x220, 0x01),
        O(0x220, 0x02),
        O(0x220, 0x03),
        O(0x221, 0x08),
        O(0x221, 0x90),
        O(0x221, 0x02),
        O(0x221, 0x01),
        I(0x220, 0x01),
        I(0x220, 0x02),
        I(0x220, 0x03),
        // channel 2
        O(0x223, 0x01),
        O(0x222, 0x04),
        O(0x222, 0x05),
        O(0x222, 0x06),
        O(0x223, 0x08),
        O(0x223, 0x90),
        O(0x223, 0x02),
        O(0x223, 0x01),
        I(0x222, 0x04),
        I(0x222, 0x05),
        I(0x222, 0x06),
        // second device
        O(0x225, 0xE0),
        O(0x225, 0x86),
        O(0x225, 0x81),
        O(0x224, 0x0E),
        O(0x225, 0x98),
        O(0x225, 0xC1),
        O(0x225, 0xB8),
        O(0x225, 0x82),
        O(0x225, 0xB8),
        O(0x225, 0x87),
        O(0x225, 0x85),
        O(0x225, 0x83),
        O(0x225, 0xC1),
        O(0x225, 0xE0),
        // channel 3
        O(0x225, 0x01),
        O(0x224, 0x07),
        O(0x224, 0x08),
        O(0x224, 0x09),
        O(0x225, 0x08),
        O(0x225, 0x90),
        O(0x225, 0x02),
        O(0x225, 0x01),
        I(0x224, 0x07),
        I(0x224, 0x08),
        I(0x224, 0x09),
        // channel 4
        O(0x227, 0x01),
        O(0x226, 0x0A),
        O(0x226, 0x0B),
        O(0x226, 0x0C),
        O(0x227, 0x08),
        O(0x227, 0x90),
        O(0x227, 0x02),
        O(0x227, 0x01),
        I(0x226, 0x0A),
        I(0x226, 0x0B),
        I(0x226, 0x0C),
    };
    // Two devices, each with 14 set-up writes and two channels of 8 writes and 3 reads: 2 * (14 +
    // 22) = 72. The assertion stops the test if a line of the table is lost, before the long
    // comparison.
    ASSERT_EQ(expected.size(), 2u * (14 + 2 * 11));
    // Compares the whole log, so an extra, missing or reordered access fails even when every byte
    // is right.
    EXPECT_EQ(bus.log, expected);
    EXPECT_EQ(r.first_pair, 0);
    EXPECT_EQ(r.second_pair, 0);
}

TEST(CounterCardPorts, ReadChannelLatchesResetsPointerAndReadsThreeBytes)
{
    for (int n = 1; n <= 4; ++n) {
        // A fresh bus per channel starts with an empty log and the first reply again.
        RecordingBus bus({0x11, 0x22, 0x33});
        CounterCard card(bus);
        // Channel 1 gives 0x220 and 0x221, channel 4 gives 0x226 and 0x227. The casts are needed
        // because the sums are computed as int.
        std::uint16_t data = static_cast<std::uint16_t>(0x220 + 2 * (n - 1));
        std::uint16_t control = static_cast<std::uint16_t>(data + 1);
        // The first byte read is the lowest: 0x11 + (0x22 << 8) + (0x33 << 16). Bit 23 is clear
        // here, so the sign plays no part.
        EXPECT_EQ(card.read_channel(n), 0x332211) << "channel " << n;
        EXPECT_EQ(bus.log, (std::vector<Access>{O(control, 0x90), O(control, 0x01), I(data, 0x11),
                                                I(data, 0x22), I(data, 0x33)}))
            << "channel " << n;
    }
}

TEST(CounterCardPorts, ReadWidensTheSignOfBit23)
{
    // The bytes stand in reading order, low byte first. FB FF FF is 0xFFFFFB, or 16777211; bit 23
    // is set, so 2^24 is taken off and -5 remains. FF FF 7F and 00 00 80 are the two ends of the
    // 24-bit range.
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::int32_t count;
    };
    // clang-format off
    const Case cases[] = {
        {{0xFF, 0x7F, 0x00}, 32767},       {{0x00, 0x00, 0x80}, -8388608},
        {{0xFF, 0xFF, 0x7F}, 8388607},     {{0xFF, 0xFF, 0xFF}, -1},
        {{0x00, 0x00, 0x00}, 0},           {{0xFB, 0xFF, 0xFF}, -5},
    };
    // clang-format on
    for (const Case& c : cases) {
        RecordingBus bus(c.bytes);
        CounterCard card(bus);
        EXPECT_EQ(card.read_channel(2), c.count);
    }
}

TEST(CounterCardPorts, LoadChannelSendsTheLow24BitsLowByteFirst)
{
    // Bits 24 to 31 are dropped without an error: 16777221 is 2^24 + 5 and goes out as 5, and
    // 0x12345678 loses its 0x12. A negative value needs no special case, as the low bytes of -5
    // are already FB FF FF.
    struct Case {
        std::int32_t value;
        std::uint8_t b0, b1, b2;
    };
    // clang-format off
    const Case cases[] = {
        {-5, 0xFB, 0xFF, 0xFF},
        {16777221, 0x05, 0x00, 0x00},
        {8388607, 0xFF, 0xFF, 0x7F},
        {-8388608, 0x00, 0x00, 0x80},
        {0x12345678, 0x78, 0x56, 0x34},
    };
    // clang-format on
    for (const Case& c : cases) {
        // No replies are given, because loading a channel only writes.
        RecordingBus bus;
        CounterCard card(bus);
        card.load_channel(3, c.value);
        // The same sequence as a channel's writes in the self test, but without the 0x02 between
        // 0x90 and the last 0x01.
        EXPECT_EQ(bus.log,
                  (std::vector<Access>{O(0x225, 0x01), O(0x224, c.b0), O(0x224, c.b1), O(0x224, c.b2),
                                       O(0x225, 0x08), O(0x225, 0x90), O(0x225, 0x01)}))
            << "value " << c.value;
    }
}

TEST(CounterCardPorts, OneWrongByteAddsExactlyOne)
{
    for (std::size_t wrong = 0; wrong < test_bytes.size(); ++wrong) {
        std::vector<std::uint8_t> replies = test_bytes;
        // Bit 6 is clear in all of 1 to 12, so the flip always yields a different byte, such as
        // 0x41 for 1.
        replies[wrong] ^= 0x40;
        RecordingBus bus(replies);
        CounterCard card(bus);
        CardTestResult r = card.card_init_and_test();
        // Replies 0 to 5 belong to channels 1 and 2, replies 6 to 11 to channels 3 and 4.
        bool first = wrong < 6;
        // Exactly one error also means that the self test reads on after a mismatch: had it
        // stopped early, later replies would have gone to the wrong channels.
        EXPECT_EQ(r.first_pair, first ? 1 : 0) << "wrong byte " << wrong;
        EXPECT_EQ(r.second_pair, first ? 0 : 1) << "wrong byte " << wrong;
    }
}

TEST(CounterCardPorts, NoCardAndNoSecondDevice)
{
    EmptyBus empty;
    CounterCard none(empty);
    CardTestResult r = none.card_init_and_test();
    // Each pair compares 2 channels of 3 bytes, so 6 is the most errors a pair can report.
    EXPECT_EQ(r.first_pair, 6);
    EXPECT_EQ(r.second_pair, 6);

    // The first device answers; the second device's reads float at 0xFF.
    RecordingBus half({1, 2, 3, 4, 5, 6});
    // The six replies are used up by channels 1 and 2. The 0xFF that follows matches none of 7 to
    // 12, so all six comparisons of the second pair fail.
    CounterCard card(half);
    r = card.card_init_and_test();
    EXPECT_EQ(r.first_pair, 0);
    EXPECT_EQ(r.second_pair, 6);
}

// ---- on the simulated card ---------------------------------------------------

TEST(CounterCardOnSimCard, SelfTestPassesAndEveryChannelStartsAtZero)
{
    ArrayEncoders enc;
    for (int ch = 0; ch < 4; ++ch)
        enc.count[ch] = 1000 * (ch + 1);  // wherever the machine stands at start-up
    // The card keeps following enc after construction, so enc has to outlive it; declaring it
    // first sees to that. The flag says whether the second device, channels 3 and 4, is fitted.
    SimCard sim(enc, true);
    CounterCard card(sim);
    CardTestResult r = card.card_init_and_test();
    EXPECT_EQ(r.first_pair, 0);
    EXPECT_EQ(r.second_pair, 0);
    for (int n = 1; n <= 4; ++n)
        EXPECT_EQ(card.read_channel(n), 0) << "channel " << n;
}

TEST(CounterCardOnSimCard, MissingSecondDevice)
{
    ArrayEncoders enc;
    SimCard sim(enc, false);
    CounterCard card(sim);
    CardTestResult r = card.card_init_and_test();
    EXPECT_EQ(r.first_pair, 0);
    EXPECT_EQ(r.second_pair, 6);
}

TEST(CounterCardOnSimCard, LoadThenReadAndCountOnFromThere)
{
    // The counter is 24 bits wide and wraps: 8388607 moved by 1 reads -8388608, and the reverse
    // for a move of -1. Row 2 loads 2^24 + 5, rests at 5 and reads -5 after a move of -10.
    struct Case {
        int n;
        std::int32_t loaded;
        std::int32_t read_at_rest;
        std::int32_t move;
        std::int32_t read_after_move;
    };
    // clang-format off
    const Case cases[] = {
        {1, -5, -5, 12, 7},
        {2, 16777221, 5, -10, -5},
        {3, 8388607, 8388607, 1, -8388608},
        {4, -8388608, -8388608, -1, 8388607},
        {1, 0, 0, -3, -3},
    };
    // clang-format on
    for (const Case& c : cases) {
        ArrayEncoders enc;
        SimCard sim(enc, true);
        CounterCard card(sim);
        card.card_init_and_test();
        enc.count[c.n - 1] = 500;  // moved before the load: the load overrides it
        card.load_channel(c.n, c.loaded);
        EXPECT_EQ(card.read_channel(c.n), c.read_at_rest) << "load " << c.loaded;
        // Only the movement since the load counts: in the first row the encoder goes from 500 to
        // 512 and the channel from -5 to 7.
        enc.count[c.n - 1] += c.move;
        EXPECT_EQ(card.read_channel(c.n), c.read_after_move) << "load " << c.loaded;
    }
}

TEST(CounterCardOnSimCard, ReadingChannel2LatchesChannel1Too)
{
    ArrayEncoders enc;
    SimCard sim(enc, true);
    CounterCard card(sim);
    card.card_init_and_test();
    enc.count[0] = 100;
    enc.count[1] = 7;
    EXPECT_EQ(card.read_channel(2), 7);
    // Moved after the latch was taken, so the old 100 and the new 250 can be told apart below.
    enc.count[0] = 250;
    // Channel 1's latch still holds its count from the moment channel 2 was read.
    sim.out(0x221, 0x01);
    // The braces matter: elements of a braced list are evaluated left to right, so the three port
    // reads happen in order, low byte first.
    EXPECT_EQ((std::vector<int>{sim.in(0x220), sim.in(0x220), sim.in(0x220)}), (std::vector<int>{100, 0, 0}));
    // Its own read latches again.
    EXPECT_EQ(card.read_channel(1), 250);
    // Channels 3-4 are a separate device: untouched by either read.
    sim.out(0x225, 0x01);
    EXPECT_EQ(sim.in(0x224), 0);
}

TEST(CounterCardOnSimCard, FollowsTheEncoderFileOfTheSimSetting)
{
    TempDir dir;
    const std::string path = dir.file("enc");
    // Opening the simulated bus must print nothing; the captured text is compared with an empty
    // string.
    testing::internal::CaptureStdout();
    auto bus = open_port_bus(("sim:" + path).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    CounterCard card(*bus);
    CardTestResult r = card.card_init_and_test();
    EXPECT_EQ(r.first_pair, 0);
    EXPECT_EQ(r.second_pair, 0);

    // Opened without O_CREAT, so this succeeds only if opening the bus has already made the file.
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    // The file holds one 32-bit count per channel, low byte first: 0xFFFFFFD8 is -40. Channel 3
    // has index 2 and so starts at byte 8.
    const unsigned char minus_40[4] = {0xD8, 0xFF, 0xFF, 0xFF};
    ASSERT_EQ(pwrite(fd, minus_40, 4, 4 * 2), 4);  // channel 3
    EXPECT_EQ(card.read_channel(3), -40);
    const unsigned char plus_1000[4] = {0xE8, 0x03, 0x00, 0x00};
    ASSERT_EQ(pwrite(fd, plus_1000, 4, 4 * 2), 4);
    // The file gives a position, not a step: after -40 the channel reads 1000, not 960.
    EXPECT_EQ(card.read_channel(3), 1000);
    EXPECT_EQ(card.read_channel(4), 0);
    close(fd);

    // The card was built on this bus, so no call on it may follow.
    bus.reset();
}
