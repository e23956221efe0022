// SPDX-License-Identifier: MIT
// The Prometheus text format as the tools write it.
#include "tools/metrics_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

// The expected text is compared whole, so the order of lines, the spacing and the last line feed
// all count. family() gives the HELP and TYPE lines, and the two samples after it share them;
// counter() and gauge() give those two lines and their one sample in a single call.
TEST(MetricsText, FamiliesSamplesAndEscapedLabels)
{
    MetricsText out;
    out.family("posreadout_sender_live", "1 while the sender is live, else 0.", "gauge");
    out.sample("posreadout_sender_live", {{"sender", "10.0.0.5"}}, std::uint64_t{1});
    // A quote, a backslash and a line feed inside a label value must come out as two characters
    // each. A raw line feed would cut the sample in two, and a raw quote would end the value
    // early.
    out.sample("posreadout_sender_live", {{"sender", "a\"b\\c\nd"}, {"tool", "posmtc"}}, std::uint64_t{0});
    // The highest 64-bit count must keep its last digit; passed through a double it would end in
    // 616 instead of 615.
    out.counter("posreadout_kernel_drops_total", "Drops.", 18446744073709551615ull);
    out.gauge("posreadout_sender_age_seconds", "Age.", 0.25);
    EXPECT_EQ(out.text(),
              "# HELP posreadout_sender_live 1 while the sender is live, else 0.\n"
              "# TYPE posreadout_sender_live gauge\n"
              "posreadout_sender_live{sender=\"10.0.0.5\"} 1\n"
              "posreadout_sender_live{sender=\"a\\\"b\\\\c\\nd\",tool=\"posmtc\"} 0\n"
              "# HELP posreadout_kernel_drops_total Drops.\n"
              "# TYPE posreadout_kernel_drops_total counter\n"
              "posreadout_kernel_drops_total 18446744073709551615\n"
              "# HELP posreadout_sender_age_seconds Age.\n"
              "# TYPE posreadout_sender_age_seconds gauge\n"
              "posreadout_sender_age_seconds 0.25\n");
}

TEST(MetricsText, NumbersAsTheFormatSpellsThem)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {0, "m 0\n"},
        {1.5, "m 1.5\n"},
        {0.1, "m 0.10000000000000001\n"},  // reads back as the same double
        {1e-7, "m 9.9999999999999995e-08\n"},
        {std::numeric_limits<double>::infinity(), "m +Inf\n"},
        {-std::numeric_limits<double>::infinity(), "m -Inf\n"},
        {std::nan(""), "m NaN\n"},
    };
    for (const Case& c : cases) {
        MetricsText out;
        out.sample("m", c.value);
        EXPECT_EQ(out.text(), c.text) << c.value;
    }
}

TEST(MetricsText, BuildInfoCarriesTheVersion)
{
    MetricsText out;
    out.build_info("posweb");
    // The version is taken from build_version() instead of being written here, so a new version
    // needs no change to this test.
    EXPECT_NE(out.text().find("posreadout_build_info{tool=\"posweb\",version=\"" + std::string(build_version()) +
                              "\"} 1\n"),
              std::string::npos)
        << out.text();
    EXPECT_FALSE(std::string(build_version()).empty());
}

}  // namespace
