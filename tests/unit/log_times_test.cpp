// SPDX-License-Identifier: MIT
// Times as posdump shows them and takes them: ISO 8601 in UTC or the local
// zone, microseconds cut; --since and --until in their forms.
#include "tools/posdump/log_times.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

// One second in nanoseconds. Times here are nanoseconds since 1970, so whole seconds are written
// as a count times s.
constexpr std::uint64_t s = 1'000'000'000ull;
constexpr std::uint64_t christmas = 1'766'676'000ull * s;  // 2025-12-25T15:20:00Z

// format_time() fills the buffer and returns the text's length. Both happen while the arguments
// are evaluated, before the string copies from the buffer.
std::string shown(std::uint64_t ns, bool local)
{
    char text[time_text_size];
    return std::string(text, format_time(ns, local, text, sizeof text));
}

// Fixes the local zone so that the expected local times do not depend on the machine. TZ belongs
// to the whole process, so the earlier state has to be put back after each test.
class LocalZone : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        // Copied before setenv() below, which may invalidate the pointer that getenv() returned.
        saved_ = tz ? tz : "";
        // Tells a TZ that was unset from one set to an empty string; saved_ is empty in both
        // cases.
        had_ = tz != nullptr;
        ::setenv("TZ", "<-0330>3:30", 1);  // three and a half hours west of UTC
        ::tzset();
    }
    void TearDown() override
    {
        if (had_) ::setenv("TZ", saved_.c_str(), 1);
        else ::unsetenv("TZ");
        ::tzset();
    }
    std::string saved_;
    bool had_ = false;
};

// Digits below a microsecond are dropped, not rounded: 999,999,999 ns past the second still shows
// .999999 and does not carry into the next second. The local case is 15:20 less 3:30, thus 11:50.
TEST_F(LocalZone, TimesAreShownWithMicrosecondsCut)
{
    struct Case {
        std::uint64_t ns;
        bool local;
        const char* text;
    } cases[] = {
        {christmas, false, "2025-12-25T15:20:00.000000Z"},
        {christmas + 999, false, "2025-12-25T15:20:00.000000Z"},
        {christmas + 123'456'789, false, "2025-12-25T15:20:00.123456Z"},
        {christmas + 999'999'999, false, "2025-12-25T15:20:00.999999Z"},
        {0, false, "1970-01-01T00:00:00.000000Z"},
        {951'782'400ull * s, false, "2000-02-29T00:00:00.000000Z"},
        {christmas + 5, true, "2025-12-25T11:50:00.000000-03:30"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shown(c.ns, c.local), c.text);
    // The little-endian entry.
    const unsigned char entry[8] = {0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    // The first byte is the least significant one, so 08 07 ... 01 reads as 0x0102030405060708.
    EXPECT_EQ(time_entry_value(entry), 0x0102030405060708ull);
}

TEST_F(LocalZone, SelectionsNameTheMomentsTheyMean)
{
    struct Case {
        const char* text;
        bool local;
        // Matters for a time given without a date, which takes its day from here. With --local
        // that is the record's day in the local zone.
        std::uint64_t first;  // the log's first record
        std::uint64_t ns;
    } cases[] = {
        {"2025-12-25T15:20:00Z", false, 0, christmas},
        {"2025-12-25T15:20", false, 0, christmas},
        {"2025-12-25 15:20:00.25", false, 0, christmas + 250'000'000},
        {"2025-12-25T15:20:00,000000001", false, 0, christmas + 1},
        {"2025-12-25", false, 0, christmas - (15 * 3600 + 20 * 60) * s},
        {"2025-12-25T16:20+01:00", false, 0, christmas},
        {"2025-12-25T10:20:00-0500", false, 0, christmas},
        {"2025-12-25T11:50", true, 0, christmas},           // local, 3:30 west
        {"2025-12-25T15:20Z", true, 0, christmas},          // a zone given wins over --local
        {"15:20:01", false, christmas + 5, christmas + s},  // on the first record's day
        {"00:00", false, christmas, christmas - (15 * 3600 + 20 * 60) * s},
        {"11:50", true, christmas, christmas},
        // Late in the local day, which is the day before in UTC.
        {"23:00", true, 1'766'633'400ull * s /* 2025-12-25T03:30Z = 00:00 local */,
         1'766'633'400ull * s + 23 * 3600 * s},
    };
    for (const Case& c : cases) {
        // Parsing needs the text alone, while the zone and the first record come in when the
        // selection is resolved. "15:20:01" with a first record 5 ns after 15:20:00 gives that
        // day's 15:20:01.
        TimeSelection sel;
        ASSERT_TRUE(parse_time_selection(c.text, sel)) << c.text;
        EXPECT_EQ(resolve_time_selection(sel, c.local, c.first), c.ns) << c.text;
    }
}

// The whole text must be a time: a trailing blank, "Zulu" after the Z or a point without digits is
// refused. Dates go by the calendar, so 29 February is refused for 2025 and taken for 2024.
TEST(TimeSelection, RefusesWhatIsNoTime)
{
    for (const char* text : {"", "yesterday", "25.12.2025", "2025-13-01", "2025-02-29", "2025-04-31T00:00",
                             "2025-12-25T24:00", "2025-12-25T12:60", "2025-12-25T12", "12", "12:5",
                             "2025-12-25T12:00:00.", "2025-12-25T12:00+1", "2025-12-25T12:00Zulu",
                             "2025-12-25T12:00 ", "2025-12-25X12:00"}) {
        TimeSelection sel;
        EXPECT_FALSE(parse_time_selection(text, sel)) << "'" << text << "'";
    }
    TimeSelection sel;
    EXPECT_TRUE(parse_time_selection("2024-02-29", sel)) << "a leap day";
}

}  // namespace
