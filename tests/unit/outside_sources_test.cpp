// SPDX-License-Identifier: MIT
// The logger's count of datagrams from outside the interface's subnets, and
// its lines: at once, then at most once a minute, and the total at the end.
#include "common/outside_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks which sources count as outside and when a line about them is due. The tests feed batches
// of bare addresses into an OutsideSources, then read back its count or its text. Times are passed
// in, so no clock is read and the order of calls decides each result.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a << 24 | b << 16 | c << 8 | d; }

OutsideSources on_ten()
{
    OutsideSources o;
    o.subnets[0] = {ip(10, 0, 0, 0), 0xffffff00u};
    o.subnet_count = 1;
    return o;
}

// The list goes in as one batch, and its order decides which address is later named as the latest.
void take(OutsideSources& o, const std::vector<std::uint32_t>& sources)
{
    std::vector<UdpDatagram> d(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        d[i].source = sources[i];
    count_outside(o, d.data(), static_cast<int>(d.size()));
}

// The string is cut to the returned length, so a length of 0 gives the empty text that stands for
// no line.
std::string line_at(OutsideSources& o, std::uint64_t now_us)
{
    char text[160];
    return std::string(text, outside_line(o, now_us, text, sizeof text));
}

std::string total(const OutsideSources& o)
{
    char text[160];
    return std::string(text, outside_total_line(o, text, sizeof text));
}

TEST(OutsideSources, OnlySourcesOffTheSubnetsCount)
{
    struct Case {
        const char* name;
        std::vector<std::uint32_t> sources;
        std::uint64_t counted;
    };
    const Case cases[] = {
        {"all on the subnet", {ip(10, 0, 0, 1), ip(10, 0, 0, 254)}, 0},
        {"one routed", {ip(10, 0, 0, 1), ip(198, 51, 100, 2)}, 1},
        {"the next subnet is outside", {ip(10, 0, 1, 1), ip(9, 255, 255, 255)}, 2},
    };
    for (const Case& c : cases) {
        OutsideSources o = on_ten();
        take(o, c.sources);
        EXPECT_EQ(o.count, c.counted) << c.name;
    }
    OutsideSources unknown;  // subnets not known: nothing is counted
    take(unknown, {ip(198, 51, 100, 2)});
    EXPECT_EQ(unknown.count, 0u);
    EXPECT_EQ(total(unknown), "");
}

TEST(OutsideSources, ALineAtOnceThenAtMostOnceAMinuteAndTheTotal)
{
    OutsideSources o = on_ten();
    // A call with nothing to tell must not start the interval, or the line expected one second
    // later would be held back.
    EXPECT_EQ(line_at(o, 1'000'000), "") << "none came";
    take(o, {ip(198, 51, 100, 2)});
    EXPECT_EQ(line_at(o, 2'000'000), "1 datagram from outside 10.0.0.0/24 (the latest from 198.51.100.2)\n");
    take(o, {ip(198, 51, 100, 3), ip(198, 51, 100, 4)});
    EXPECT_EQ(line_at(o, 2'000'000 + outside_line_interval_us - 1), "") << "within the minute";
    // Two, not three: a line counts what came since the line before it, and the early call above
    // must not use those up.
    EXPECT_EQ(line_at(o, 2'000'000 + outside_line_interval_us),
              "2 datagrams from outside 10.0.0.0/24 (the latest from 198.51.100.4)\n");
    EXPECT_EQ(line_at(o, 9'000'000'000), "") << "nothing new";
    EXPECT_EQ(total(o), "3 datagrams from outside the subnet in all\n");
}

}  // namespace
