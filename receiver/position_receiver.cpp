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

void PositionReceiver::open()
{
    open_receiver_endpoint(endpoint_, tool_);
    receive_area_ = udp_receive_area(endpoint_);
    if (const std::uint16_t port = netstack_status_port(); port != 0 && port != position_port) {
        const std::string what = "UDP port " + std::to_string(port) + " (the sender's status)";
        int error = udp_open(status_endpoint_, port, 0, port);
        // An endpoint without its area takes nothing: the statuses stay unknown.
        if (error == 0) error = udp_enable_receive(status_endpoint_, receiver_status_area_bytes);
        if (error != 0)
            std::fprintf(stderr, "%s: warning: %s; units unknown\n", tool_,
                         cannot("open " + what, -error).c_str());
    }
    read_subnets(monotonic_microseconds());
}

void PositionReceiver::read_subnets(std::uint64_t now_us)
{
    subnets_read_us_ = now_us;
    Ipv4Subnet subnets[udp_most_subnets];
    const int count = udp_interface_subnets(endpoint_, subnets, udp_most_subnets);
    if (count >= 0) feed_.set_subnets(subnets, count);  // else the subnets known before stay
}

std::string PositionReceiver::select(std::uint32_t address)
{
    feed_.select(address);
    const int count = feed_.subnet_count();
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
    if (status_endpoint_.fd >= 0) d.changed = drain_statuses();
    const std::uint64_t outside_before = feed_.outside_subnet();
    std::uint64_t now = 0;
    for (int batches = 0; batches < receiver_most_batches; ++batches) {
        const int taken = udp_receive(endpoint_, batch_, udp_receive_batch);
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
    feed_.note_kernel_drops(udp_kernel_drops(endpoint_));
    if (feed_.outside_subnet() != outside_before && now - subnets_read_us_ >= receiver_subnet_refresh_us)
        read_subnets(now);
    return d;
}

std::string PositionReceiver::failure_text(int error) const
{
    return std::string(tool_) + ": " + cannot("receive on UDP port " + std::to_string(position_port), -error);
}

std::uint64_t PositionReceiver::hold_us(std::uint64_t most_us) const
{
    for (std::uint64_t hold = most_us; hold >= receiver_shortest_hold_us; hold /= 2)
        if (feed_.may_hold(hold, receive_area_)) return hold;
    return 0;
}

namespace {

// The timeout of a wait until `wake_us` (0: none), in whole milliseconds
// rounded up, at most a minute.
int timeout_until(std::uint64_t wake_us, std::uint64_t now_us)
{
    if (wake_us == 0) return -1;
    if (wake_us <= now_us) return 0;
    const std::uint64_t ms = (wake_us - now_us + 999) / 1000;
    return ms > 60'000 ? 60'000 : static_cast<int>(ms);
}

}  // namespace

ReceiveWait PositionReceiver::plan_wait(std::uint64_t now_us, std::uint64_t wake_us,
                                        std::uint64_t hold_most_us) const
{
    const std::uint64_t change_us = feed_.next_change_us(now_us);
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
    const std::uint64_t total = feed_.outside_subnet();
    if (total == reported_outside_) return false;
    if (reported_once_ && now_us - last_report_us_ < receiver_outside_report_us) return false;
    const std::string subnets = subnets_text(feed_.subnets(), feed_.subnet_count());
    const FeedView v = feed_.view(now_us);
    line = std::string(tool_) + ": ignored " + std::to_string(total - reported_outside_) +
           " datagram" + (total - reported_outside_ == 1 ? "" : "s") + " from outside " + subnets +
           (reported_once_ ? " in the last minute" : "") + " (the latest from " + ipv4_text(v.last_outside) +
           "), " + std::to_string(total) + " in all";
    reported_outside_ = total;
    last_report_us_ = now_us;
    reported_once_ = true;
    return true;
}
