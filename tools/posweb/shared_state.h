// SPDX-License-Identifier: MIT
// What posweb's listener, HTTP sessions and WebSocket sessions share: who is
// connected (counted against --max-clients and --max-per-client), the intake
// of port 1001 (tools/receive_intake.h), the pusher of the views (pusher.h), and the stop.
#pragma once

#include "tools/posweb/net.h"
#include "tools/posweb/pusher.h"
#include "tools/posweb/server.h"
#include "tools/posweb/web_view.h"
#include "tools/receive_intake.h"

#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class Connection;
class Listener;
class WebSocketSession;
struct SharedState;

// Who is connected. Shared by the server and every connection, so that a
// connection freed after the server (when the loop is torn down) still finds it.
struct Clients {
    std::set<Connection*> all;                    // every connection, counted or not
    std::vector<WebSocketSession*> sockets;       // WebSocket clients, in the order they came
    int counted = 0;                              // connections held against --max-clients
    std::map<net::ip::address, int> per_address;  // of those, by the client's address (--max-per-client)
    int refused = 0;                              // connections being answered 503
    std::uint64_t refused_total = 0;              // connections answered 503 or closed unanswered, in all
    std::uint64_t views_sent = 0;                 // views pushed to WebSocket clients, in all
    std::uint64_t json_served = 0;                // answers of /api/positions, in all
    std::uint64_t marks = 0;                      // the last mark given a connection that began to wait
    SharedState* server = nullptr;  // told when the last connection goes; null once it is gone
};

// A connection counted against --max-clients and --max-per-client, and one that goes.
void hold_place(Clients& clients, const net::ip::address& address);
void give_up_place(Clients& clients, const net::ip::address& address);
// How readily a connection gives its place to a newcomer.
enum class Standing {
    busy,       // a request read and being answered, a WebSocket, or not counted
    idle,       // answered, and nothing of a next request here (or lingering after its last)
    in_header,  // the header of its request not all here yet (or bytes of it waiting unread)
};
// Closes the connection from `address` that has waited longest in one of the
// standings given (idle first, then in_header when `in_header_too`), giving
// up its place at once. False when none of its connections stands so.
bool close_oldest_waiting(Clients& clients, const net::ip::address& address, bool in_header_too);
// With every place taken: closes, in favour of a newcomer from `address`, the
// idle or in-header connection that has waited longest of the address that
// holds the most places (of those holding more than `address`). False when
// there is none; the newcomer is refused then.
bool make_room_for(Clients& clients, const net::ip::address& address);

class Connection {
public:
    Connection(std::shared_ptr<Clients> clients, const net::ip::address& address);
    virtual ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Closes the connection (a WebSocket with a close frame); its pending
    // operations end and free it.
    virtual void stop() = 0;
    // An HTTP connection that waits for a request (idle or in its header)
    // looks at its socket too: bytes waiting unread are a request under way.
    virtual Standing standing() const { return Standing::busy; }
    // The mark it got when it began to wait, smaller for the ones waiting longer.
    virtual std::uint64_t mark() const { return 0; }
    // Closes a waiting connection and gives up its place at once.
    virtual void give_way() {}

    const net::ip::address& address() const { return address_; }

protected:
    std::shared_ptr<Clients> clients_;
    net::ip::address address_;
};

// The server's parts and what they share: the connections, the intake, the
// pusher, and the stop.
struct SharedState {
    SharedState(net::io_context& loop, PositionReceiver& receiver, const ServerSettings& settings);
    ~SharedState();
    SharedState(const SharedState&) = delete;
    SharedState& operator=(const SharedState&) = delete;

    // Starts the intake of port 1001; false, with a message, when it cannot.
    bool start();
    // The JSON of the view /api/positions answers (of the ?from= sender).
    std::string positions_json(const std::optional<std::uint32_t>& from);
    // The Prometheus text /metrics answers.
    std::string metrics_text();
    // After the intake drained what waited on port 1001.
    void drained_into_feed(const Drained& drained, std::uint64_t now);

    // Stops accepting and closes every connection; the loop's run() returns
    // once they are gone (stop_grace at the most). Safe to repeat.
    void stop();
    void connection_gone();

    net::io_context& loop;
    ServerSettings settings;
    Listener* listener = nullptr;
    std::shared_ptr<Clients> clients = std::make_shared<Clients>();
    AskedSenders asked;  // the senders asked for with ?from=, as last seen
    ReceiveIntake intake;
    Pusher pusher;
    net::steady_timer stop_timer;

    std::function<void()> stopping_hook;
    bool started = false;
    bool stopping = false;
    int status = 0;
};
