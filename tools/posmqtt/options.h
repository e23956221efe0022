// SPDX-License-Identifier: MIT
// posmqtt's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct PosmqttOptions {
    std::string host;           // of the broker
    int port = 0;               // 0: the default, 1883, or 8883 with TLS
    std::string topic = "dro";  // the prefix of every topic
    unsigned rate = 10;         // position messages a second per sender, at most
    bool from_given = false;
    std::uint32_t from = 0;  // the one sender to publish, IPv4, host byte order
    std::vector<std::uint32_t> senders;  // --senders: publish only these; empty: any
    int max_senders = 16;                // most senders published at once
    bool kernel_sampling = false;        // let the kernel sample fast senders (counts as UDP errors)
    std::string client_id;   // default posmqtt-HOSTNAME
    std::string username;
    std::string password_file;
    std::string cafile;
};

// Reads the command line the way every receiver tool does (tools/options.h):
// ends the program after --help (status 0) and on bad usage ("posmqtt: what
// is wrong", the usage line, status 2). host_name makes the default client id.
PosmqttOptions parse_options(int argc, char** argv, std::string_view host_name);

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" into its parts (port 0 when
// none is given). False for an empty host or a port outside 1..65535.
bool split_broker(std::string_view text, std::string& host, int& port);
