// SPDX-License-Identifier: MIT
#include "tools/posweb/request.h"

#include "tools/command_line.h"

#include <string>

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decodes a query name or value ('+' is left as it is: no address holds
// one either way). False for a '%' not followed by two hex digits.
bool percent_decode(std::string_view text, std::string& out)
{
    // The caller's string is reused from pair to pair, so what the last one left must go first.
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // The second digit sits at i + 2 and must exist: "%4" has size 2 and fails here, while
        // "%41" has size 3 and passes.
        if (i + 2 >= text.size()) return false;
        const int high = hex_value(text[i + 1]);
        const int low = hex_value(text[i + 2]);
        if (high < 0 || low < 0) return false;
        // For "%2E", high is 2 and low is 14, giving 46, a '.'.
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return true;
}

}  // namespace

RequestTarget parse_target(std::string_view target)
{
    RequestTarget result;
    // valid is still false, so this and each early return below refuses the target, whatever route
    // is already set.
    if (target.empty() || target.front() != '/' || target.find('#') != std::string_view::npos) return result;
    const std::size_t question = target.find('?');
    const std::string_view path = target.substr(0, question);
    // The path is compared as it came, without percent-decoding: "/%77s" does not match "/ws".
    if (path == "/api/positions")
        result.route = Route::positions;
    else if (path == "/ws")
        result.route = Route::websocket;
    else if (path == "/metrics")
        result.route = Route::metrics;
    else if ((result.file = find_web_file(path)) != nullptr)
        result.route = Route::file;

    bool from_seen = false;
    if (question != std::string_view::npos) {
        std::string_view query = target.substr(question + 1);
        std::string name, value;
        while (!query.empty()) {
            const std::size_t amp = query.find('&');
            const std::string_view pair = query.substr(0, amp);
            // Without the test for npos, adding 1 would wrap to 0 and the last pair would be read
            // again without end.
            query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
            const std::size_t equals = pair.find('=');
            if (!percent_decode(pair.substr(0, equals), name)) return result;
            if (!percent_decode(
                    equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1), value))
                return result;
            // Checked only after both halves are decoded, so a bad escape invalidates the target
            // even under an ignored name.
            if (name != "from") continue;
            if (from_seen) return result;
            from_seen = true;
            if (value.empty()) continue;
            std::uint32_t address = 0;
            // "%00" decodes to a NUL inside the value, which is refused before the address is
            // parsed.
            if (value.find('\0') != std::string::npos || !parse_ipv4_address(value, address)) return result;
            result.from = address;
        }
    }
    result.valid = true;
    return result;
}
