// SPDX-License-Identifier: MIT
// The intake of port 1001 on a Boost.Asio io_context, for a tool whose one
// event loop is an io_context (posweb, posmtc): the endpoint's descriptor
// watched for datagrams, the one place where what waits there is drained into
// the receiver's feed, and, when the senders come fast, the datagrams left to
// wait in the kernel's receive area for up to `hold_most_us` instead of one
// wakeup each. The descriptor stays the endpoint's: the loop only watches it.
// The receiver's lines (a receive error, datagrams from outside the subnet,
// the interface changed) go to standard error from here.
#pragma once

#include "receiver/position_receiver.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <functional>
#include <string>

class ReceiveIntake {
public:
    // tool: the program's name, before its own message on standard error.
    // on_drained(drained, now): after every drain that took a datagram, found
    // the interface changed (Drained::link_changed) or ended in an error
    // (Drained::error, its line written; the intake has stopped by then); now
    // is the time after the drain.
    ReceiveIntake(boost::asio::io_context& loop, PositionReceiver& receiver, std::uint64_t hold_most_us,
                  std::string tool, std::function<void(const Drained&, std::uint64_t)> on_drained);
    ~ReceiveIntake();
    ReceiveIntake(const ReceiveIntake&) = delete;
    ReceiveIntake& operator=(const ReceiveIntake&) = delete;

    // Starts watching. False, after "TOOL: cannot watch UDP port 1001: REASON"
    // on standard error, when the loop cannot watch the descriptor.
    bool start();
    // Takes what waits now (before a view is made for a peer), as a wakeup
    // would; returns the time after.
    std::uint64_t catch_up();
    // Stops watching; safe to repeat.
    void stop();

    PositionReceiver& receiver() { return receiver_; }

private:
    void arm();
    void on_readable();
    bool drain();  // the one drain; true when more may wait than it took

    PositionReceiver& receiver_;
    std::uint64_t hold_most_us_;
    std::string tool_;
    std::function<void(const Drained&, std::uint64_t)> on_drained_;
    boost::asio::posix::stream_descriptor udp_;
    boost::asio::steady_timer hold_timer_;
    std::string report_;  // the receiver's latest line about outside datagrams or the interface
    bool stopped_ = false;
};
