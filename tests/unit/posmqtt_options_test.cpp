// posmqtt's command line: the broker's address forms, the defaults, and what
// is refused as bad usage (status 2) before anything is opened.
#include "tools/posmqtt/options.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

TEST(PosmqttBroker, HostAndPortForms)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    const Case cases[] = {
        {"198.18.0.2", true, "198.18.0.2", 0},
        {"198.18.0.2:1884", true, "198.18.0.2", 1884},
        {"broker.shop.example", true, "broker.shop.example", 0},
        {"broker.shop.example:65535", true, "broker.shop.example", 65535},
        {"[fd00::2]", true, "fd00::2", 0},
        {"[fd00::2]:8883", true, "fd00::2", 8883},
        {"", false, "", 0},
        {":1883", false, "", 0},
        {"host:", false, "", 0},
        {"host:0", false, "", 0},
        {"host:65536", false, "", 0},
        {"host:18x3", false, "", 0},
        {"host:-1", false, "", 0},
        {"fd00::2", false, "", 0},
        {"[fd00::2", false, "", 0},
        {"[fd00::2]1883", false, "", 0},
        {"[]:1883", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(split_broker(c.text, host, port), c.ok) << "for '" << c.text << "'";
        if (c.ok) {
            EXPECT_EQ(host, c.host) << "for '" << c.text << "'";
            EXPECT_EQ(port, c.port) << "for '" << c.text << "'";
        }
    }
}

int parse(std::vector<std::string> args, PosmqttOptions& options)
{
    std::vector<const char*> argv{"posmqtt"};
    for (const std::string& a : args)
        argv.push_back(a.c_str());
    return parse_options(static_cast<int>(argv.size()), argv.data(), "lathe3", options);
}

TEST(PosmqttOptions, DefaultsAndTheTlsPort)
{
    PosmqttOptions plain;
    ASSERT_EQ(parse({"--broker", "198.18.0.2"}, plain), -1);
    EXPECT_EQ(plain.host, "198.18.0.2");
    EXPECT_EQ(plain.port, 1883);
    EXPECT_EQ(plain.topic, "dro");
    EXPECT_EQ(plain.rate, 10u);
    EXPECT_FALSE(plain.from_given);
    EXPECT_EQ(plain.client_id, "posmqtt-lathe3");
    EXPECT_TRUE(plain.username.empty());

    PosmqttOptions tls;
    ASSERT_EQ(parse({"--broker=broker.shop:9000", "--cafile", "ca.pem", "--topic", "shop/hall2", "--rate", "1000",
                     "--from", "198.18.0.1", "--client-id", "bridge-a", "--username", "dro",
                     "--password-file", "secret"},
                    tls),
              -1);
    EXPECT_EQ(tls.port, 9000);
    EXPECT_EQ(tls.topic, "shop/hall2");
    EXPECT_EQ(tls.rate, 1000u);
    EXPECT_TRUE(tls.from_given);
    EXPECT_EQ(tls.from, 198u << 24 | 18u << 16 | 1u);
    EXPECT_EQ(tls.client_id, "bridge-a");
    EXPECT_EQ(tls.password_file, "secret");

    PosmqttOptions tls_default;
    ASSERT_EQ(parse({"--broker", "broker.shop", "--cafile", "ca.pem"}, tls_default), -1);
    EXPECT_EQ(tls_default.port, 8883);
}

TEST(PosmqttOptions, BadUsageIsStatusTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--broker"},
        {"--broker", "host:0"},
        {"--broker", "h", "--rate", "0"},
        {"--broker", "h", "--rate", "1001"},
        {"--broker", "h", "--rate", "ten"},
        {"--broker", "h", "--from", "198.18.0"},
        {"--broker", "h", "--from", "lathe"},
        {"--broker", "h", "--topic", ""},
        {"--broker", "h", "--topic", "dro/#"},
        {"--broker", "h", "--topic", "dro/+/x"},
        {"--broker", "h", "--client-id", "a/b"},
        {"--broker", "h", "--client-id", "a+"},
        {"--broker", "h", "--password-file", "secret"},  // a password needs a user name
        {"--broker", "h", "--password", "secret"},       // never on the command line
        {"--broker", "h", "extra"},
    };
    for (const auto& args : cases) {
        PosmqttOptions options;
        std::string line;
        for (const std::string& a : args)
            line += " " + a;
        std::fflush(stderr);
        EXPECT_EQ(parse(args, options), posmqtt_exit_usage) << "for:" << line;
    }
}

TEST(PosmqttOptions, HelpIsStatusZero)
{
    PosmqttOptions options;
    EXPECT_EQ(parse({"--help"}, options), posmqtt_exit_ok);
}

}  // namespace
