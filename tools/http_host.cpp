// SPDX-License-Identifier: MIT
// The Host and Origin headers of a request (see http_host.h).
#include "tools/http_host.h"

#include "platform/host_name.h"
#include "tools/command_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// A host and port as they stand in an Origin or a Host header: a name or an
// IPv4 address, or an IPv6 address in brackets, then ":PORT" or nothing.
struct Authority {
    std::string_view host;
    std::optional<std::uint32_t> port;  // empty: left out
};

std::optional<Authority> parse_authority(std::string_view text)
{
    Authority a;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        a.host = text.substr(0, close + 1);
        rest = text.substr(close + 1);
    } else {
        const std::size_t colon = text.find(':');
        a.host = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
    }
    if (a.host.empty()) return std::nullopt;
    for (char c : a.host) {
        const auto b = static_cast<unsigned char>(c);
        // Letters, digits and the few marks of names and addresses; nothing
        // that could start a path, user name or query.
        const bool fine = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
                          b == '.' || b == '-' || b == '_' || b == '[' || b == ']' || b == ':';
        if (!fine) return std::nullopt;
    }
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        rest.remove_prefix(1);
        if (rest.empty() || rest.size() > 5) return std::nullopt;
        std::uint32_t port = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return std::nullopt;
            port = port * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (port > 65535) return std::nullopt;
        a.port = port;
    }
    return a;
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host)
{
    std::uint32_t default_port = 0;
    if (equal_ignoring_case(origin.substr(0, 7), "http://")) {
        default_port = 80;
        origin.remove_prefix(7);
    } else if (equal_ignoring_case(origin.substr(0, 8), "https://")) {
        default_port = 443;
        origin.remove_prefix(8);
    } else {
        return false;  // "null" (a sandboxed or local page), other schemes, junk
    }
    const std::optional<Authority> from = parse_authority(origin);
    const std::optional<Authority> to = parse_authority(host);
    if (!from || !to) return false;
    const std::uint32_t from_port = from->port.value_or(default_port);
    const std::uint32_t to_port = to->port.value_or(default_port);
    return from_port == to_port && equal_ignoring_case(from->host, to->host);
}

bool host_allowed(std::string_view host, const std::vector<std::string>& names)
{
    const std::optional<Authority> a = parse_authority(host);
    if (!a) return false;
    std::string_view name = a->host;
    if (name.front() == '[') {
        // An IPv6 literal: what is between the brackets must be one.
        if (name.size() < 3 || name.back() != ']') return false;
        const std::string inner(name.substr(1, name.size() - 2));
        in6_addr ignored{};
        return inet_pton(AF_INET6, inner.c_str(), &ignored) == 1;
    }
    std::uint32_t ipv4 = 0;
    if (parse_ipv4_address(std::string(name), ipv4)) return true;
    if (name.size() > 1 && name.back() == '.') name.remove_suffix(1);  // the root's dot
    if (equal_ignoring_case(name, "localhost")) return true;
    for (std::string_view allowed : names) {
        if (allowed.size() > 1 && allowed.back() == '.') allowed.remove_suffix(1);
        if (!allowed.empty() && equal_ignoring_case(name, allowed)) return true;
    }
    return false;
}

std::vector<std::string> own_host_names()
{
    const std::string own = host_name();
    const std::string short_name = own.substr(0, own.find('.'));
    return {own, short_name, short_name + ".local"};
}
