// SPDX-License-Identifier: MIT
// The network stack's config file as any bytes: what the parser makes of it,
// and the lines the stack's start would print for it.
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "platform/netstack.h"

namespace {

// The start's one message of two lines, a DOS line break between them.
const std::string ip_address_failed =
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\n"
    "Check your configuration.";

// True once this process has a network namespace of its own, holding nothing
// but its loopback interface.
bool own_network = false;

bool trimmed(const std::string& value)
{
    const std::string_view blanks = " \t\v\f";
    return value.empty() || (blanks.find(value.front()) == std::string_view::npos &&
                             blanks.find(value.back()) == std::string_view::npos);
}

void bring_loopback_up()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strcpy(request.ifr_name, "lo");
    if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags |= IFF_UP;
        (void)::ioctl(fd, SIOCSIFFLAGS, &request);
    }
    if (fd >= 0) ::close(fd);
}

}  // namespace

// The check looks at the interfaces of the namespace it runs in. A namespace of
// its own (only lo, brought up) makes it see the same on every host and keeps
// it away from the host's interfaces; without the privilege for one the check
// is left out and only the parser is fuzzed.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    own_network = ::unshare(CLONE_NEWNET) == 0;
    if (own_network)
        bring_loopback_up();
    else
        std::fprintf(stderr,
                     "fuzz_netstack_config: no network namespace of its own (%s): "
                     "netstack_check is left out\n",
                     std::strerror(errno));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string path = "netstack.cfg";
    const NetstackConfig config = parse_netstack_config(
        std::string_view(reinterpret_cast<const char*>(data), size), path);

    FUZZ_CHECK(config.path == path && config.file_found && config.read_error.empty());
    FUZZ_CHECK(config.ttl >= 1 && config.ttl <= 255);
    FUZZ_CHECK(config.max_rate <= netstack_max_rate_highest);

    // Every warning and error is one readable line of bounded length, however
    // long or binary the line it is about.
    for (const std::string& warning : config.warnings) {
        FUZZ_CHECK(printable_line(warning, 160));
        FUZZ_CHECK(warning.rfind(path + ": ", 0) == 0);
    }
    if (!config.error.empty()) FUZZ_CHECK(printable_line(config.error, 160));

    // Values come trimmed, without their comment or a line break.
    for (const std::string* value : {&config.interface, &config.my_ip}) {
        FUZZ_CHECK(trimmed(*value));
        FUZZ_CHECK(value->find_first_of("#\r\n") == std::string::npos);
    }
    // An interface taken without an error is a name the kernel can look up.
    if (config.error.empty() && !config.interface.empty()) {
        FUZZ_CHECK(config.interface.size() < IFNAMSIZ);
        FUZZ_CHECK(config.interface.find_first_of(std::string_view("/ \t\0", 4)) == std::string::npos);
        FUZZ_CHECK(config.interface != "." && config.interface != "..");
    }

    if (own_network) {
        // What the start prints: the warnings first, then its own messages,
        // each a readable line; a status the programs document.
        const NetstackStart start = netstack_check(config);
        FUZZ_CHECK(start.status == 0 || start.status == netstack_no_packet_driver ||
                   start.status == netstack_no_ip_address || start.status == netstack_method_missing);
        FUZZ_CHECK(start.lines.size() >= config.warnings.size());
        for (std::size_t i = 0; i < config.warnings.size(); ++i)
            FUZZ_CHECK(start.lines[i] == config.warnings[i]);
        for (const std::string& line : start.lines)
            FUZZ_CHECK(line == ip_address_failed || printable_line(line, 160));
        FUZZ_CHECK(start.ttl == config.ttl && start.max_rate == config.max_rate);
        // The fixed message of a start without an address is followed by the
        // line that says what was tried.
        for (std::size_t i = 0; i < start.lines.size(); ++i)
            if (start.lines[i] == ip_address_failed)
                FUZZ_CHECK(i + 1 < start.lines.size() && start.lines[i + 1].rfind(path + ": ", 0) == 0);
        // The only interface here is lo; the kernel also finds it by an alias
        // label ("lo:1"), which names the same device.
        if (start.status == 0)
            FUZZ_CHECK(config.interface.substr(0, config.interface.find(':')) == "lo" &&
                       start.interface_index != 0);
    }
    return 0;
}
