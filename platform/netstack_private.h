// SPDX-License-Identifier: MIT
// What the network stack's own files share, and nothing outside platform/
// includes: the state of the run, a few text helpers for the messages, and
// the lower level, the calls on the kernel.
//
// The stack has two levels. The upper one is what the programs call
// (platform/netstack.h): the config file (netstack_config.cpp), the interface
// and its subnets (netif.cpp), the UDP endpoint (udp.cpp). It keeps the state
// of the stack and of each endpoint and speaks host byte order. The lower one,
// declared below, is all that touches the kernel: sockets, socket options,
// socket filters, /proc and the clock (netstack_kernel.cpp), netlink and the
// interface calls, and the reading of a dotted quad into the kernel's address
// (at the end of netif.cpp). Its calls return 0 (or a count, a descriptor) or
// a negative errno, or what their declaration says; addresses and ports
// change byte order only there, where they cross into or out of the kernel's
// structures. The upper level holds no socket call and no kernel structure.
#pragma once

#include <net/if.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/netstack.h"

// ---- the stack's state for the run ----------------------------------------

struct NetstackState {
    bool started = false;
    unsigned interface_index = 0;
    std::uint32_t my_address = 0;  // host byte order
    bool my_ip_set = false;        // my_address is the config's my_ip
    int ttl = netstack_default_ttl;
    std::uint32_t max_rate = 0;  // datagrams a second; 0: no limit
    std::uint16_t status_port = netstack_default_status_port;  // 0: none
};

// The state netstack_start_from() left (netif.cpp).
const NetstackState& netstack_state();

// ---- text helpers for the configuration and the messages --------------------

// The most of a piece of the file (or of a name) that a message shows,
// whatever bytes it held (shown_text).
inline constexpr std::size_t netstack_shown_most = 40;

inline std::string netstack_lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The system's words for a negative (or positive) errno value.
inline std::string netstack_reason(int error) { return std::strerror(error < 0 ? -error : error); }

// ---- the lower level: everything that touches the kernel --------------------

namespace netstack_kernel {

// errno as a negative value (-EIO when errno is 0), for a call that failed.
int failure();
// Closes fd and returns result (a count, or an error taken before the close).
int close_after(int fd, int result);

// ---- in netstack_kernel.cpp: errors, and the files it reads

// The configuration file's bytes, at most `most` of them; 0 or -errno.
int read_file(const std::string& path, std::size_t most, std::string& text);

// read(2) that starts again when a signal interrupts it: bytes read, 0 at the
// end, or -errno. Every read of a file or a netlink socket of the stack.
long read_retrying(int fd, void* buffer, std::size_t size);

// ---- at the end of netif.cpp: the interface, its addresses, the routes

// The interface's index (0: none such), its flags (IFF_UP, ...) or -errno,
// its name by index (false: none such).
unsigned interface_index(const std::string& name);
int interface_flags(const std::string& name);
bool interface_name(unsigned index, char (&name)[IF_NAMESIZE]);
// Its IPv4 addresses, primary first, in host byte order: how many, or -errno.
// With `prefix`, each address's prefix length (the subnet's) goes there too.
int interface_addresses(unsigned index, std::uint32_t* out, int max, std::uint8_t* prefix = nullptr);
// Default routes in the routing table of the calling thread's namespace.
int default_route_count();
// A dotted quad into an address in host byte order; false for anything else.
bool parse_address(const std::string& text, std::uint32_t& ip);

// ---- in netstack_kernel.cpp: the socket, its filters, /proc, the clock

// net.core.rmem_max, or 0 when it cannot be read.
std::size_t receive_area_limit();
// The UDP InCsumErrors of the calling thread's namespace (/proc/net/snmp):
// true and the count, or false when it cannot be read.
bool checksum_errors(std::uint64_t& count);

// A UDP socket: its descriptor, or -errno.
int udp_socket();
void close_socket(int fd);
// Each step of setting an endpoint up: 0 or -errno.
int share_port(int fd);
int allow_broadcast(int fd);
int bind_to_device(int fd, const char* interface);
int set_ttl(int fd, int ttl);
int attach_drop_filter(int fd);
int detach_drop_filter(int fd);
int bind_port(int fd, std::uint16_t port);
int connect_to(int fd, std::uint32_t ip, std::uint16_t port);
int unconnect(int fd);
int local_address(int fd, std::uint32_t& ip);
int set_no_checksum(int fd, bool on);
int set_receive_area(int fd, std::size_t bytes);
int count_drops(int fd, std::uint32_t& counter_now);
// The kernel tells its drop counter with each datagram taken (SO_RXQ_OVFL), or not.
int tell_drops(int fd, bool on);
int stamp_arrivals(int fd);
int read_drop_counter(int fd, std::uint32_t& counter_now);
// The receive area as the kernel accounts it, or 0.
std::size_t receive_area(int fd);

// Sends one datagram, on a connected socket as it stands, or to ip:port with
// the source address and the interface fixed: 0 or -errno.
int send_connected(int fd, const void* data, std::size_t len);
int send_from(int fd, const void* data, std::size_t len, std::uint32_t ip, std::uint16_t port,
              std::uint32_t source, unsigned interface_index);
// Takes up to max datagrams without waiting: how many, or -errno. `drops` is
// updated with the kernel's drop counter where a datagram carries it.
// `controls`: any control message was asked for (drops told, stamps); without
// one the receive gives the kernel no room for them.
int receive(int fd, UdpDatagram* out, int max, std::uint32_t& drops, bool& drops_seen, bool stamped,
            bool controls);
// Takes one datagram without waiting, its first `most` bytes into data: 1, 0
// when none waits, or -errno; meta as receive() fills it.
int receive_into(int fd, void* data, std::size_t most, UdpDatagram& meta, bool stamped);
// Waits for any of the descriptors to become readable: 0 or -errno (a signal is no error).
int wait_readable(const int* fds, int count, int timeout_ms);

// The monotonic clock in nanoseconds, read through the vDSO; false when it cannot be read.
bool monotonic_ns(std::uint64_t& ns);

// A filter before the receive area: of the datagrams from the `count`
// sources in `sampled` (host byte order) one in `one_in` (a power of two)
// comes through, every other datagram comes; count 0 lets everything through
// (udp_sample_sources, which clamps count). 0 or -errno.
int attach_sample_filter(int fd, unsigned one_in, const std::uint32_t* sampled, int count);

}  // namespace netstack_kernel
