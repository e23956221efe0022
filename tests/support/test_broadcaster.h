// SPDX-License-Identifier: MIT
// A test's own sender of datagrams: a plain UDP socket made inside one of the
// test's network namespaces, standing for any program on the segment (a
// sender of positions, a stranger, a flood). What it sends never leaves the
// test's namespaces.
//
// Every step of its setup is checked: one that fails adds a test failure that
// names the step and the system's reason, and the socket is then not ok() and
// sends nothing.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The port of the position datagrams, written out here as the wire has it.
inline constexpr std::uint16_t test_position_port = 1001;

struct BroadcasterSetup {
    std::uint16_t port = 0;      // its own port, the source port of what it sends; 0: one the kernel picks
    std::string address = {};    // its own address; empty: any
    std::string interface = {};  // sends out of this interface only (SO_BINDTODEVICE); empty: as routed
    bool broadcast = true;       // may send to broadcast addresses (SO_BROADCAST)
    bool share_port = false;     // shares its port with other sockets of the host (SO_REUSEADDR)
};

// A socket that holds the port for itself (no SO_REUSEADDR, no broadcasts),
// standing for a program of the host that does not share it.
inline BroadcasterSetup holding_port_alone(std::uint16_t port) { return {.port = port, .broadcast = false}; }

class TestBroadcaster {
public:
    explicit TestBroadcaster(const std::string& netns, const BroadcasterSetup& setup = {});
    ~TestBroadcaster();
    TestBroadcaster(const TestBroadcaster&) = delete;
    TestBroadcaster& operator=(const TestBroadcaster&) = delete;

    bool ok() const { return ok_; }
    // The socket, for a test that also reads what arrives at its port.
    int fd() const { return fd_; }

    // Sends the bytes as one datagram to the dotted quad `to`, port `port`.
    // Fails, saying why, when the socket is not set up, `to` is no address,
    // or the kernel did not take every byte.
    ::testing::AssertionResult send(const void* data, std::size_t size,
                                    const std::string& to = "255.255.255.255",
                                    std::uint16_t port = test_position_port);
    ::testing::AssertionResult send(const std::vector<unsigned char>& bytes,
                                    const std::string& to = "255.255.255.255",
                                    std::uint16_t port = test_position_port);
    ::testing::AssertionResult send(std::string_view bytes, const std::string& to = "255.255.255.255",
                                    std::uint16_t port = test_position_port);
    // X, Y, Z and W as four little-endian IEEE-754 singles: a position datagram.
    ::testing::AssertionResult send_positions(float x, float y, float z, float w,
                                              const std::string& to = "255.255.255.255");

private:
    bool set_up(const std::string& netns, const BroadcasterSetup& setup);

    int fd_ = -1;
    bool ok_ = false;
};
