// SPDX-License-Identifier: MIT
// posmtc at work: the receive loop of port 1001 and the agents' server on one
// io_context. After every drain, and when a device's line waits for the rate
// cap or a sender goes stale by itself, each device's view is made into its
// next SHDR line and broadcast to every agent.
#pragma once

#include "receiver/position_receiver.h"
#include "tools/posmtc/agents.h"
#include "tools/posmtc/device_lines.h"
#include "tools/posmtc/options.h"
#include "tools/receive_intake.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <string>
#include <vector>

class Adapter {
public:
    Adapter(boost::asio::io_context& loop, PositionReceiver& receiver, const PosmtcOptions& options);

    // Opens the agents' listening socket; false with the system's reason.
    bool listen(std::string& reason);
    boost::asio::ip::tcp::endpoint local_endpoint() const { return agents_.local_endpoint(); }
    // Starts receiving and serving; false, with a message, when the loop cannot watch port 1001.
    bool start();
    void stop();
    // 0, or exit_failure once receiving failed (the adapter has stopped then).
    int status() const { return status_; }

    const AgentCounts& agent_counts() const { return agents_.counts(); }
    // The Prometheus text of the receiving and the agents (--metrics).
    std::string metrics();

private:
    struct Device {
        DeviceChoice choice;
        DeviceLines lines;
        SenderView shown;           // the view of its last update
        bool shown_any = false;
        std::uint32_t told_unknown = 0;  // the sender whose unknown unit was told (0: none)
    };

    void on_drained(const Drained& drained);
    void update();
    SenderView view_of(Device& d, std::uint64_t now_us);
    AxisScale scale_of(const SenderView& view);
    void tell_unknown_unit(Device& d, const SenderView& view, const AxisScale& scale);
    void schedule(std::uint64_t due_us, std::uint64_t now_us);
    std::string welcome() const;

    boost::asio::io_context& loop_;
    PositionReceiver& receiver_;
    PosmtcOptions options_;
    std::vector<Device> devices_;
    ReceiveIntake intake_;
    AgentServer agents_;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_due_us_ = 0;
    bool stopped_ = false;
    int status_ = 0;
};
