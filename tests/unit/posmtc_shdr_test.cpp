// SPDX-License-Identifier: MIT
// posmtc's pure parts: the SHDR line (values, time stamps, changed items), one
// device's stream under the rate cap and staleness, and Devices.xml.
#include "tools/posmtc/device_lines.h"
#include "tools/posmtc/devices_xml.h"
#include "tools/posmtc/shdr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// Checks how positions become SHDR text, from the smallest part to the largest: time stamps,
// numbers in millimetres, the scale of each axis, one line, then the stream of lines for one
// device. DeviceLines is the only part that keeps state between calls, so its test is one sequence
// whose steps depend on those before. The last tests cover the names and ids in Devices.xml, which
// have to agree with the item names in the lines. All times are passed in, so nothing depends on
// the machine's clock.
TEST(ShdrTimestamp, UtcWithMicroseconds)
{
    struct Case {
        long long unix_us;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000000Z"},
        {1'798'882'065'123'456LL, "2027-01-02T09:27:45.123456Z"},
        {951'782'400'000'001LL, "2000-02-29T00:00:00.000001Z"},   // a leap day
        {1'798'761'599'999'999LL, "2026-12-31T23:59:59.999999Z"},  // the last microsecond of a year
        {-1, "1969-12-31T23:59:59.999999Z"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(shdr_timestamp(c.unix_us), c.text) << c.unix_us;
}

TEST(ShdrTimestamp, MonotonicInstantsOnTheWallClock)
{
    // Both clocks read together at monotonic 5 s, wall 1000 s.
    EXPECT_EQ(wall_time_of(4'000'000, 5'000'000, 1'000'000'000), 999'000'000);
    EXPECT_EQ(wall_time_of(5'000'000, 5'000'000, 1'000'000'000), 1'000'000'000);
    EXPECT_EQ(wall_time_of(5'500'000, 5'000'000, 1'000'000'000), 1'000'500'000);
}

TEST(ShdrValues, PositionsInMillimetres)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        // Decides before the factor does: 1.5 with a factor of 25.4 is still UNAVAILABLE when the
        // unit is not known.
        bool known;
        double to_mm;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {1.5f, true, 25.4, "38.1000"},
        {-0.25f, true, 25.4, "-6.3500"},
        {12.7f, true, 1.0, "12.7000"},
        {0.0001f, true, 1.0, "0.0001"},
        {-0.00001f, true, 1.0, "0.0000"},   // never "-0.0000"
        {1.5f, false, 25.4, "UNAVAILABLE"},  // unit not known
        {nan, true, 25.4, "UNAVAILABLE"},
        {inf, true, 1.0, "UNAVAILABLE"},
        {-inf, true, 1.0, "UNAVAILABLE"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(position_text(c.value, c.known, c.to_mm), c.text) << c.value;
}

TEST(ShdrValues, TheScaleComesFromTheStatusThenTheCommandLineAndIsNeverGuessed)
{
    struct Case {
        const char* name;
        // The first unit is for X, Y and Z, the second for W alone, so --unit inch by itself
        // leaves W unknown.
        UnitSettings settings;
        bool have_status;
        // The fields are millimetres, Y as diameter, and a third that takes both Z and W away when
        // false, even with a unit for W on the command line. In diameter mode Y is halved: 25.4 /
        // 2 = 12.7.
        StatusUnits status;
        bool known[4];
        double to_mm[4];
    };
    // clang-format off
    const Case cases[] = {
        {"nothing", {}, false, {}, {false, false, false, false}, {0, 0, 0, 0}},
        {"--unit inch", {LengthUnit::inch, LengthUnit::unknown}, false, {}, {true, true, true, false}, {25.4, 25.4, 25.4, 0}},
        {"--unit mm --w-unit inch", {LengthUnit::millimetre, LengthUnit::inch}, false, {}, {true, true, true, true}, {1, 1, 1, 25.4}},
        {"status mm over --unit inch", {LengthUnit::inch, LengthUnit::unknown}, true, {true, false}, {true, true, true, false}, {1, 1, 1, 0}},
        {"status inch, Y diameter", {}, true, {false, true}, {true, true, true, false}, {25.4, 12.7, 25.4, 0}},
        {"status of two axes", {LengthUnit::inch, LengthUnit::millimetre}, true, {true, false, false}, {true, true, false, false}, {1, 1, 0, 0}},
    };
    // clang-format on
    for (const Case& c : cases) {
        // A null status means none was heard; only then does the command line decide the unit of
        // X, Y and Z.
        const AxisScale s = axis_scale(c.settings, c.have_status ? &c.status : nullptr);
        for (int a = 0; a < 4; ++a) {
            EXPECT_EQ(s.known[a], c.known[a]) << c.name << " axis " << a;
            // The factor of an unknown axis is not compared, so the zeros in the table are only
            // fillers.
            if (c.known[a]) EXPECT_DOUBLE_EQ(s.to_mm[a], c.to_mm[a]) << c.name << " axis " << a;
        }
    }
}

TEST(ShdrLine, EveryItemOrOnlyThoseThatChanged)
{
    AxisScale mm = axis_scale({LengthUnit::millimetre, LengthUnit::millimetre}, nullptr);
    const ItemValues a = item_values(true, PositionPacket{{1, 2, 3, 4}}, mm);
    const ItemValues b = item_values(true, PositionPacket{{1, 2.5f, 3, 4}}, mm);
    // Given the same position as b, but not live: the numbers are ignored and each item reads
    // UNAVAILABLE.
    const ItemValues gone = item_values(false, PositionPacket{{1, 2.5f, 3, 4}}, mm);
    const long long t = 1'798'882'065'123'456LL;
    // With no earlier values to compare against, the line names every item.
    EXPECT_EQ(shdr_line(t, "", a, nullptr),
              "2027-01-02T09:27:45.123456Z|avail|AVAILABLE|Xact|1.0000|Yact|2.0000|Zact|3.0000|Wact|4.0000\n");
    EXPECT_EQ(shdr_line(t, "", b, &a), "2027-01-02T09:27:45.123456Z|Yact|2.5000\n");
    // Nothing changed gives an empty string, not a line holding only a time stamp.
    EXPECT_EQ(shdr_line(t, "", a, &a), "");
    // The prefix is put before each item name, not once per line. All five items differ from b, so
    // all five are listed.
    EXPECT_EQ(shdr_line(t, "mill3:", gone, &b),
              "2027-01-02T09:27:45.123456Z|mill3:avail|UNAVAILABLE|mill3:Xact|UNAVAILABLE|mill3:Yact|UNAVAILABLE"
              "|mill3:Zact|UNAVAILABLE|mill3:Wact|UNAVAILABLE\n");
}

SenderView live_at(std::uint64_t last_us, float x)
{
    // Only X is set; the other axes keep their default, which the lines below show as 0.0000.
    SenderView v;
    v.liveness = Liveness::live;
    v.last_us = last_us;
    v.position.position[0] = x;
    return v;
}

// One device's stream: the first line whole, then the changes, at most one
// line per interval, the time stamps those of the arrivals (or of going stale).
TEST(DeviceLines, ChangesUnderTheRateCapWithTheirArrivalTimes)
{
    const AxisScale mm = axis_scale({LengthUnit::millimetre, LengthUnit::millimetre}, nullptr);
    // At most one line per 100 000 µs, counted from the moment the last line was made.
    DeviceLines d("", 100'000);
    // Filled in by update(): the monotonic time at which a held change may go out, or 0 when
    // nothing waits.
    std::uint64_t due = 0;
    // The wall clock stands 1000 s ahead of the monotonic one throughout.
    const auto wall = [](std::uint64_t mono) { return static_cast<std::int64_t>(mono) + 1'000'000'000; };

    // Nothing was ever heard, so there is no arrival to stamp the line with, and it carries the
    // time of the look: 1 s + 1000 s is 00:16:41.
    SenderView waiting;
    EXPECT_EQ(d.update(waiting, mm, 1'000'000, wall(1'000'000), due),
              "1970-01-01T00:16:41.000000Z|avail|UNAVAILABLE|Xact|UNAVAILABLE|Yact|UNAVAILABLE|Zact|UNAVAILABLE"
              "|Wact|UNAVAILABLE\n");
    EXPECT_EQ(due, 0u);
    // Heard at 1.2 s, looked at 1.25 s: the line carries the arrival.
    EXPECT_EQ(d.update(live_at(1'200'000, 5), mm, 1'250'000, wall(1'250'000), due),
              "1970-01-01T00:16:41.200000Z|avail|AVAILABLE|Xact|5.0000|Yact|0.0000|Zact|0.0000|Wact|0.0000\n");
    // Nothing new: no line.
    EXPECT_EQ(d.update(live_at(1'260'000, 5), mm, 1'260'000, wall(1'260'000), due), "");
    EXPECT_EQ(due, 0u);
    // Too soon after the last line: it waits until 1.35 s.
    EXPECT_EQ(d.update(live_at(1'300'000, 6), mm, 1'300'000, wall(1'300'000), due), "");
    // The last line was made at 1.25 s, though stamped 1.2 s, and 1.25 + 0.1 = 1.35. The 6 is
    // never sent, since 7 has replaced it by then.
    EXPECT_EQ(due, 1'350'000u);
    EXPECT_EQ(d.update(live_at(1'340'000, 7), mm, 1'350'000, wall(1'350'000), due),
              "1970-01-01T00:16:41.340000Z|Xact|7.0000\n");
    // A new agent gets what the others were told.
    EXPECT_EQ(d.current_line(),
              "1970-01-01T00:16:41.340000Z|avail|AVAILABLE|Xact|7.0000|Yact|0.0000|Zact|0.0000|Wact|0.0000\n");
    // Stale: stamped when it went stale, half a second after the last datagram.
    SenderView stale = live_at(1'340'000, 7);
    // The look comes at 2.0 s, but the stamp is 1.34 + 0.5 = 1.84 s, so a late look does not move
    // the moment of going stale.
    stale.liveness = Liveness::stale;
    EXPECT_EQ(d.update(stale, mm, 2'000'000, wall(2'000'000), due),
              "1970-01-01T00:16:41.840000Z|avail|UNAVAILABLE|Xact|UNAVAILABLE|Yact|UNAVAILABLE|Zact|UNAVAILABLE"
              "|Wact|UNAVAILABLE\n");
    // The first line, then those with 5 and 7, then the stale one. Empty results and the line
    // repeated for a new agent do not count.
    EXPECT_EQ(d.lines(), 4u);
}

TEST(DevicesXml, DeviceNames)
{
    // The last name has 32 characters, the longest allowed; the last one in the bad list has 33.
    for (const char* good : {"mill3", "Lathe-2", "a", "m_1", "abcdefghijabcdefghijabcdefghijab"})
        EXPECT_TRUE(valid_device_name(good)) << good;
    // The colon and the bar separate parts of an SHDR line, and quotes, angle brackets and
    // ampersands have a meaning in XML, so none of them may appear in a name.
    for (const char* bad : {"", "3mill", "mill 3", "mill:3", "mill|3", "a\"b", "<x>", "m&m",
                            "abcdefghijabcdefghijabcdefghijabc"})
        EXPECT_FALSE(valid_device_name(bad)) << bad;
}

TEST(DevicesXml, IdsAsTheLinesNameTheItems)
{
    // Without prefixes the item ids are bare, as in lines made with an empty prefix. The device
    // and its axes carry the device name in their ids all the same.
    const std::string one = devices_xml({"readout"}, false, 0);
    for (const char* id : {"id=\"avail\" name=\"avail\" type=\"AVAILABILITY\"",
                           "id=\"Xact\" name=\"Xact\" type=\"POSITION\" subType=\"ACTUAL\" category=\"SAMPLE\" "
                           "units=\"MILLIMETER\"",
                           "id=\"Wact\" name=\"Wact\"", "<Linear id=\"readout_Z\" name=\"Z\">",
                           "<Device id=\"readout_device\" name=\"readout\" uuid=\"posmtc-readout\">",
                           "creationTime=\"1970-01-01T00:00:00Z\""})
        EXPECT_NE(one.find(id), std::string::npos) << id << "\n" << one;
    // With prefixes each item id starts with its device, as ids must be unique within an XML
    // document, while the name stays plain Xact or avail.
    const std::string two = devices_xml({"mill3", "lathe"}, true, 0);
    for (const char* id : {"id=\"mill3_Xact\" name=\"Xact\"", "id=\"lathe_avail\" name=\"avail\"",
                           "<Device id=\"lathe_device\" name=\"lathe\""})
        EXPECT_NE(two.find(id), std::string::npos) << id << "\n" << two;
}

}  // namespace
