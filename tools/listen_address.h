// SPDX-License-Identifier: MIT
// Where a receiver tool's TCP server listens, as its command line gives it:
// "ADDRESS:PORT", an IPv4 address or an IPv6 address in brackets, and a port
// (0: one the system picks). posmtc's --listen and --metrics read it so.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

// The endpoint, or nullopt for anything else (a name, no port, a port past 65535).
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(const std::string& text);

// "10.0.0.1:7878", "[::1]:7878".
std::string listen_address_text(const boost::asio::ip::tcp::endpoint& e);
