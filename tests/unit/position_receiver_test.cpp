// SPDX-License-Identifier: MIT
// The receive loop's own arithmetic, without a socket: how long its caller may
// wait, and the log line about datagrams from outside the subnets, at most
// once a minute.

#include "receiver/position_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::uint32_t machine = 0xC0A80105;  // 192.168.1.5
constexpr std::uint32_t routed = 0xC6336402;   // 198.51.100.2

void take(PositionReceiver& r, std::uint32_t source, std::uint64_t at_us)
{
    const unsigned char bytes[position_packet_size] = {};
    r.feed().take(bytes, sizeof bytes, source, at_us);
}

TEST(ReceiveLoop, HowLongTheCallerMayWait)
{
    struct Case {
        const char* name;
        bool heard;           // a datagram from the machine at 0
        std::uint64_t now_us, wake_us, hold_most_us;
        int timeout_ms;
        bool wake_for_datagrams;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"nothing due, nothing heard", false, 1'000, 0, 0, -1, true},
        {"its own time, rounded up to the millisecond", false, 1'000, 2'500, 0, 2, true},
        {"a time already past", false, 5'000, 2'500, 0, 0, true},
        {"at most a minute", false, 0, 90'000'000, 0, 60'000, true},
        {"the sender going stale comes first", true, 1'000, 900'000, 0, 499, true},
        {"its own time before that", true, 1'000, 101'000, 0, 100, true},
        // Without a receive area (never opened) nothing may wait in it.
        {"no area: no hold", true, 1'000, 0, 20'000, 499, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PositionReceiver r("test", 0);
        if (c.heard) take(r, machine, 0);
        const ReceiveWait w = r.plan_wait(c.now_us, c.wake_us, c.hold_most_us);
        EXPECT_EQ(w.timeout_ms, c.timeout_ms);
        EXPECT_EQ(w.wake_for_datagrams, c.wake_for_datagrams);
        EXPECT_EQ(w.hold_us, 0u);
    }
}

TEST(ReceiveLoop, OutsideTheSubnetToldAtOnceThenAtMostOnceAMinute)
{
    PositionReceiver r("posweb", 0);
    const Ipv4Subnet subnets[1] = {{0xC0A80100, 0xffffff00}};
    r.feed().set_subnets(subnets, 1);
    std::string line;
    EXPECT_FALSE(r.outside_report(1'000, line));
    take(r, machine, 1'000);
    EXPECT_FALSE(r.outside_report(2'000, line)) << line;

    take(r, routed, 3'000);
    ASSERT_TRUE(r.outside_report(4'000, line));
    EXPECT_EQ(line, "posweb: ignored 1 datagram from outside 192.168.1.0/24 (the latest from 198.51.100.2), 1 in all");
    take(r, routed, 5'000);
    take(r, routed + 1, 6'000);
    EXPECT_FALSE(r.outside_report(59'000'000, line));
    ASSERT_TRUE(r.outside_report(60'004'000, line));
    EXPECT_EQ(line,
              "posweb: ignored 2 datagrams from outside 192.168.1.0/24 in the last minute (the latest from "
              "198.51.100.3), 3 in all");
    // Nothing new: nothing to tell.
    EXPECT_FALSE(r.outside_report(200'000'000, line));
}

TEST(ReceiveLoop, ASenderChosenOutsideTheSubnetIsWarnedOf)
{
    PositionReceiver r("posmqtt", 0);
    EXPECT_EQ(r.select(routed), "");  // no subnets known: nothing to tell
    const Ipv4Subnet subnets[1] = {{0xC0A80100, 0xffffff00}};
    r.feed().set_subnets(subnets, 1);
    EXPECT_EQ(r.select(machine), "");
    EXPECT_EQ(r.select(routed),
              "posmqtt: warning: 198.51.100.2 is outside 192.168.1.0/24, the subnet of the receiving "
              "interface: its datagrams are ignored");
    EXPECT_EQ(r.view(0).selected.address, routed);
}

}  // namespace
