// SPDX-License-Identifier: MIT
// posmqtt's command line.
#pragma once

#include "tools/posmqtt/broker_link.h"
#include "tools/posmqtt/publisher.h"
#include "tools/posmqtt/sparkplug_node.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// What posmqtt runs on, read from its command line once: the broker link's
// settings (host, port: 1883, or 8883 with --cafile; client id, default
// posmqtt-HOSTNAME; username, CA file; the last will on the bridge's status
// topic) and the publisher's (--topic as the prefix, --rate, --from,
// --senders, --max-senders).
struct PosmqttOptions {
    BrokerSettings broker;
    PublisherSettings publishing;
    std::string password_file;     // read into broker.password before the link opens
    bool kernel_sampling = false;  // let the kernel sample fast senders (counts as UDP errors)
    bool plain = true;             // the plain topics (--no-plain: Sparkplug B alone)
    bool sparkplug = false;        // --sparkplug GROUP
    // The Sparkplug node's settings (the group, --edge-node, --primary-host;
    // rate and senders as the plain topics'), and its own connection's: the
    // client id CLIENT-ID-sparkplug beside the plain one, CLIENT-ID alone.
    SparkplugSettings sparkplug_node;
    BrokerSettings sparkplug_broker;
    std::string metrics_text;      // --metrics ADDRESS:PORT; empty: none
};

// Reads the command line the way every receiver tool does (tools/command_line.h):
// ends the program after --help (status 0) and on bad usage ("posmqtt: what
// is wrong", the usage line, status 2). host_name makes the default client id.
PosmqttOptions parse_options(int argc, char** argv, std::string_view host_name);

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" into its parts (port 0 when
// none is given). False for an empty host or a port outside 1..65535.
bool split_broker(std::string_view text, std::string& host, int& port);
