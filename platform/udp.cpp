// SPDX-License-Identifier: MIT
// The UDP endpoint: open, send (with the stack's max_rate), receive with the
// kernel's drops and time stamps, wait, and the sampling filter. Every socket
// call it makes is in netstack_kernel.cpp.
#include "platform/netstack.h"

#include "base/failure.h"
#include "platform/ipv4_text.h"
#include "platform/netstack_private.h"

#include <algorithm>
#include <cerrno>
#include <net/if.h>

namespace {

namespace kernel = netstack_kernel;

constexpr std::size_t shown_most = netstack_shown_most;

constexpr std::uint32_t limited_broadcast = 0xffffffffu;  // 255.255.255.255, host byte order

}  // namespace

// ---- UDP endpoints -------------------------------------------------------

int udp_open(UdpEndpoint& endpoint, std::uint16_t local_port, std::uint32_t remote_ip,
             std::uint16_t remote_port)
{
    const NetstackState& stack = netstack_state();
    endpoint = UdpEndpoint{};
    endpoint.local_port = local_port;
    endpoint.remote_ip = remote_ip == 0 ? limited_broadcast : remote_ip;
    endpoint.remote_port = remote_port;
    auto fail = [&endpoint](UdpStep step, int error, int fd = -1) {
        if (fd >= 0) kernel::close_socket(fd);
        endpoint.fd = -1;
        endpoint.failed_step = step;
        return error;
    };
    if (!stack.started) return fail(UdpStep::start, -EINVAL);
    endpoint.interface_index = stack.interface_index;
    endpoint.local_ip = stack.my_address;
    endpoint.ttl = static_cast<std::uint8_t>(stack.ttl);
    endpoint.send_interval_ns = stack.max_rate ? 1'000'000'000ull / stack.max_rate : 0;
    static_assert(sizeof endpoint.interface == IF_NAMESIZE);
    if (!kernel::interface_name(stack.interface_index, endpoint.interface))
        return fail(UdpStep::interface, -ENODEV);

    const int fd = kernel::udp_socket();
    if (fd < 0) return fail(UdpStep::socket, fd);
    // Sharing the port with other programs on this host. Not SO_REUSEPORT: that
    // would spread unicast datagrams over the sharers instead of giving each to
    // the newest.
    if (const int error = kernel::share_port(fd); error != 0) return fail(UdpStep::share_port, error, fd);
    if (const int error = kernel::allow_broadcast(fd); error != 0) return fail(UdpStep::broadcast, error, fd);
    // The stack drives this interface and no other, default route or not.
    if (const int error = kernel::bind_to_device(fd, endpoint.interface); error != 0)
        return fail(UdpStep::bind_device, error, fd);
    if (const int error = kernel::set_ttl(fd, stack.ttl); error != 0) return fail(UdpStep::ttl, error, fd);
    // Until a receive area is given nothing that arrives is kept.
    if (const int error = kernel::attach_drop_filter(fd); error != 0)
        return fail(UdpStep::drop_filter, error, fd);
    if (const int error = kernel::bind_port(fd, local_port); error != 0)
        return fail(UdpStep::bind_port, error, fd);
    // Connected at once: a connected socket matches only datagrams from its
    // remote, and none come from 255.255.255.255, so the kernel never picks
    // this endpoint for a unicast that arrives for a receiver beside it.
    if (const int error = kernel::connect_to(fd, endpoint.remote_ip, remote_port); error != 0)
        return fail(UdpStep::connect, error, fd);
    endpoint.flags = udp_flag_connected;
    // The kernel picks the interface's first address as the source of what a
    // connected socket sends. When that is my_ip, a write is a plain send()
    // and the kernel keeps the route; otherwise every write names the source.
    std::uint32_t source = 0;
    if (kernel::local_address(fd, source) == 0 && source == stack.my_address)
        endpoint.flags |= udp_flag_plain_send;
    endpoint.fd = fd;
    std::uint64_t now = 0;
    if (kernel::monotonic_ns(now)) endpoint.next_follow_ns = now + udp_follow_interval_ns;
    return 0;
}

std::string udp_open_failure(const UdpEndpoint& endpoint, int error)
{
    const std::string port = "UDP port " + std::to_string(endpoint.local_port);
    const std::string device = endpoint.interface[0] ? shown_text(endpoint.interface, shown_most)
                                                     : "#" + std::to_string(endpoint.interface_index);
    std::string tried;
    switch (endpoint.failed_step) {
    case UdpStep::none:
        tried = "open " + port;
        break;
    case UdpStep::start:
        return "open " + port + ": the network stack is not started";
    case UdpStep::interface:
        tried = "find the stack's interface " + device;
        break;
    case UdpStep::socket:
        tried = "create a UDP socket";
        break;
    case UdpStep::share_port:
        tried = "share " + port + " with other programs (SO_REUSEADDR)";
        break;
    case UdpStep::broadcast:
        tried = "allow broadcasts on " + port + " (SO_BROADCAST)";
        break;
    case UdpStep::bind_device:
        tried = "bind " + port + " to interface " + device;
        break;
    case UdpStep::ttl:
        tried = "set time-to-live " + std::to_string(endpoint.ttl) + " (IP_TTL)";
        break;
    case UdpStep::drop_filter:
        tried = "attach a socket filter to " + port;
        break;
    case UdpStep::bind_port:
        tried = "bind to " + port;
        break;
    case UdpStep::connect:
        tried = "connect " + port + " to " + ipv4_text(endpoint.remote_ip) + " port " +
                std::to_string(endpoint.remote_port);
        break;
    }
    std::string line = tried + ": " + netstack_reason(error);
    if (endpoint.failed_step == UdpStep::bind_port && (error == -EACCES || error == -EPERM))
        line += ": run as root or give the program cap_net_bind_service";
    else if (endpoint.failed_step == UdpStep::bind_port && error == -EADDRINUSE)
        line += ": another program of this host holds the port without sharing it";
    else if (endpoint.failed_step == UdpStep::bind_device && error == -EPERM)
        line += ": run as root or give the program cap_net_raw";
    return line;
}

int udp_set_mode(UdpEndpoint& endpoint, int mode)
{
    if (endpoint.fd < 0) return -EBADF;
    const bool no_checksum = mode == udp_mode_no_checksum;
    if (const int error = kernel::set_no_checksum(endpoint.fd, no_checksum); error != 0) return error;
    endpoint.flags = static_cast<std::uint8_t>(no_checksum ? endpoint.flags | udp_flag_no_checksum
                                                           : endpoint.flags & ~udp_flag_no_checksum);
    return 0;
}

bool udp_rate_allows(UdpEndpoint& endpoint, std::uint64_t now_ns)
{
    if (endpoint.send_interval_ns == 0) return true;
    // At most max_rate datagrams a second, on a schedule of one every
    // interval: the next is due an interval after this one was due, so that
    // the time a pass takes, and a sleep that wakes late, do not add up to a
    // lower rate. A write that comes late sends, and the writes after it send
    // the datagrams still due, one each, as long as the schedule is no more
    // than udp_rate_catch_up_ns (or one interval) behind; further behind, the
    // schedule starts again from now.
    if (now_ns < endpoint.next_send_ns) {
        ++endpoint.held;
        return false;
    }
    const std::uint64_t behind = now_ns - endpoint.next_send_ns;
    const bool on_schedule = behind < std::max(endpoint.send_interval_ns, udp_rate_catch_up_ns);
    endpoint.next_send_ns = (on_schedule ? endpoint.next_send_ns : now_ns) + endpoint.send_interval_ns;
    return true;
}

int udp_write(UdpEndpoint& endpoint, const void* data, std::size_t len)
{
    std::uint64_t now = 0;
    bool timed = false;  // `now` was read in this call
    if (endpoint.send_interval_ns != 0) {
        // A clock that cannot be read holds nothing back.
        timed = kernel::monotonic_ns(now);
        if (timed && !udp_rate_allows(endpoint, now)) return 0;
    }
    // The interface is looked at every udp_follow_interval_ns: the clock is
    // read for that at every write while something is wrong, otherwise every
    // udp_follow_every_writes writes (a vDSO call, never a system call).
    if (!timed && (endpoint.link != UdpLink::usable || endpoint.send_failing ||
                   ++endpoint.writes_unlooked >= udp_follow_every_writes)) {
        endpoint.writes_unlooked = 0;
        timed = kernel::monotonic_ns(now);
    }
    if (timed && now >= endpoint.next_follow_ns) udp_follow(endpoint, now);
    if (endpoint.link != UdpLink::usable) {
        ++endpoint.not_sent;
        endpoint.last_write_refused = false;
        return endpoint.link == UdpLink::gone                                        ? -ENODEV
               : endpoint.link == UdpLink::down ? -ENETDOWN
                                                : -EADDRNOTAVAIL;
    }
    const int error = endpoint.flags & udp_flag_plain_send
                          ? kernel::send_connected(endpoint.fd, data, len)
                          : kernel::send_from(endpoint.fd, data, len, endpoint.remote_ip,
                                              endpoint.remote_port, endpoint.local_ip,
                                              endpoint.interface_index);
    if (error != 0) {
        ++endpoint.send_errors;
        endpoint.last_send_error = error;
        endpoint.send_failing = true;
        endpoint.last_write_refused = true;
        return error;
    }
    endpoint.last_write_refused = false;
    ++endpoint.sent;
    return 0;
}

// ---- following the interface ---------------------------------------------------

namespace {

// Binds the open socket to the interface anew (its index has changed, or its
// address, or writes were refused): a connected one is unconnected (which
// also forgets the source address the kernel chose), bound to the device and
// connected again, so that the route and the source are looked up afresh.
int bind_anew(UdpEndpoint& endpoint, std::uint32_t address)
{
    const int fd = endpoint.fd;
    const bool connected = (endpoint.flags & udp_flag_connected) != 0;
    if (connected) {
        if (const int error = kernel::unconnect(fd); error != 0) return error;
    }
    if (const int error = kernel::bind_to_device(fd, endpoint.interface); error != 0) return error;
    if (connected) {
        if (const int error = kernel::connect_to(fd, endpoint.remote_ip, endpoint.remote_port); error != 0)
            return error;
        std::uint32_t source = 0;
        const bool plain = kernel::local_address(fd, source) == 0 && source == address;
        endpoint.flags = static_cast<std::uint8_t>(plain ? endpoint.flags | udp_flag_plain_send
                                                         : endpoint.flags & ~udp_flag_plain_send);
    }
    endpoint.local_ip = address;
    return 0;
}

}  // namespace

UdpLink udp_follow(UdpEndpoint& endpoint, std::uint64_t now_ns)
{
    endpoint.next_follow_ns = now_ns + udp_follow_interval_ns;
    ++endpoint.looks;
    bool changed = false;
    if (UdpEndpoint* along = endpoint.along; along != nullptr) {
        const std::uint64_t before = along->link_changes;
        udp_follow(*along, now_ns);
        changed = along->link_changes != before;
    }
    if (endpoint.fd < 0) return endpoint.link;
    const NetstackState& stack = netstack_state();
    const unsigned index = kernel::interface_index(endpoint.interface);
    UdpLink link = UdpLink::usable;
    std::uint32_t address = stack.my_ip_set ? stack.my_address : endpoint.local_ip;
    if (index == 0) {
        link = UdpLink::gone;
    } else if (const int flags = kernel::interface_flags(endpoint.interface); flags < 0) {
        link = UdpLink::gone;  // gone between the two calls
    } else if (!(flags & IFF_UP)) {
        link = UdpLink::down;
    } else {
        // Up without a carrier (a cable pulled) it is usable as the kernel
        // sees it: what is sent goes nowhere until the carrier is back, and
        // the carrier comes a moment after the link is set up, so a look then
        // must not stop a sender that has just started.
        std::uint32_t addresses[udp_most_subnets];
        const int count = kernel::interface_addresses(index, addresses, udp_most_subnets);
        if (count < 0) {  // cannot tell now: as it was, until the next look
            if (changed) ++endpoint.link_changes;
            return endpoint.link;
        }
        // A receiver hears the interface's datagrams whatever its addresses:
        // only a sender needs its own.
        const bool sends = (endpoint.flags & udp_flag_receiving) == 0;
        if (stack.my_ip_set) {
            if (sends && std::find(addresses, addresses + count, address) == addresses + count)
                link = UdpLink::no_my_ip;
        } else if (count > 0) {
            address = addresses[0];
        } else if (sends) {
            link = UdpLink::no_address;
        }
    }
    changed |= link != endpoint.link || address != endpoint.local_ip;
    if (link == UdpLink::usable && (index != endpoint.interface_index || address != endpoint.local_ip ||
                                    endpoint.send_failing || endpoint.link != UdpLink::usable)) {
        if (bind_anew(endpoint, address) == 0) {
            changed |= index != endpoint.interface_index;
            endpoint.interface_index = index;
        }
        // else: refused now (the interface went again); the writes say so and the next look tries again
    }
    endpoint.send_failing = false;
    endpoint.link = link;
    if (changed) ++endpoint.link_changes;
    return link;
}

void udp_follow_along(UdpEndpoint& endpoint, UdpEndpoint& along)
{
    if (&along == &endpoint || along.along == &endpoint) return;  // never a loop
    endpoint.along = &along;
}

bool udp_follow_when_due(UdpEndpoint& endpoint)
{
    std::uint64_t now = 0;
    if (!kernel::monotonic_ns(now) || now < endpoint.next_follow_ns) return false;
    const std::uint64_t changes = endpoint.link_changes;
    udp_follow(endpoint, now);
    return endpoint.link_changes != changes;
}

std::string udp_link_problem(const UdpEndpoint& endpoint)
{
    const std::string name = shown_text(endpoint.interface, shown_most);
    switch (endpoint.link) {
    case UdpLink::usable:
        break;
    case UdpLink::gone:
        return name + " is gone";
    case UdpLink::down:
        return name + " is down";
    case UdpLink::no_address:
        return name + " has no IPv4 address";
    case UdpLink::no_my_ip:
        return name + " does not have my_ip " + ipv4_text(netstack_state().my_address);
    }
    if (endpoint.last_write_refused && endpoint.last_send_error != 0)
        return name + ": " + netstack_reason(endpoint.last_send_error);
    return "";
}

int udp_enable_receive(UdpEndpoint& endpoint, std::size_t bytes)
{
    if (endpoint.fd < 0) return -EBADF;
    const int fd = endpoint.fd;
    const std::size_t asked = std::min<std::size_t>(bytes, 0x3fffffff);
    if (const int error = kernel::detach_drop_filter(fd); error != 0) return error;
    if (const int error = kernel::set_receive_area(fd, asked); error != 0) return error;
    // The kernel's drop counter as it stands: what it counted before (nothing,
    // the socket being connected) is not this area's loss.
    std::uint32_t drops = 0;
    if (const int error = kernel::count_drops(fd, drops); error != 0) return error;
    // Unconnected, to hear every sender. Unconnecting also loosens the socket
    // from its interface, so it is bound to it again.
    if (const int error = kernel::unconnect(fd); error != 0) return error;
    endpoint.flags = static_cast<std::uint8_t>(endpoint.flags & ~(udp_flag_connected | udp_flag_plain_send));
    if (const int error = kernel::bind_to_device(fd, endpoint.interface); error != 0) return error;
    endpoint.flags |= udp_flag_receiving;
    endpoint.receive_area_asked = asked;
    endpoint.drop_counter = drops;
    endpoint.kernel_drops = 0;
    std::uint64_t bad_checksums = 0;
    endpoint.checksum_errors_known = kernel::checksum_errors(bad_checksums);
    endpoint.checksum_errors_seen = bad_checksums;
    endpoint.checksum_drops = 0;
    return 0;
}

int udp_read_drops_only(UdpEndpoint& endpoint)
{
    if (endpoint.fd < 0) return -EBADF;
    if (const int error = kernel::tell_drops(endpoint.fd, false); error != 0) return error;
    endpoint.flags |= udp_flag_drops_read;
    return 0;
}

int udp_stamp_arrivals(UdpEndpoint& endpoint)
{
    if (endpoint.fd < 0) return -EBADF;
    // Asked for, every datagram taken has a time: the kernel's stamp, or the
    // clock's when the kernel gives none (or refuses to stamp at all).
    endpoint.flags |= udp_flag_stamped;
    return kernel::stamp_arrivals(endpoint.fd);
}

std::size_t udp_receive_area(const UdpEndpoint& endpoint)
{
    return endpoint.fd < 0 ? 0 : kernel::receive_area(endpoint.fd);
}

std::string udp_receive_area_shortfall(const UdpEndpoint& endpoint)
{
    const std::size_t asked = endpoint.receive_area_asked;
    // The kernel doubles what it grants for its own bookkeeping.
    const std::size_t granted = udp_receive_area(endpoint) / 2;
    if (asked == 0 || granted >= asked) return "";
    std::string line = "Receive area: the kernel granted " + std::to_string(granted) + " of the " +
                       std::to_string(asked) + " bytes asked";
    if (const std::size_t limit = kernel::receive_area_limit(); limit != 0)
        line += " (net.core.rmem_max is " + std::to_string(limit) + ")";
    return line + "; for the full area give the program CAP_NET_ADMIN or set net.core.rmem_max to " +
           std::to_string(asked) + " or more";
}

int udp_receive(UdpEndpoint& endpoint, UdpDatagram* out, int max)
{
    if (endpoint.fd < 0) return -EBADF;
    if (max <= 0) return 0;
    std::uint32_t counter = endpoint.drop_counter;
    bool seen = false;
    const bool stamped = (endpoint.flags & udp_flag_stamped) != 0;
    const bool told = (endpoint.flags & udp_flag_drops_read) == 0;
    const int taken = kernel::receive(endpoint.fd, out, std::min(max, udp_receive_batch), counter, seen, stamped,
                                      stamped || told);
    // The counter runs on modulo 2^32; a step back (never seen) would not be a loss.
    const std::uint32_t step = counter - endpoint.drop_counter;
    if (seen && step < 0x80000000u) {
        endpoint.kernel_drops += step;
        endpoint.drop_counter = counter;
    }
    return taken;
}

int udp_receive_into(UdpEndpoint& endpoint, void* data, std::size_t most, UdpDatagram& meta)
{
    if (endpoint.fd < 0) return -EBADF;
    return kernel::receive_into(endpoint.fd, data, most, meta, (endpoint.flags & udp_flag_stamped) != 0);
}

std::uint64_t udp_kernel_drops(const UdpEndpoint& endpoint)
{
    return endpoint.kernel_drops + endpoint.checksum_drops;
}

std::uint64_t udp_read_kernel_drops(UdpEndpoint& endpoint)
{
    std::uint32_t counter = 0;
    if (endpoint.fd >= 0 && (endpoint.flags & udp_flag_receiving) != 0 &&
        kernel::read_drop_counter(endpoint.fd, counter) == 0) {
        const std::uint32_t step = counter - endpoint.drop_counter;
        if (step < 0x80000000u) {
            endpoint.kernel_drops += step;
            endpoint.drop_counter = counter;
        }
    }
    std::uint64_t bad_checksums = 0;
    if (endpoint.checksum_errors_known && kernel::checksum_errors(bad_checksums) &&
        bad_checksums > endpoint.checksum_errors_seen) {
        endpoint.checksum_drops += bad_checksums - endpoint.checksum_errors_seen;
        endpoint.checksum_errors_seen = bad_checksums;
    }
    return endpoint.kernel_drops + endpoint.checksum_drops;
}

int udp_wait(UdpEndpoint& endpoint, const int* extra_fds, int extra_count, int timeout_ms,
             bool wake_for_datagrams)
{
    int watched[1 + udp_wait_max_extra];
    int count = 0;
    if (endpoint.fd >= 0 && wake_for_datagrams) watched[count++] = endpoint.fd;
    for (int i = 0; i < extra_count && i < udp_wait_max_extra; ++i)
        if (extra_fds[i] >= 0) watched[count++] = extra_fds[i];
    return kernel::wait_readable(watched, count, timeout_ms);
}

// ---- sampling in the kernel ---------------------------------------------------

int udp_sample_sources(UdpEndpoint& endpoint, unsigned one_in, const std::uint32_t* sampled, int count)
{
    if (endpoint.fd < 0) return -EBADF;
    count = std::clamp(count, 0, udp_sample_most_sources);
    if (one_in <= 1) count = 0;
    return kernel::attach_sample_filter(endpoint.fd, one_in, sampled, count);
}
