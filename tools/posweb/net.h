// SPDX-License-Identifier: MIT
// The names posweb and its tests give the libraries' namespaces: Boost.Asio
// (net), Boost.Beast (beast, http, websocket) and the TCP protocol.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using error_code = beast::error_code;
