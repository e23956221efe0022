// SPDX-License-Identifier: MIT
// What posmqtt puts on the broker: topics and payloads, byte for byte, as the
// dashboards and databases that subscribe read them.
#include "tools/posmqtt/messages.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace {

// Puts the first number in the highest byte: address(198, 18, 0, 1) is 0xC6120001. The parameters
// are unsigned so that shifting a number above 127 by 24 bits stays well defined.
constexpr std::uint32_t address(unsigned a, unsigned b, unsigned c, unsigned d)
{
    return a << 24 | b << 16 | c << 8 | d;
}

constexpr float nan_value = std::numeric_limits<float>::quiet_NaN();
constexpr float infinity = std::numeric_limits<float>::infinity();

TEST(PosmqttTopics, NameTheSenderWithDotsUnderThePrefix)
{
    struct Case {
        const char* prefix;
        std::uint32_t sender;
        const char* position;
        const char* status;
    };
    // clang-format off
    const Case cases[] = {
        {"dro", address(198, 18, 0, 1), "dro/198.18.0.1/position", "dro/198.18.0.1/status"},
        {"shop/hall2", address(10, 0, 0, 255), "shop/hall2/10.0.0.255/position", "shop/hall2/10.0.0.255/status"},
        {"dro", address(0, 0, 0, 0), "dro/0.0.0.0/position", "dro/0.0.0.0/status"},
        {"dro", address(255, 255, 255, 255), "dro/255.255.255.255/position", "dro/255.255.255.255/status"},
    };
    // clang-format on
    for (const Case& c : cases) {
        EXPECT_EQ(position_topic(c.prefix, c.sender), c.position);
        EXPECT_EQ(sender_status_topic(c.prefix, c.sender), c.status);
    }
    EXPECT_EQ(bridge_status_topic("dro", "posmqtt-lathe3"), "dro/bridge/posmqtt-lathe3/status");
    EXPECT_EQ(bridge_status_topic("shop/hall2", "bridge-a"), "shop/hall2/bridge/bridge-a/status");
    EXPECT_EQ(bridge_senders_topic("shop/hall2", "bridge-a"), "shop/hall2/bridge/bridge-a/senders");
    EXPECT_EQ(bridge_stock_topic("dro", "bridge-a"), "dro/bridge/bridge-a/stock");
}

TEST(PosmqttStatus, LiveAndStaleAndNothingWhileWaiting)
{
    EXPECT_EQ(sender_status_payload(Liveness::live), "live");
    EXPECT_EQ(sender_status_payload(Liveness::stale), "stale");
    EXPECT_EQ(sender_status_payload(Liveness::waiting), "");
    EXPECT_EQ(bridge_online, "online");
    EXPECT_EQ(bridge_offline, "offline");
}

// JSON has no way to write NaN or an infinity, so these become null whatever their sign. Negative
// zero keeps its sign, and the largest and smallest floats need an exponent.
TEST(PosmqttPayload, FloatsInTheirShortestFormThatReadsBackTheSame)
{
    struct Case {
        float value;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {1.2345f, "1.2345"},
        {-0.5f, "-0.5"},
        {0.0f, "0"},
        {-0.0f, "-0"},
        {25.4f, "25.4"},
        {0.1f, "0.1"},
        {99.97369f, "99.97369"},
        {16777216.0f, "16777216"},
        {1e-7f, "1e-07"},
        {std::numeric_limits<float>::max(), "3.4028235e+38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
        {nan_value, "null"},
        {-nan_value, "null"},
        {infinity, "null"},
        {-infinity, "null"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string text;
        // Appends to the text and returns nothing, so each case starts with an empty string.
        append_json_float(text, c.value);
        EXPECT_EQ(text, c.text) << "for " << c.value;
        // null cannot be read back as a number, so only finite values make the round trip.
        if (std::isfinite(c.value)) {
            // Zero and negative zero compare equal here; the sign of -0 is held only by the
            // comparison of the texts above.
            EXPECT_EQ(std::strtof(text.c_str(), nullptr), c.value) << text << " does not read back";
        }
    }
}

// The last 999 microseconds of 946684800000999 vanish, and one microsecond before midnight stays
// on 29 February. A time before 1970 is cut towards the past: -1 gives .999 of the second before,
// not .000 of 1970.
TEST(PosmqttPayload, TimeInUtcWithMillisecondsCutNotRounded)
{
    struct Case {
        std::int64_t unix_us;
        const char* text;
    };
    // clang-format off
    const Case cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {1798113600123456, "2026-12-24T12:00:00.123Z"},
        {1835481599999999, "2028-02-29T23:59:59.999Z"},
        {946684800000000, "2000-01-01T00:00:00.000Z"},
        {946684800000999, "2000-01-01T00:00:00.000Z"},
        {-1, "1969-12-31T23:59:59.999Z"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(utc_time_text(c.unix_us), c.text) << "for " << c.unix_us;
}

TEST(PosmqttPayload, OneJsonObjectOfTheFourAxesAndTheArrival)
{
    struct Case {
        PositionPacket position;
        const char* json;
    };
    // clang-format off
    const Case cases[] = {
        {{{1.2345f, -0.5f, 0.0f, 12.75f}},
         R"({"x": 1.2345, "y": -0.5, "z": 0, "w": 12.75, "unit": "unknown", "mode": "unknown", "time": "2026-12-24T12:00:00.123Z"})"},
        {{{25.4f, -3.175f, 0.5f, 99.97369f}},
         R"({"x": 25.4, "y": -3.175, "z": 0.5, "w": 99.97369, "unit": "unknown", "mode": "unknown", "time": "2026-12-24T12:00:00.123Z"})"},
        {{{nan_value, infinity, -infinity, -0.0f}},
         R"({"x": null, "y": null, "z": null, "w": -0, "unit": "unknown", "mode": "unknown", "time": "2026-12-24T12:00:00.123Z"})"},
    };
    // clang-format on
    for (const Case& c : cases)
        EXPECT_EQ(position_payload(c.position, 1798113600123456), c.json);
    // With the sender's status: its unit and Y's mode.
    SenderStatus status;
    status.millimetres = true;
    status.diameter = true;
    EXPECT_EQ(position_payload(cases[1].position, 1798113600123456, &status),
              R"({"x": 25.4, "y": -3.175, "z": 0.5, "w": 99.97369, "unit": "mm", "mode": "diameter", "time": "2026-12-24T12:00:00.123Z"})");
}

// The bridge's list of senders read back as written, and whatever else a
// retained message on its topic may hold passed over, within the bound.
TEST(PosmqttSendersList, ReadBackAsWrittenAndAnythingElsePassedOver)
{
    const std::uint32_t written[] = {0xC6120001, 0x0A000005, 0xFFFFFFFF, 0};
    const std::string payload = senders_payload(written, 4);
    EXPECT_EQ(payload, R"(["198.18.0.1", "10.0.0.5", "255.255.255.255", "0.0.0.0"])");
    struct Case {
        const char* payload;
        int max;
        std::vector<std::uint32_t> read;
    };
    const Case cases[] = {
        {R"(["198.18.0.1", "10.0.0.5", "255.255.255.255", "0.0.0.0"])", 8,
         {0xC6120001, 0x0A000005, 0xFFFFFFFF, 0}},
        {R"(["198.18.0.1", "10.0.0.5", "255.255.255.255"])", 2, {0xC6120001, 0x0A000005}},
        {"[]", 8, {}},
        {"", 8, {}},
        {"online", 8, {}},
        {R"(["256.0.0.1", "1.2.3", "1.2.3.4.5", "01.2.3.4x", " 1.2.3.4", "1.2.3.4", "1..2.3"])", 8, {0x01020304}},
        {R"(["0001.2.3.4", "-1.2.3.4", "1.2.3.+4", "10.0.0.9)", 8, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        std::uint32_t out[8] = {};
        const int n = read_senders_payload(c.payload, out, c.max);
        EXPECT_EQ(std::vector<std::uint32_t>(out, out + n), c.read);
    }
}

}  // namespace
