// SPDX-License-Identifier: MIT
// posweb's server (see server.h): its parts by role, as they are put together.
//   listener           accepts connections, admits them (--max-per-client, --max-clients)
//   http_session       one HTTP connection: requests, limits, Host, the upgrade
//   websocket_session  one WebSocket client: pushes, pings, dropping a client that stops reading
//   pusher             when each WebSocket client gets its view
//   shared_state       who is connected, the parts together (port 1001 by tools/receive_intake), the stop
//   net.h              the names of the libraries' namespaces

#include "tools/posweb/server.h"

#include "tools/posweb/listener.h"
#include "tools/posweb/shared_state.h"

#include <utility>

struct WebServer::Parts {
    Parts(net::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings)
        : state(loop, receiver, settings), listener(state)
    {
        state.listener = &listener;
    }
    SharedState state;
    Listener listener;
};

WebServer::WebServer(net::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings)
    : parts_(std::make_unique<Parts>(loop, receiver, settings))
{
}

WebServer::~WebServer() = default;

bool WebServer::listen(std::string& reason) { return parts_->listener.open(parts_->state.settings.listen, reason); }

tcp::endpoint WebServer::local_endpoint() const { return parts_->listener.local_endpoint(); }

void WebServer::start()
{
    SharedState& s = parts_->state;
    if (s.started) return;
    s.started = true;
    if (s.start()) parts_->listener.run();
}

void WebServer::stop() { parts_->state.stop(); }

void WebServer::on_stopping(std::function<void()> hook) { parts_->state.stopping_hook = std::move(hook); }

int WebServer::status() const { return parts_->state.status; }
