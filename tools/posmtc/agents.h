// SPDX-License-Identifier: MIT
// posmtc's TCP server for MTConnect agents: up to max_agents connections at
// once (a further one is closed at once, counted), each getting the current
// lines first and then every line broadcast. "* PING" from an agent is
// answered "* PONG <ms>" at once. An agent is dropped when a write to it has
// not finished for agent_stall_us (it does not read) or when what waits for
// it passes agent_most_queued_bytes; nobody waits for it: not the others, not
// the receive loop. An input line longer than agent_longest_line ends the
// connection. No thread per agent: everything runs on the one io_context.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

inline constexpr int agents_most_default = 8;
inline constexpr std::uint64_t agent_stall_us = 10'000'000;
inline constexpr std::size_t agent_most_queued_bytes = 64 * 1024;
inline constexpr std::size_t agent_longest_line = 1024;
// The heartbeat the adapter asks of its agents, in the PONG.
inline constexpr int agent_heartbeat_ms = 10'000;

struct AgentCounts {
    std::uint64_t accepted = 0;  // connections taken
    std::uint64_t refused = 0;   // closed at once: max_agents were connected
    std::uint64_t dropped = 0;   // dropped for not reading, or for a line too long
    std::uint64_t lines = 0;     // lines written to agents (every agent counted)
    int connected = 0;
};

class AgentSession;

class AgentServer {
public:
    // welcome: the lines a new agent gets before any other.
    AgentServer(boost::asio::io_context& loop, int max_agents, std::function<std::string()> welcome);
    ~AgentServer();
    AgentServer(const AgentServer&) = delete;
    AgentServer& operator=(const AgentServer&) = delete;

    // Opens, binds and listens; false with the system's reason.
    bool listen(const boost::asio::ip::tcp::endpoint& at, std::string& reason);
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    void start();
    // Queues the line(s) for every agent connected.
    void broadcast(const std::string& lines);
    // Closes the listener and every connection; safe to repeat.
    void stop();

    const AgentCounts& counts() const;

    struct Shared;  // what the sessions share with the server (agents.cpp)

private:
    void accept();
    void check_stalls();

    boost::asio::io_context& loop_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_timer_;
    boost::asio::steady_timer stall_timer_;
    std::shared_ptr<Shared> shared_;
    bool stopping_ = false;
};
