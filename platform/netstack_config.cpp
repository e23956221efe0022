// SPDX-License-Identifier: MIT
// The network stack's config file: "key = value" lines read into a
// NetstackConfig, every line that makes no sense a warning.
#include "platform/netstack.h"

#include "base/failure.h"
#include "platform/netstack_private.h"
#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

namespace {

namespace kernel = netstack_kernel;

constexpr std::size_t shown_most = netstack_shown_most;

// Blanks of netstack.cfg: space, tab, vertical tab, form feed.
constexpr std::string_view config_blanks = " \t\v\f";

std::string_view trim(std::string_view s) { return trim_blanks(s, config_blanks); }

// A whole decimal number in [low, high]; false for anything else.
bool parse_int(std::string_view s, int low, int high, int& value)
{
    // At most nine digits keep v inside an int (999999999 is below 2^31 - 1), so the loop cannot
    // overflow. Leading zeros pass, "007" is 7; a sign or an inner space is refused.
    if (s.empty() || s.size() > 9) return false;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    if (v < low || v > high) return false;
    value = v;
    return true;
}

}  // namespace

NetstackConfig parse_netstack_config(std::string_view text, const std::string& path)
{
    NetstackConfig config;
    config.path = path;
    config.file_found = true;
    // Editors on Windows may begin a UTF-8 file with a byte order mark.
    constexpr std::string_view byte_order_mark = "\xEF\xBB\xBF";
    if (text.substr(0, byte_order_mark.size()) == byte_order_mark) text.remove_prefix(byte_order_mark.size());
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view raw = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

        std::string line;
        line.reserve(std::min<std::size_t>(raw.size(), 256));
        for (char c : raw)
            if (c != '\r') line += c;
        std::string_view rest(line);
        std::size_t hash = rest.find('#');
        if (hash != std::string_view::npos) rest = rest.substr(0, hash);
        rest = trim(rest);
        if (rest.empty()) continue;

        const std::string where = path + ": ";
        std::size_t equals = rest.find('=');
        if (equals == std::string_view::npos) {
            config.warnings.push_back(where + "no '=' in line '" + shown_text(rest, shown_most) +
                                      "', ignored");
            continue;
        }
        const std::string key = netstack_lower(trim(rest.substr(0, equals)));
        const std::string_view value = trim(rest.substr(equals + 1));
        if (key == "interface") {
            config.interface = std::string(value);
            config.error.clear();
            if (value.size() >= IFNAMSIZ || value.find_first_of("/ \t") != std::string_view::npos ||
                value.find('\0') != std::string_view::npos || value == "." || value == "..")
                config.error = "'" + shown_text(value, shown_most) + "' is not an interface name";
        } else if (key == "my_ip") {
            config.my_ip = std::string(value);
        } else if (key == "ttl") {
            int ttl = 0;
            if (parse_int(value, 1, 255, ttl)) {
                config.ttl = ttl;
            } else {
                config.ttl = netstack_default_ttl;
                config.warnings.push_back(where + "ttl '" + shown_text(value, shown_most) +
                                          "' is not 1..255, " + std::to_string(netstack_default_ttl) +
                                          " used");
            }
        } else if (key == "max_rate") {
            int rate = 0;
            if (parse_int(value, 1, static_cast<int>(netstack_max_rate_highest), rate)) {
                config.max_rate = static_cast<std::uint32_t>(rate);
            } else {
                config.max_rate = 0;
                config.warnings.push_back(where + "max_rate '" + shown_text(value, shown_most) +
                                          "' is not 1.." + std::to_string(netstack_max_rate_highest) +
                                          ", no limit used");
            }
        } else if (key == "status_port") {
            int port = 0;
            if (parse_int(value, 0, 65535, port)) {
                config.status_port = static_cast<std::uint16_t>(port);
            } else {
                config.status_port = netstack_default_status_port;
                config.warnings.push_back(where + "status_port '" + shown_text(value, shown_most) +
                                          "' is not 0..65535, " +
                                          std::to_string(netstack_default_status_port) + " used");
            }
        } else {
            config.warnings.push_back(where + "unknown key '" + shown_text(key, shown_most) + "' ignored");
        }
    }
    return config;
}

NetstackConfig read_netstack_config()
{
    const char* env = std::getenv("NETSTACK_CFG");
    // A variable that is set but empty counts as unset.
    const std::string path = env && *env ? env : "netstack.cfg";

    NetstackConfig absent;
    absent.path = path;
    // A config file is a few lines; anything past the first mebibyte is not one.
    constexpr std::size_t most = text_file_limit;
    static_assert(most == std::size_t{1} << 20, "the warning of a longer file names 1 MiB");
    std::string text;
    const int error = kernel::read_file(path, most, text);
    // A missing file is no failure: read_error stays empty and the defaults stand. Any other error
    // is reported in read_error.
    if (error == -ENOENT) return absent;
    if (error != 0) {
        absent.read_error = netstack_reason(error);
        return absent;
    }
    const bool cut = text.size() >= most;
    // read_file checks the limit only between chunks, so the text may run past it.
    if (cut) text.resize(most);
    NetstackConfig config = parse_netstack_config(text, path);
    if (cut) config.warnings.push_back(path + ": longer than 1 MiB, the rest ignored");
    return config;
}
