// SPDX-License-Identifier: MIT
// The UDP endpoint as the receive loops use it (poslog's, and the one every
// live receiver shares): take what waits, the kernel's drops, the interface's
// subnets, the look at the interface and what is wrong with it, the wait.
// Abstract so that a test can put a fake in its place
// (tests/support/fake_datagram_port.h): the loops' draining, drops, staleness,
// outside-subnet counts and the interface going away are then tested without
// a namespace and without root. EndpointPort is the real one, over an open
// UdpEndpoint; each call is the udp_ call of the same name (netstack.h).
#pragma once

#include <cstdint>
#include <string>

#include "platform/netstack.h"

class DatagramPort {
public:
    virtual ~DatagramPort() = default;
    // udp_receive: up to max datagrams waiting, without waiting; a count or -errno.
    virtual int receive(UdpDatagram* out, int max) = 0;
    // udp_kernel_drops, udp_read_kernel_drops.
    virtual std::uint64_t kernel_drops() const = 0;
    virtual std::uint64_t read_kernel_drops() = 0;
    // udp_interface_subnets: how many, or -errno.
    virtual int subnets(Ipv4Subnet* out, int max) = 0;
    // udp_follow_when_due: true when the look changed something.
    virtual bool follow_when_due() = 0;
    // udp_next_follow_us: when the next look is due (monotonic microseconds; 0: never).
    virtual std::uint64_t next_follow_us() const = 0;
    // udp_link_problem: "eth0 is gone", ...; empty while all is well.
    virtual std::string link_problem() const = 0;
    // The interface's name, as netstack.cfg gives it.
    virtual std::string interface() const = 0;
    // udp_wait: for a datagram (with wake_for_datagrams) or one of the extra
    // descriptors, at most timeout_ms (-1: no limit); 0 or -errno.
    virtual int wait(const int* extra_fds, int extra_count, int timeout_ms, bool wake_for_datagrams) = 0;
};

class EndpointPort final : public DatagramPort {
public:
    explicit EndpointPort(UdpEndpoint& endpoint) : endpoint_(&endpoint) {}

    int receive(UdpDatagram* out, int max) override { return udp_receive(*endpoint_, out, max); }
    std::uint64_t kernel_drops() const override { return udp_kernel_drops(*endpoint_); }
    std::uint64_t read_kernel_drops() override { return udp_read_kernel_drops(*endpoint_); }
    int subnets(Ipv4Subnet* out, int max) override { return udp_interface_subnets(*endpoint_, out, max); }
    bool follow_when_due() override { return udp_follow_when_due(*endpoint_); }
    std::uint64_t next_follow_us() const override { return udp_next_follow_us(*endpoint_); }
    std::string link_problem() const override { return udp_link_problem(*endpoint_); }
    std::string interface() const override { return endpoint_->interface; }
    int wait(const int* extra_fds, int extra_count, int timeout_ms, bool wake_for_datagrams) override
    {
        return udp_wait(*endpoint_, extra_fds, extra_count, timeout_ms, wake_for_datagrams);
    }

private:
    UdpEndpoint* endpoint_;
};
