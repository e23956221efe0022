// SPDX-License-Identifier: MIT
// posmqtt's command line, read as every receiver tool reads its own.

#include "tools/posmqtt/options.h"

#include "tools/command_line.h"
#include "tools/listen_address.h"
#include "tools/posmqtt/messages.h"

#include <charconv>

namespace {

// Written by hand, apart from the option definitions in parse_options: an option added or renamed
// there needs the same change here.
constexpr const char* usage_line =
    "usage: posmqtt --broker HOST[:PORT] [--topic PREFIX] [--rate HZ] [--from ADDRESS]\n"
    "               [--senders ADDRESS,...] [--max-senders N] [--kernel-sampling]\n"
    "               [--client-id ID] [--username NAME --password-file FILE] [--cafile FILE]\n"
    "               [--sparkplug GROUP [--edge-node ID] [--primary-host ID] [--no-plain]]\n"
    "               [--metrics ADDRESS:PORT]\n";

constexpr const char* description =
    "Publishes the positions of every sender on the segment (UDP port 1001) to\n"
    "an MQTT broker: PREFIX/SENDER/position (JSON, retained, at most --rate a\n"
    "second per sender and only when it changed), PREFIX/SENDER/status (live or\n"
    "stale) and PREFIX/bridge/CLIENT-ID/status (online, offline). A sender is\n"
    "published once it has been live for a second; datagrams from outside the\n"
    "interface's subnet are counted, never published. With --sparkplug, posmqtt\n"
    "is also (or with --no-plain only) a Sparkplug B edge node spBv1.0/GROUP/.../EDGE\n"
    "whose devices are the senders. The network stack's\n"
    "settings come from NETSTACK_CFG (see netstack.cfg(5)).\n";

constexpr const char* footer =
    "Exit status: 0 after SIGINT or SIGTERM; 1 UDP port 1001, the password file or\n"
    "the CA file cannot be used; 2 bad usage; 3, 7, 255 the network stack cannot\n"
    "start. A broker that is away is no reason to end: posmqtt tries again.\n"
    "More in posmqtt(1).";

// A topic level may hold neither wildcard; a client id goes into one level.
std::string check_topic_text(const char* what, const std::string& text, bool one_level)
{
    // The tests run in order and the first that fails names the problem. An empty result means the
    // text is good, which is what a CLI11 check expects.
    const char* wrong = nullptr;
    if (text.empty())
        wrong = " must not be empty";
    else if (text.find_first_of("+#") != std::string::npos)
        wrong = " must not hold the wildcards + or #";
    else if (one_level && text.find('/') != std::string::npos)
        wrong = " must not hold /";
    else if (text.find('\0') != std::string::npos)
        wrong = " must not hold a NUL character";
    // The client id "a/b" gives: the client id must not hold /: 'a/b'.
    return wrong == nullptr ? std::string() : std::string(what) + wrong + ": '" + text + "'";
}

// Puts the option's name in front of, and its text behind, what sparkplug_id_problem reports; an
// empty report is passed on as it is and means the id is accepted.
std::string sparkplug_check(const char* what, const std::string& text)
{
    const std::string problem = sparkplug_id_problem(text);
    return problem.empty() ? problem : std::string(what) + " " + problem + ": '" + text + "'";
}

}  // namespace

// Takes HOST, HOST:PORT, [IPV6] and [IPV6]:PORT. On success a port of 0 means that none was given,
// and the caller picks the default. On failure host is left alone, but port has already been set
// to 0.
bool split_broker(std::string_view text, std::string& host, int& port)
{
    port = 0;
    std::string_view name = text;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return false;
        // The brackets are dropped: "[fe80::1]:1884" gives the host fe80::1 and the port 1884.
        name = text.substr(1, close - 1);
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // After the closing bracket there may be nothing, or a colon with a port; "[::1]1884"
            // and "[::1]:" are both refused.
            if (!rest.starts_with(':')) return false;
            port_text = rest.substr(1);
            if (port_text.empty()) return false;
        }
    } else if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        // The first and the last colon are the same only if there is just one. Without this test
        // "::1" would be split into the host ":" and the port 1.
        if (text.find(':') != colon) return false;  // an IPv6 address goes in brackets
        name = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        // "host:" is refused here, as an empty port text would pass below for no port at all.
        if (port_text.empty()) return false;
    }
    // Catches ":1883" and "[]", which have no host.
    if (name.empty()) return false;
    if (!port_text.empty()) {
        int value = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        // The end pointer must reach the end of the text, or "1883x" would pass as 1883. A written
        // port of 0 is refused, which keeps 0 free to mean that none was given.
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || value < 1 || value > 65535)
            return false;
        port = value;
    }
    host.assign(name);
    return true;
}

PosmqttOptions parse_options(int argc, char** argv, std::string_view host_name)
{
    PosmqttOptions options;
    // Both references point into options, so the options bound to their fields below fill the
    // result directly. The values that depend on several options are worked out after the parse.
    BrokerSettings& link = options.broker;
    PublisherSettings& publishing = options.publishing;
    ToolCommandLine command_line("posmqtt", usage_line, description, footer);
    CLI::App& app = command_line.app();
    std::string broker, from;
    app.add_option("--broker", broker, "the broker (port 1883, 8883 with --cafile)")
        ->required()
        ->type_name("HOST[:PORT]")
        ->check([](const std::string& text) {
            // This only tests the text and throws the parts away; the split that counts is made
            // after the parse.
            std::string host;
            int port = 0;
            return split_broker(text, host, port)
                       ? std::string{}
                       : "not HOST[:PORT] with a port of 1 to 65535: '" + text + "'";
        });
    app.add_option("--topic", publishing.prefix, "the prefix of every topic (default dro)")
        ->type_name("PREFIX")
        ->check([](const std::string& t) { return check_topic_text("the topic prefix", t, false); });
    app.add_option("--rate", publishing.rate,
                   "most position messages a second per sender, 1 to 1000 (default 10)")
        ->type_name("HZ")
        ->check(CLI::Range(1u, 1000u).description(""));
    app.add_option("--from", from, "publish only the sender with this IPv4 address")
        ->type_name("ADDRESS")
        ->check(ipv4_address_check());
    // Kept as text until after the parse, like --from, and converted to numbers there. The comma
    // delimiter lets one argument carry several addresses.
    std::vector<std::string> senders;
    app.add_option("--senders", senders, "publish only the senders with these IPv4 addresses")
        ->type_name("ADDRESS,...")
        ->delimiter(',')
        ->check(ipv4_address_check());
    app.add_option("--max-senders", publishing.max_senders,
                   "most senders published at once, 1 to 64 (default 16)")
        ->type_name("N")
        ->check(CLI::Range(1, 64).description(""));
    app.add_flag("--kernel-sampling", options.kernel_sampling,
                 "let the kernel pass on only a sample of a fast sender's datagrams\n"
                 "(cheaper; each one left out counts as a UDP receive error of the host)");
    app.add_option("--client-id", link.client_id, "the MQTT client id (default posmqtt-HOSTNAME)")
        ->type_name("ID")
        ->check([](const std::string& t) { return check_topic_text("the client id", t, true); });
    // The pointer is kept so that --password-file can require --username. The reverse is not
    // demanded: a user name may come without a password file.
    auto* username =
        app.add_option("--username", link.username, "the user name to log in with")->type_name("NAME");
    app.add_option("--password-file", options.password_file,
                   "the file whose first line is the password (never given on the command line)")
        ->type_name("FILE")
        ->needs(username);
    app.add_option("--cafile", link.cafile,
                   "connect with TLS; the broker's certificate must be signed by one of these authorities")
        ->type_name("FILE");
    app.add_option("--metrics", options.metrics_text, "serve Prometheus metrics at http://ADDRESS:PORT/metrics")
        ->type_name("ADDRESS:PORT")
        ->check(listen_address_check());

    std::string group, edge_node, primary_host;
    // The pointer is kept for the options below that make sense only with a group; each of them is
    // refused without --sparkplug.
    auto* sparkplug = app.add_option("--sparkplug", group, "be a Sparkplug B edge node in this group too")
                          ->type_name("GROUP")
                          ->check([](const std::string& t) { return sparkplug_check("the Sparkplug group", t); });
    app.add_option("--edge-node", edge_node, "the Sparkplug edge node id (default the host name)")
        ->type_name("ID")
        ->needs(sparkplug)
        ->check([](const std::string& t) { return sparkplug_check("the edge node id", t); });
    app.add_option("--primary-host", primary_host,
                   "publish Sparkplug only while this primary host application is online")
        ->type_name("ID")
        ->needs(sparkplug)
        ->check([](const std::string& t) { return sparkplug_check("the primary host id", t); });
    bool no_plain = false;
    app.add_flag("--no-plain", no_plain, "publish Sparkplug B alone, not the plain topics")->needs(sparkplug);

    // The variables bound above have their final values only from here on, so everything derived
    // from them has to come after this call.
    const std::vector<std::string> rest = command_line.parse(argc, argv);
    // No option takes bare words, so whatever is left over is an error; the first one is reported.
    if (!rest.empty()) command_line.bad_argument("unknown argument", rest.front());

    // The result needs no test, since the check on --broker has already passed the same text.
    split_broker(broker, link.host, link.port);
    // A port written out wins: "host:1883" with --cafile stays at 1883. This has to come before
    // the settings are copied for Sparkplug below.
    if (link.port == 0) link.port = link.cafile.empty() ? 1883 : 8883;
    // An empty text means --from was not given. The address in only counts when only_one is true.
    publishing.only_one = !from.empty() && parse_ipv4_address(from, publishing.only);
    for (const std::string& text : senders) {
        // The addresses keep the order of the command line, and one given twice is stored twice.
        std::uint32_t address = 0;
        if (parse_ipv4_address(text, address)) publishing.only_these.push_back(address);
    }
    // The check on --client-id refuses an empty text, so empty here means the option was not
    // given. An id that was given is used unchanged.
    if (link.client_id.empty()) {
        link.client_id = "posmqtt-" + std::string(host_name);
        // A host name cannot break a topic level, but keep to the rule anyway.
        for (char& c : link.client_id)
            if (c == '+' || c == '#' || c == '/') c = '-';
    }
    // The topic is built from the prefix and the client id, so both must be final by now. The
    // broker publishes this will when the connection breaks off, on the same topic that carries
    // the bridge's online status.
    link.will_topic = bridge_status_topic(publishing.prefix, link.client_id);
    link.will_payload = std::string(bridge_offline);
    // --no-plain is refused without --sparkplug, so a run without Sparkplug has plain set.
    options.plain = !no_plain;
    options.sparkplug = !group.empty();
    if (options.sparkplug) {
        SparkplugSettings& node = options.sparkplug_node;
        node.group = group;
        // A given id has passed its check and is used as it is; the host name has not, so it goes
        // through sparkplug_safe_id first. Should that leave nothing, the next line falls back to
        // a fixed name.
        node.edge_node = edge_node.empty() ? sparkplug_safe_id(host_name) : edge_node;
        if (node.edge_node.empty()) node.edge_node = "posmqtt";
        node.primary_host = primary_host;
        // The node gets the same rate, sender filters and sender limit as the plain publisher, so
        // an option such as --from holds for both.
        node.rate = publishing.rate;
        node.only_one = publishing.only_one;
        node.only = publishing.only;
        node.only_these = publishing.only_these;
        node.max_senders = publishing.max_senders;
        // This is a copy, taken once host, port, login and client id are settled; later changes to
        // link would not reach it. The lines below replace what must differ for the node, above
        // all the will.
        options.sparkplug_broker = link;
        options.sparkplug_broker.will_qos = 1;
        // An MQTT broker drops the older connection when a second one arrives with the same client
        // id, so two links need two ids: posmqtt-host and posmqtt-host-sparkplug. With --no-plain
        // there is one link, and it keeps the plain id.
        if (options.plain) options.sparkplug_broker.client_id = link.client_id + "-sparkplug";
        // The node's death is its will, set anew before every attempt.
        options.sparkplug_broker.will_topic = sparkplug_node_topic(node.group, "NDEATH", node.edge_node);
        // Without this the copy would still carry the bridge's offline text, which is no Sparkplug
        // payload.
        options.sparkplug_broker.will_payload.clear();
        // A retained death would also be handed to hosts that subscribe later, after the node may
        // have come back.
        options.sparkplug_broker.will_retain = false;
    }
    return options;
}
