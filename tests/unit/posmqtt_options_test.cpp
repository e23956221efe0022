// SPDX-License-Identifier: MIT
// posmqtt's command line: the broker's address forms, the defaults, and what
// is refused as bad usage (status 2) before anything is opened.
#include "tools/posmqtt/options.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Port 0 means that the text named none, which is why host:0 is refused and not taken as a port.
// An IPv6 address needs its brackets: in fd00::2 alone, nothing tells the colons of the address
// from the one before a port.
TEST(PosmqttBroker, HostAndPortForms)
{
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        int port;
    };
    // clang-format off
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
    // clang-format on
    for (const Case& c : cases) {
        // Neither this text nor the -1 below can be a right answer, so a result that split_broker
        // forgot to set shows up.
        std::string host = "unchanged";
        int port = -1;
        EXPECT_EQ(split_broker(c.text, host, port), c.ok) << "for '" << c.text << "'";
        // For refused text only the return value is checked; what host and port hold then is left
        // open.
        if (c.ok) {
            EXPECT_EQ(host, c.host) << "for '" << c.text << "'";
            EXPECT_EQ(port, c.port) << "for '" << c.text << "'";
        }
    }
}

// Builds the argv that main would get, with the program's name first. The arguments are taken by
// value because argv needs writable characters, and these copies live until parse_options returns.
// The last argument is a fixed machine name, from which the default client id posmqtt-lathe3 is
// made.
PosmqttOptions parse(std::vector<std::string> args)
{
    static std::string name = "posmqtt";
    std::vector<char*> argv{name.data()};
    for (std::string& a : args)
        argv.push_back(a.data());
    return parse_options(static_cast<int>(argv.size()), argv.data(), "lathe3");
}

TEST(PosmqttOptions, DefaultsAndTheTlsPort)
{
    const PosmqttOptions plain = parse({"--broker", "198.18.0.2"});
    EXPECT_EQ(plain.broker.host, "198.18.0.2");
    // The broker's text names no port, so the default for a connection without TLS has been filled
    // in by the time the options are returned.
    EXPECT_EQ(plain.broker.port, 1883);
    EXPECT_EQ(plain.publishing.prefix, "dro");
    EXPECT_EQ(plain.publishing.rate, 10u);
    EXPECT_FALSE(plain.publishing.only_one);
    EXPECT_EQ(plain.broker.client_id, "posmqtt-lathe3");
    EXPECT_TRUE(plain.broker.username.empty());

    // Mixes --broker=VALUE with options whose value is the next argument; both forms must work.
    // The rate of 1000 is the highest accepted, as 1001 is refused further down.
    const PosmqttOptions tls = parse({"--broker=broker.shop:9000", "--cafile", "ca.pem", "--topic",
                                      "shop/hall2", "--rate", "1000", "--from", "198.18.0.1", "--client-id",
                                      "bridge-a", "--username", "dro", "--password-file", "secret"});
    // A port that is given wins over the TLS default, although --cafile is present.
    EXPECT_EQ(tls.broker.port, 9000);
    EXPECT_EQ(tls.publishing.prefix, "shop/hall2");
    EXPECT_EQ(tls.publishing.rate, 1000u);
    // A separate flag says whether the address counts, so no address has to be set aside to mean
    // every sender.
    EXPECT_TRUE(tls.publishing.only_one);
    EXPECT_EQ(tls.publishing.only, 198u << 24 | 18u << 16 | 1u);
    EXPECT_EQ(tls.broker.client_id, "bridge-a");
    // Holds the name of the file as it was typed, not the password inside it.
    EXPECT_EQ(tls.password_file, "secret");

    // With no port given, --cafile alone moves the default from 1883 to 8883.
    EXPECT_EQ(parse({"--broker", "broker.shop", "--cafile", "ca.pem"}).broker.port, 8883);
}

TEST(PosmqttOptions, SparkplugOnItsOwnConnection)
{
    const PosmqttOptions none = parse({"--broker", "198.18.0.2"});
    EXPECT_FALSE(none.sparkplug);
    EXPECT_TRUE(none.plain);

    const PosmqttOptions both = parse({"--broker", "198.18.0.2", "--sparkplug", "hall2", "--rate", "5"});
    EXPECT_TRUE(both.sparkplug);
    EXPECT_TRUE(both.plain);
    EXPECT_EQ(both.sparkplug_node.group, "hall2");
    EXPECT_EQ(both.sparkplug_node.edge_node, "lathe3");  // the host name
    EXPECT_EQ(both.sparkplug_node.rate, 5u);
    EXPECT_EQ(both.sparkplug_broker.client_id, "posmqtt-lathe3-sparkplug");
    EXPECT_EQ(both.sparkplug_broker.will_topic, "spBv1.0/hall2/NDEATH/lathe3");
    EXPECT_EQ(both.sparkplug_broker.will_qos, 1);
    EXPECT_FALSE(both.sparkplug_broker.will_retain);
    EXPECT_EQ(both.broker.will_topic, "dro/bridge/posmqtt-lathe3/status");

    const PosmqttOptions alone = parse({"--broker", "198.18.0.2", "--sparkplug", "hall2", "--edge-node", "mill-1",
                                        "--primary-host", "scada", "--no-plain", "--client-id", "b"});
    EXPECT_FALSE(alone.plain);
    EXPECT_EQ(alone.sparkplug_node.edge_node, "mill-1");
    EXPECT_EQ(alone.sparkplug_node.primary_host, "scada");
    EXPECT_EQ(alone.sparkplug_broker.client_id, "b");

    // A host name an edge node id cannot be is made safe.
    static std::string name = "posmqtt";
    std::vector<std::string> args{"--broker", "h", "--sparkplug", "g"};
    std::vector<char*> argv{name.data()};
    for (std::string& a : args)
        argv.push_back(a.data());
    EXPECT_EQ(parse_options(static_cast<int>(argv.size()), argv.data(), "odd host#1").sparkplug_node.edge_node,
              "odd-host-1");
}

TEST(PosmqttOptions, BadUsageSaysWhatAndEndsWithStatusTwo)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;  // a regular expression for standard error
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{}, "^posmqtt: --broker is required\nusage: posmqtt --broker"},
        {{"--broker"}, R"(^posmqtt: missing host\[:port\] after '--broker')"},
        {{"--broker", "host:0"}, R"(not HOST\[:PORT\] with a port of 1 to 65535: 'host:0')"},
        {{"--broker", "h", "--rate", "0"}, "^posmqtt: .*0.*1000"},
        {{"--broker", "h", "--rate", "1001"}, "^posmqtt: .*1001"},
        {{"--broker", "h", "--rate", "ten"}, "^posmqtt: .*ten"},
        {{"--broker", "h", "--from", "198.18.0"}, "not an IPv4 address: '198.18.0'"},
        {{"--broker", "h", "--from", "lathe"}, "not an IPv4 address: 'lathe'"},
        {{"--broker", "h", "--topic", ""}, "the topic prefix must not be empty"},
        {{"--broker", "h", "--topic", "dro/#"}, R"(the topic prefix must not hold the wildcards \+ or #: 'dro/#')"},
        {{"--broker", "h", "--topic", "dro/+/x"}, "the topic prefix must not hold the wildcards"},
        {{"--broker", "h", "--client-id", "a/b"}, "the client id must not hold /: 'a/b'"},
        {{"--broker", "h", "--client-id", "a+"}, "the client id must not hold the wildcards"},
        {{"--broker", "h", "--password-file", "secret"}, "--password-file requires --username"},
        {{"--broker", "h", "--password", "secret"}, "^posmqtt: unknown argument '--password'"},  // never on the command line
        {{"--broker", "h", "extra"}, "^posmqtt: unknown argument 'extra'"},
        {{"--broker", "h", "--sparkplug", "a/b"}, "the Sparkplug group must not hold \\+, /, #"},
        {{"--broker", "h", "--sparkplug", "hall 2"}, "the Sparkplug group must not hold"},
        {{"--broker", "h", "--sparkplug", "g", "--edge-node", "x#"}, "the edge node id must not hold"},
        {{"--broker", "h", "--sparkplug", "g", "--primary-host", "a+"}, "the primary host id must not hold"},
        {{"--broker", "h", "--sparkplug", std::string(65, 'g')}, "the Sparkplug group must be at most 64"},
        {{"--broker", "h", "--no-plain"}, "--no-plain requires --sparkplug"},
        {{"--broker", "h", "--edge-node", "e"}, "--edge-node requires --sparkplug"},
    };
    // clang-format on
    for (const Case& c : cases) {
        std::string line;
        for (const std::string& a : c.args)
            line += " " + a;
        EXPECT_EXIT(parse(c.args), ::testing::ExitedWithCode(2), c.message) << "for:" << line;
    }
}

TEST(PosmqttOptions, HelpListsTheOptionsAndEndsWithStatusZero)
{
    // The help goes to standard output, but EXPECT_EXIT looks only at standard error. dup2
    // therefore points descriptor 1 at descriptor 2 before parsing. It runs inside the child
    // process, so the output of the test program itself is not redirected.
    EXPECT_EXIT((dup2(2, 1), parse({"--help"})), ::testing::ExitedWithCode(0),
                "^usage: posmqtt --broker HOST\\[:PORT\\](.|\n)*--password-file FILE(.|\n)*Exit status");
}

}  // namespace
