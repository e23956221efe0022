// SPDX-License-Identifier: MIT
// Where a TCP server listens (see listen_address.h).
#include "tools/listen_address.h"

#include "tools/command_line.h"

#include <boost/asio/ip/address.hpp>

#include <cstdint>

namespace net = boost::asio;

// Turns ADDRESS:PORT text into a TCP endpoint and back, and opens a listening socket on such an
// endpoint. The parser takes literal addresses alone, so no name lookup happens here. The command
// line check calls the same parser, so a text that passes the check also parses later. Opening
// reports a failure by its result and a reason text.
std::optional<net::ip::tcp::endpoint> parse_listen_address(const std::string& text)
{
    const std::size_t colon = text.rfind(':');
    // At most five characters may follow the last colon, so the port below reaches 99999 at most
    // and cannot overflow before it is held against 65535.
    if (colon == std::string::npos || colon + 1 == text.size() || text.size() - colon - 1 > 5)
        return std::nullopt;
    const std::string host = text.substr(0, colon);
    unsigned port = 0;
    for (char c : text.substr(colon + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port > 65535) return std::nullopt;
    boost::system::error_code ec;
    net::ip::address address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        address = net::ip::make_address_v6(host.substr(1, host.size() - 2), ec);
    } else {
        // An IPv6 address without brackets comes here too and is refused. Only this reader's yes
        // or no counts; its number is dropped.
        std::uint32_t ignored = 0;
        if (!parse_ipv4_address(host, ignored)) return std::nullopt;
        address = net::ip::make_address_v4(host, ec);
    }
    if (ec) return std::nullopt;
    return net::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

std::string listen_address_text(const net::ip::tcp::endpoint& e)
{
    const std::string address = e.address().to_string();
    return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

bool open_listening(net::ip::tcp::acceptor& acceptor, const net::ip::tcp::endpoint& at, std::string& reason)
{
    boost::system::error_code ec;
    acceptor.open(at.protocol(), ec);
    if (!ec) acceptor.set_option(net::ip::tcp::acceptor::reuse_address(true), ec);  // a restart need not wait
    if (!ec) acceptor.bind(at, ec);
    if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure.
    if (ec) {
        reason = ec.message();
        boost::system::error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    return true;
}

CLI::Validator listen_address_check()
{
    return CLI::Validator(
        [](std::string& text) {
            return parse_listen_address(text) ? std::string()
                                              : "not ADDRESS:PORT (an IPv4 address or [IPv6]): '" + text + "'";
        },
        "", "ADDRESS:PORT");
}
