// SPDX-License-Identifier: MIT
#include "tools/posweb/websocket_session.h"

#include <utility>

// The session is owned by the handlers of its pending operations, so it is freed once the last one
// ends.
void start_websocket_session(SharedState& state, tcp::socket socket, const net::ip::address& address,
                             std::optional<std::uint32_t> from, http::request<http::string_body> request)
{
    std::make_shared<WebSocketSession>(state, std::move(socket), address, from)->run(std::move(request));
}
