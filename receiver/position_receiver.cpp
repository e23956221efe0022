// SPDX-License-Identifier: MIT
// The receive loop over the endpoint of port 1001 (see position_receiver.h).

#include "receiver/position_receiver.h"

#include "base/failure.h"
#include "common/position_endpoint.h"
#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/ipv4_text.h"

#include <cerrno>
#include <cstdio>
#include <string>

PositionReceiver::PositionReceiver(const char* tool, std::uint64_t start_us) : tool_(tool), feed_(start_us) {}

PositionReceiver::PositionReceiver(const char* tool, std::uint64_t start_us, DatagramPort& port,
                                   std::uint64_t receive_area)
    : tool_(tool), port_(&port), feed_(start_us), receive_area_(receive_area)
{
    read_subnets(start_us);
}

void PositionReceiver::open()
{
    open_receiver_endpoint(endpoint_, tool_);
    // The drops are read now and then (drain): no control message a datagram.
    // Should the kernel refuse, it tells them with each datagram as before.
    (void)udp_read_drops_only(endpoint_);
    receive_area_ = udp_receive_area(endpoint_);
    if (const std::uint16_t port = netstack_status_port(); port != 0 && port != position_port) {
        const std::string what = "UDP port " + std::to_string(port) + " (the sender's status)";
        int error = udp_open(status_endpoint_, port, 0, port);
        // An endpoint without its area takes nothing: the statuses stay unknown.
        if (error == 0) error = udp_enable_receive(status_endpoint_, receiver_status_area_bytes);
        if (error != 0)
            std::fprintf(stderr, "%s: warning: %s; units unknown\n", tool_,
                         cannot("open " + what, -error).c_str());
        else
            udp_follow_along(endpoint_, status_endpoint_);  // bound anew with the positions' endpoint
    }
    read_subnets(monotonic_microseconds());
}

void PositionReceiver::read_subnets(std::uint64_t now_us)
{
    read_outside_subnets(outside_, *port_, now_us);  // the subnets known before stay when they cannot be read
    feed_.set_subnets(outside_.subnets, outside_.subnet_count);
}

std::string PositionReceiver::select(std::uint32_t address)
{
    feed_.select(address);
    const int count = feed_.subnet_count();
    // With no subnets the feed takes every source, so there is nothing to warn about.
    if (count == 0 || ipv4_on_subnets(address, feed_.subnets(), count)) return {};
    const std::string subnets = subnets_text(feed_.subnets(), count);
    return std::string(tool_) + ": warning: " + ipv4_text(address) + " is outside " + subnets +
           ", the subnet of the receiving interface: its datagrams are ignored";
}

bool PositionReceiver::drain_statuses()
{
    bool changed = false;
    for (int i = 0; i < receiver_most_statuses; ++i) {
        UdpDatagram meta;
        if (udp_receive_into(status_endpoint_, status_text_, sizeof status_text_, meta) != 1) break;
        changed |= feed_.take_status(status_text_, meta.length, meta.source, monotonic_microseconds());
    }
    return changed;
}

Drained PositionReceiver::drain()
{
    Drained d;
    // First the interface, followed by name: bound anew when it was made
    // again, its subnets read again when it changed, before the datagrams
    // that came by it are judged by them.
    if (port_->follow_when_due()) {
        d.link_changed = true;
        read_subnets(monotonic_microseconds());
    }
    if (status_endpoint_.fd >= 0) d.changed = drain_statuses();
    const std::uint64_t outside_before = feed_.outside_subnet();
    std::uint64_t now = 0;
    for (int batches = 0; batches < receiver_most_batches; ++batches) {
        const int taken = port_->receive(batch_, udp_receive_batch);
        if (taken < 0) {
            if (taken != -ENOMEM && taken != -ENOBUFS) d.error = taken;
            break;  // short of memory: the next look may do
        }
        now = monotonic_microseconds();
        for (int i = 0; i < taken; ++i)
            d.changed |= feed_.take(batch_[i].data, batch_[i].length, batch_[i].source, now);
        d.taken += taken;
        if (taken < udp_receive_batch) break;
        d.more = batches + 1 == receiver_most_batches;
    }
    if (d.taken > 0) taken_since_drops_ = true;
    if (now == 0) now = monotonic_microseconds();
    // The kernel's own count, from the socket: once in a while as datagrams
    // come, and once after they stop (no drop comes while none arrive).
    if (!drops_read_ || (taken_since_drops_ && (d.taken == 0 || now - drops_read_us_ >= receiver_drops_interval_us))) {
        feed_.note_kernel_drops(port_->read_kernel_drops());
        drops_read_ = true;
        drops_read_us_ = now;
        taken_since_drops_ = false;
    } else {
        feed_.note_kernel_drops(port_->kernel_drops());
    }
    if (feed_.outside_subnet() != outside_before && outside_subnets_due(outside_, now)) read_subnets(now);
    return d;
}

std::string PositionReceiver::failure_text(int error) const
{
    return std::string(tool_) + ": " + cannot("receive on UDP port " + std::to_string(position_port), -error);
}

std::uint64_t PositionReceiver::hold_us(std::uint64_t most_us) const
{
    // From 10'000 this tries 10'000, 5'000 and 2'500, then gives up because 1'250 is below the
    // shortest hold. A most_us under 2'000 gives 0 at once.
    for (std::uint64_t hold = most_us; hold >= receiver_shortest_hold_us; hold /= 2)
        if (feed_.may_hold(hold, receive_area_)) return hold;
    return 0;
}

ReceiveWait PositionReceiver::plan_wait(std::uint64_t now_us, std::uint64_t wake_us,
                                        std::uint64_t hold_most_us) const
{
    const std::uint64_t change_us = next_change_us(now_us);
    if (change_us != 0 && (wake_us == 0 || change_us < wake_us)) wake_us = change_us;
    ReceiveWait wait;
    wait.timeout_ms = timeout_until(wake_us, now_us);
    if (hold_most_us == 0) return wait;
    wait.hold_us = hold_us(hold_most_us);
    if (wait.hold_us == 0) return wait;
    wait.wake_for_datagrams = false;
    const int hold_ms = static_cast<int>(wait.hold_us / 1000);
    if (wait.timeout_ms < 0 || hold_ms < wait.timeout_ms) wait.timeout_ms = hold_ms;
    return wait;
}

bool PositionReceiver::outside_report(std::uint64_t now_us, std::string& line)
{
    // The feed counts what it passes over; the cadence of the lines is the
    // logger's.
    outside_.count = feed_.outside_subnet();
    if (!outside_line_due(outside_, now_us)) return false;
    const bool once_before = outside_.any_line;
    const std::string subnets = subnets_text(feed_.subnets(), feed_.subnet_count());
    const FeedView v = feed_.view(now_us);
    const std::uint64_t n = outside_told(outside_, now_us);
    line = std::string(tool_) + ": ignored " + std::to_string(n) + " datagram" + (n == 1 ? "" : "s") +
           " from outside " + subnets + (once_before ? " in the last minute" : "") + " (the latest from " +
           ipv4_text(v.last_outside) + "), " + std::to_string(outside_.count) + " in all";
    return true;
}

bool PositionReceiver::link_report(std::string& line)
{
    const std::string problem = port_->link_problem();
    if (problem == link_problem_) return false;
    line = std::string(tool_) + (problem.empty() ? ": receiving again on " + port_->interface()
                                                 : ": not receiving: interface " + problem);
    link_problem_ = problem;
    return true;
}

std::uint64_t PositionReceiver::next_change_us(std::uint64_t now_us) const
{
    const std::uint64_t change_us = feed_.next_change_us(now_us);
    const std::uint64_t look_us = port_->next_follow_us();
    if (look_us == 0) return change_us;
    return change_us == 0 || look_us < change_us ? look_us : change_us;
}

void PositionReceiver::note_link(FeedView& view) const
{
    const std::string problem = port_->link_problem();
    std::snprintf(view.link_problem, sizeof view.link_problem, "%s%s", problem.empty() ? "" : "interface ",
                  problem.c_str());
}
