// SPDX-License-Identifier: MIT
// A port of datagrams that a test fills: what "arrives" waits in a queue until
// the loop takes it, the kernel's drop total and the interface's subnets are
// what the test sets, and the look at the interface finds what the test made
// of it. Each wait of the loop runs the next step the test gave (what
// happens while the loop sleeps), so a loop runs through a scripted night on
// the segment in microseconds, with no socket, namespace or root.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "platform/datagram_port.h"

class FakeDatagramPort final : public DatagramPort {
public:
    // A datagram of these bytes from `source` (host byte order) waits from now on.
    void arrive(const std::vector<unsigned char>& bytes, std::uint32_t source, std::uint64_t received_ns = 1)
    {
        UdpDatagram d{};
        d.length = static_cast<unsigned>(bytes.size());
        d.copied = static_cast<unsigned>(std::min(bytes.size(), sizeof d.data));
        std::memcpy(d.data, bytes.data(), d.copied);
        d.source = source;
        d.source_port = 1001;
        d.received_ns = received_ns;
        waiting.push_back(d);
    }
    // The interface as the next look finds it: "" usable, else what is wrong.
    void interface_becomes(const std::string& what)
    {
        problem_next = what;
        look_pending = true;
    }

    std::deque<UdpDatagram> waiting;
    std::uint64_t drops = 0;           // the kernel's total, as read_kernel_drops tells it
    std::uint64_t drops_seen = 0;      // as kernel_drops tells it: the total at the last read
    std::vector<Ipv4Subnet> subnet_list;
    std::string name = "eth0";
    std::string problem;               // what link_problem says now
    std::string problem_next;
    bool look_pending = false;
    std::uint64_t next_look_us = 0;
    int receive_error = 0;             // the next receive fails with it (then 0)
    // What happens during each wait, in order; once they are all run the
    // waits do nothing.
    std::deque<std::function<void()>> steps;
    int waits = 0;
    std::vector<int> wait_timeouts;    // each wait's timeout, in order
    int subnet_reads = 0;

    int receive(UdpDatagram* out, int max) override
    {
        if (receive_error != 0) {
            const int error = receive_error;
            receive_error = 0;
            return error;
        }
        int n = 0;
        while (n < max && !waiting.empty()) {
            out[n++] = waiting.front();
            waiting.pop_front();
        }
        drops_seen = drops;
        return n;
    }
    std::uint64_t kernel_drops() const override { return drops_seen; }
    std::uint64_t read_kernel_drops() override { return drops_seen = drops; }
    int subnets(Ipv4Subnet* out, int max) override
    {
        ++subnet_reads;
        const int n = std::min(max, static_cast<int>(subnet_list.size()));
        std::copy(subnet_list.begin(), subnet_list.begin() + n, out);
        return n;
    }
    bool follow_when_due() override
    {
        if (!look_pending) return false;
        look_pending = false;
        problem = problem_next;
        return true;
    }
    std::uint64_t next_follow_us() const override { return next_look_us; }
    std::string link_problem() const override { return problem; }
    std::string interface() const override { return name; }
    int wait(const int*, int, int timeout_ms, bool) override
    {
        ++waits;
        wait_timeouts.push_back(timeout_ms);
        if (!steps.empty()) {
            const std::function<void()> step = std::move(steps.front());
            steps.pop_front();
            step();
        }
        return 0;
    }
};
