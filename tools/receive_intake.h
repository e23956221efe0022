// SPDX-License-Identifier: MIT
// The receive loop of port 1001 on a Boost.Asio io_context, for a tool whose
// one event loop is an io_context (posmtc): the endpoint's descriptor watched
// for datagrams, each wakeup draining what waits into the receiver's feed,
// and, when the senders come fast, the datagrams left to wait in the kernel's
// receive area for up to `hold_most_us` instead of one wakeup each. The
// descriptor stays the endpoint's: the loop only watches it.
#pragma once

#include "receiver/position_receiver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>

class ReceiveIntake {
public:
    // on_drained: after every drain that took a datagram, found the interface
    // changed (Drained::link_changed) or ended in an error (Drained::error;
    // the intake has stopped by then).
    ReceiveIntake(boost::asio::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us,
                  std::function<void(const Drained&)> on_drained);
    ~ReceiveIntake();
    ReceiveIntake(const ReceiveIntake&) = delete;
    ReceiveIntake& operator=(const ReceiveIntake&) = delete;

    // Starts watching. False, with the system's reason, when the loop cannot
    // watch the descriptor.
    bool start(std::string& reason);
    // Takes what waits now (before a view is made for a peer), as a wakeup would.
    void drain_now();
    // Stops watching; safe to repeat.
    void stop();

private:
    void arm();
    void on_readable();

    PositionReceiver& receiver_;
    std::uint64_t hold_most_us_;
    std::function<void(const Drained&)> on_drained_;
    boost::asio::posix::stream_descriptor udp_;
    boost::asio::steady_timer hold_timer_;
    bool stopped_ = false;
};
