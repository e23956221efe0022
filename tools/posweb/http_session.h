// SPDX-License-Identifier: MIT
// One HTTP connection of posweb (see http_session.cpp).
#pragma once

#include "tools/posweb/net.h"

struct SharedState;

// Reads and answers the requests of a connection the listener accepted, one
// after another (keep-alive); with `refusal` (not null), answers the first
// with 503 and that text and closes. A WebSocket upgrade hands the socket on.
void start_http_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                        const char* refusal);
