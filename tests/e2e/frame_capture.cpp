// SPDX-License-Identifier: MIT
#include "tests/e2e/frame_capture.h"

#include "tests/support/test_netns.h"

#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace e2e {

namespace {

// Picks UDP frames to port 1001 out of all the traffic on one interface, by reading header fields
// at their byte offsets. The constructor opens and binds the packet socket, and ok() must be true
// before frames are asked for.
std::uint16_t be16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

FrameCapture::FrameCapture(const std::string& ns, const std::string& interface)
{
    fd_ = socket_in_netns(ns, AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL));
    const int previous = enter_netns(ns);
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
    leave_netns(previous);
    timeval limit{10, 0};  // a safeguard; frames arrive within microseconds
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ok_ = fd_ >= 0 && where.sll_ifindex > 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&where), sizeof where) == 0;
}

FrameCapture::~FrameCapture()
{
    if (fd_ >= 0) ::close(fd_);
}

bool FrameCapture::next_position_frame(const Bytes& prefix, Bytes& frame)
{
    unsigned char buffer[2048];
    // The receive timeout starts anew with each recv, so this count also ends the search amid
    // steady unrelated traffic.
    for (int frames = 0; frames < 1000000; ++frames) {
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n < 0) return false;  // the safeguard ran out
        // 42 is 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP header.
        if (n < 42 || be16(buffer + 12) != 0x0800 || buffer[23] != 17) continue;
        // The low nibble counts 4-byte words: 0x45 gives 20, so UDP starts at byte 34.
        const unsigned char* udp = buffer + 14 + (buffer[14] & 0x0F) * 4;
        if (be16(udp + 2) != 1001) continue;
        if (static_cast<std::size_t>(n) < 42 + prefix.size() ||
            (!prefix.empty() && std::memcmp(udp + 8, prefix.data(), prefix.size()) != 0))
            continue;
        frame.assign(buffer, buffer + n);
        return true;
    }
    return false;
}

}  // namespace e2e
