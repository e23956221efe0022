// SPDX-License-Identifier: MIT
// The receive loop every live receiver shares (posview, posweb, posmqtt): the
// endpoint of port 1001 with its receive area, the draining of what waits
// there into the feed, how long the caller may let datagrams wait before it
// looks again, the receiving interface's subnets, and views of any sender.
// The tools wait themselves (a terminal, an io_context, a broker's socket) and
// are screen or protocol code over this.
#pragma once

#include <cstdint>
#include <string>

#include "common/outside_sources.h"
#include "platform/datagram_port.h"
#include "platform/netstack.h"
#include "receiver/position_feed.h"

// Most batches of udp_receive_batch datagrams one drain() takes before the
// caller gets its turn again.
inline constexpr int receiver_most_batches = 64;
// Most status datagrams one drain() takes (a sender sends at most 20 a second).
inline constexpr int receiver_most_statuses = 64;
// The kernel receive area of the status endpoint.
inline constexpr std::size_t receiver_status_area_bytes = 256u << 10;
// The kernel's drop count of port 1001 is read from the socket (SO_MEMINFO) at
// the first drain, then at most once every receiver_drops_interval_us while
// datagrams come, and at the first drain after they stop; the kernel does not
// tell it with each datagram.
inline constexpr std::uint64_t receiver_drops_interval_us = 500'000;
// Datagrams are left to wait in the kernel for no less than this, or not at all.
inline constexpr std::uint64_t receiver_shortest_hold_us = 2'000;
// A line about the datagrams from outside the subnets comes at most once every
// outside_line_interval_us; the interface's subnets are read again at most
// once every outside_subnets_refresh_us, when a datagram from outside came
// (an address may change while the receiver runs), and at once when the
// interface changed (common/outside_sources.h).

struct Drained {
    bool changed = false;  // what the selected view shows changed (see PositionFeed::take)
    bool more = false;     // the last batch was full: more may wait than one drain takes
    int error = 0;         // a receive error (negative errno) that ends the receiver; 0: none
    int taken = 0;         // datagrams taken
    bool link_changed = false;  // the look at the interface found it changed (see link_report)
};

// How the caller waits next.
struct ReceiveWait {
    int timeout_ms = -1;              // -1: nothing is due
    bool wake_for_datagrams = true;   // false: they wait in the receive area meanwhile
    std::uint64_t hold_us = 0;        // how long they may wait there; 0: not at all
};

class PositionReceiver {
public:
    // `tool` names the program in its messages ("posweb").
    PositionReceiver(const char* tool, std::uint64_t start_us);
    // Over another port (a test's fake): open() is then not called.
    PositionReceiver(const char* tool, std::uint64_t start_us, DatagramPort& port, std::uint64_t receive_area);
    PositionReceiver(const PositionReceiver&) = delete;
    PositionReceiver& operator=(const PositionReceiver&) = delete;

    // Opens port 1001 with its receive area (the network stack must be
    // started) and reads the interface's subnets. A failure writes "TOOL:
    // cannot ..." on standard error and ends the program (see
    // open_receiver_endpoint). Opens the status port of the stack's file too
    // (status_port, 1002), with a small area of its own; when that fails a
    // warning goes to standard error and the receiver runs without statuses
    // ("units unknown").
    void open();

    UdpEndpoint& endpoint() { return endpoint_; }
    int fd() const { return endpoint_.fd; }
    PositionFeed& feed() { return feed_; }

    // Shows this sender only (--from). After open(): empty, or a warning line
    // when the address lies outside the interface's subnets, whose datagrams
    // are never shown ("TOOL: warning: 198.51.100.2 is outside 10.0.0.0/24
    // ...").
    std::string select(std::uint32_t address);

    // Takes everything waiting (at most receiver_most_batches batches), oldest
    // first, into the feed, with the time read after each batch, and the
    // kernel's drop count when due (receiver_drops_interval_us); the status
    // datagrams waiting (at most receiver_most_statuses) first. The caller
    // wakes for the positions: a status is taken with the positions that
    // follow it. A shortage of memory ends the drain early and is no error.
    Drained drain();

    // "TOOL: cannot receive on UDP port 1001: reason", for Drained::error.
    std::string failure_text(int error) const;

    // The longest time, at most most_us, that the datagrams arriving meanwhile
    // can wait in the receive area without risk of loss at the senders' rates
    // (halving most_us down to receiver_shortest_hold_us); 0 when not even that.
    std::uint64_t hold_us(std::uint64_t most_us) const;

    // How long the caller may wait from now_us: until wake_us (0: nothing of
    // its own is due) or the feed's next change by itself, whichever comes
    // first; and, with hold_most_us, for up to hold_us(hold_most_us) without
    // waking for datagrams.
    ReceiveWait plan_wait(std::uint64_t now_us, std::uint64_t wake_us, std::uint64_t hold_most_us) const;

    // The feed's views, with what is wrong with the interface, if anything
    // (FeedView::link_problem).
    FeedView view(std::uint64_t now_us)
    {
        FeedView v = feed_.view(now_us);
        note_link(v);
        return v;
    }
    FeedView view_of(std::uint32_t address, std::uint64_t now_us, const SenderView* before = nullptr)
    {
        FeedView v = feed_.view_of(address, now_us, before);
        note_link(v);
        return v;
    }
    int senders(SenderView* out, int max, std::uint64_t now_us) { return feed_.senders(out, max, now_us); }
    // The feed's next change by itself, or the next look at the interface
    // (udp_follow_interval_ns), whichever comes first: the longest a receiver
    // may wait.
    std::uint64_t next_change_us(std::uint64_t now_us) const;

    // A line for the program's log when the interface became unusable or
    // usable again since the last such line: "TOOL: not receiving: interface
    // eth0 is gone", "TOOL: receiving again on eth0". False when nothing
    // changed.
    bool link_report(std::string& line);

    // A line for the program's log when datagrams came from outside the
    // subnets since the last such line, at most once every
    // outside_line_interval_us: "TOOL: ignored N datagrams from outside
    // 10.0.0.0/24 in the last minute (the latest from 198.51.100.2), M in all".
    // False when none is due.
    bool outside_report(std::uint64_t now_us, std::string& line);

private:
    void read_subnets(std::uint64_t now_us);
    void note_link(FeedView& view) const;

    const char* tool_;
    bool drain_statuses();  // true when the selected view's status changed

    UdpEndpoint endpoint_;
    UdpEndpoint status_endpoint_;  // closed: no statuses
    EndpointPort own_port_{endpoint_};
    DatagramPort* port_ = &own_port_;  // the endpoint's, or a test's
    PositionFeed feed_;
    std::uint64_t receive_area_ = 0;
    bool drops_read_ = false;            // the kernel's drop count was read once
    std::uint64_t drops_read_us_ = 0;    // when it was last read
    bool taken_since_drops_ = false;     // datagrams were taken since then
    OutsideSources outside_;  // the subnets, and the lines about what came from outside them
    std::string link_problem_;  // as the last look at the interface found it
    UdpDatagram batch_[udp_receive_batch];  // lives for the run: no allocation per datagram
    char status_text_[status_datagram_most + 1];  // one more: a longer datagram is seen as such
};
