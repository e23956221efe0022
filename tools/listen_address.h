// SPDX-License-Identifier: MIT
// Where a receiver tool's TCP server listens, as its command line gives it:
// "ADDRESS:PORT", an IPv4 address or an IPv6 address in brackets, and a port
// (0: one the system picks). posweb's --listen, posmtc's --listen and --metrics and
// posmqtt's --metrics read it so.
#pragma once

#include <CLI/CLI.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

// The endpoint, or nullopt for anything else (a name, no port, a port past 65535).
std::optional<boost::asio::ip::tcp::endpoint> parse_listen_address(const std::string& text);

// Opens the acceptor on `at` (an old connection's port may be taken again at
// once) and listens. False, with the system's reason and the acceptor closed,
// when it cannot (the port in use, an address not on this host, ...).
bool open_listening(boost::asio::ip::tcp::acceptor& acceptor, const boost::asio::ip::tcp::endpoint& at,
                    std::string& reason);

// A CLI11 check for parse_listen_address; its message is
// "not ADDRESS:PORT (an IPv4 address or [IPv6]): 'TEXT'".
CLI::Validator listen_address_check();

// "10.0.0.1:7878", "[::1]:7878".
std::string listen_address_text(const boost::asio::ip::tcp::endpoint& e);
