// posmqtt's command line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct PosmqttOptions {
    std::string host;              // of the broker
    int port = 0;                  // 0: the default, 1883, or 8883 with TLS
    std::string topic = "dro";     // the prefix of every topic
    unsigned rate = 10;            // position messages a second per sender, at most
    bool from_given = false;
    std::uint32_t from = 0;        // the one sender to publish, IPv4, host byte order
    std::string client_id;         // default posmqtt-HOSTNAME
    std::string username;
    std::string password_file;
    std::string cafile;
};

inline constexpr int posmqtt_exit_ok = 0;
inline constexpr int posmqtt_exit_failure = 1;
inline constexpr int posmqtt_exit_usage = 2;

// Parses the command line. Returns -1 to go on; otherwise the exit status the
// program ends with after what was printed (0 after --help, 2 after bad usage,
// with the reason on standard error).
int parse_options(int argc, const char* const* argv, std::string_view host_name, PosmqttOptions& options);

// "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" into its parts (port 0 when
// none is given). False for an empty host or a port outside 1..65535.
bool split_broker(std::string_view text, std::string& host, int& port);
