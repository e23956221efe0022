// SPDX-License-Identifier: MIT
#include "tests/support/test_broadcaster.h"

#include "tests/support/test_netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace {

// Fails the test with what was tried and the system's reason; false.
bool setup_failed(const std::string& netns, const std::string& what, int error)
{
    // ADD_FAILURE records the failure without leaving the function, so the false returned below is
    // what stops set_up at the first step that fails.
    ADD_FAILURE() << "test broadcaster in " << netns << ": cannot " << what << ": " << std::strerror(error);
    return false;
}

bool set_option(int fd, int name, const void* value, socklen_t size)
{
    return ::setsockopt(fd, SOL_SOCKET, name, value, size) == 0;
}

}  // namespace

TestBroadcaster::TestBroadcaster(const std::string& netns, const BroadcasterSetup& setup)
{
    // A constructor cannot return the outcome, so ok_ keeps it. A socket that opened but failed a
    // later step leaves fd_ valid and ok_ false.
    ok_ = set_up(netns, setup);
}

// The options go before the bind because the kernel looks at SO_REUSEADDR when the port is
// claimed. A socket stays in the namespace it was created in, so the later calls need not enter
// that namespace again.
bool TestBroadcaster::set_up(const std::string& netns, const BroadcasterSetup& setup)
{
    fd_ = socket_in_netns(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return setup_failed(netns, "open a UDP socket", errno);
    const int on = 1;
    if (setup.broadcast && !set_option(fd_, SO_BROADCAST, &on, sizeof on))
        return setup_failed(netns, "allow broadcasts (SO_BROADCAST)", errno);
    if (setup.share_port && !set_option(fd_, SO_REUSEADDR, &on, sizeof on))
        return setup_failed(netns, "share its port (SO_REUSEADDR)", errno);
    // The length counts the name's terminating null as well.
    if (!setup.interface.empty() && !set_option(fd_, SO_BINDTODEVICE, setup.interface.c_str(),
                                                static_cast<socklen_t>(setup.interface.size() + 1)))
        return setup_failed(netns, "bind to interface " + setup.interface, errno);
    // With neither a port nor an address there is nothing to bind; the kernel gives the socket a
    // port at its first send.
    if (setup.port == 0 && setup.address.empty()) return true;
    // Zeroed, so an empty address leaves sin_addr at 0, which binds to any local address.
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(setup.port);
    // inet_pton returns 0 for malformed text and leaves errno alone, so EINVAL is passed as the
    // reason instead.
    if (!setup.address.empty() && ::inet_pton(AF_INET, setup.address.c_str(), &local.sin_addr) != 1)
        return setup_failed(netns, "bind to '" + setup.address + "', not an IPv4 address", EINVAL);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
        return setup_failed(netns,
                            "bind to " + (setup.address.empty() ? "port" : setup.address + " port") + " " +
                                std::to_string(setup.port),
                            errno);
    return true;
}

TestBroadcaster::~TestBroadcaster()
{
    // Tests the descriptor and not ok_, so that a socket whose setup failed half-way is closed
    // too.
    if (fd_ >= 0) ::close(fd_);
}

::testing::AssertionResult TestBroadcaster::send(const void* data, std::size_t size, const std::string& to,
                                                 std::uint16_t port)
{
    if (!ok_) return ::testing::AssertionFailure() << "the test broadcaster could not be set up";
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port);
    if (::inet_pton(AF_INET, to.c_str(), &peer.sin_addr) != 1)
        return ::testing::AssertionFailure() << "'" << to << "' is not an IPv4 address";
    const ssize_t sent = ::sendto(fd_, data, size, 0, reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    // The error is tested before the cast below, which would turn -1 into a huge unsigned count.
    if (sent < 0)
        return ::testing::AssertionFailure() << "cannot send " << size << " bytes to " << to << " port "
                                             << port << ": " << std::strerror(errno);
    if (static_cast<std::size_t>(sent) != size)
        return ::testing::AssertionFailure() << "sent " << sent << " of " << size << " bytes to " << to;
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult TestBroadcaster::send(const std::vector<unsigned char>& bytes,
                                                 const std::string& to, std::uint16_t port)
{
    return send(bytes.data(), bytes.size(), to, port);
}

::testing::AssertionResult TestBroadcaster::send(std::string_view bytes, const std::string& to,
                                                 std::uint16_t port)
{
    return send(bytes.data(), bytes.size(), to, port);
}

::testing::AssertionResult TestBroadcaster::send_positions(float x, float y, float z, float w,
                                                           const std::string& to)
{
    unsigned char bytes[16];
    const float values[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        const auto v = std::bit_cast<std::uint32_t>(values[i]);
        // Shifting takes the lowest byte first whatever the host's byte order: 1.0f is 0x3F800000
        // and goes out as 00 00 80 3F.
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    return send(bytes, sizeof bytes, to);
}
