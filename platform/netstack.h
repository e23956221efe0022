// SPDX-License-Identifier: MIT
// The network stack: UDP over kernel sockets, configured by its own file.
//
// Application-facing calls (start, open, set mode, write, enable a
// receive area, receive, wait) in the shape the programs use them; only this
// layer touches sockets. Byte order is converted here and nowhere else: every
// address and port the calls take or give is in host byte order.
//
// Errors: every call on an endpoint that can fail returns 0 (udp_receive: a
// count) on success or a negative errno value (-EACCES, -EADDRINUSE, ...), as
// listed where it is declared. errno itself is never the answer.
//
// Its parts, as the declarations below are grouped: the config file
// (netstack_config.cpp), the interface the stack drives and its subnets
// (netif.cpp), the UDP endpoint (udp.cpp); their calls on the kernel in
// netstack_kernel.cpp and at the end of netif.cpp (netstack_private.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/exit_status.h"

// ---- configuration -------------------------------------------------------

// IP time-to-live of what is sent when the file names none.
inline constexpr int netstack_default_ttl = 254;
// The port of the sender's status datagram when the file names none.
inline constexpr std::uint16_t netstack_default_status_port = 1002;
// The highest max_rate the file may give, in datagrams a second.
inline constexpr std::uint32_t netstack_max_rate_highest = 1'000'000;

// Keys of the stack's file: "interface" (required: the stack drives this
// interface and no other), "my_ip" (default: the interface's first IPv4
// address), "ttl" (default netstack_default_ttl), "max_rate" (most datagrams
// an endpoint sends a second, 1..netstack_max_rate_highest; default: no
// limit), "status_port" (the UDP port of the sender's status datagram,
// 0..65535, 0: none; default netstack_default_status_port). Lines "key = value", '#' comments, blank lines; a UTF-8 byte order
// mark at the start of the file is skipped.
struct NetstackConfig {
    std::string path;  // the file read, or looked for
    bool file_found = false;
    std::string interface;              // empty: none configured
    std::string my_ip;                  // empty: the interface's first IPv4 address
    int ttl = netstack_default_ttl;     // IP time-to-live of every datagram sent, 1..255
    std::uint32_t max_rate = 0;         // datagrams a second an endpoint sends at most; 0: no limit
    std::uint16_t status_port = netstack_default_status_port;  // 0: no status datagram
    std::vector<std::string> warnings;  // one line each (unknown keys, ...)
    std::string error;                  // a value that cannot be used; empty when fine
    std::string read_error;             // why an existing file could not be read; empty when fine
};

// Parses the text of a config file (any bytes: a line that makes no sense
// gives a warning). `path` names the file in messages.
NetstackConfig parse_netstack_config(std::string_view text, const std::string& path);

// Reads the file named by NETSTACK_CFG, else netstack.cfg in the current
// directory; a missing file gives the built-in defaults (no interface).
NetstackConfig read_netstack_config();

// ---- start ---------------------------------------------------------------

// The exit statuses of a failed start (netstack_no_packet_driver,
// netstack_no_ip_address, netstack_method_missing) are in base/exit_status.h.

// The fixed message of a start without an address (netstack_no_ip_address);
// the line after it in NetstackStart::lines says what was tried.
inline constexpr const char* netstack_address_failed =
    "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\n"
    "Check your configuration.";

struct NetstackStart {
    int status = 0;                  // 0: running; else one of the exit statuses above
    std::vector<std::string> lines;  // messages to print, in order, each to end with a line break
    unsigned interface_index = 0;
    std::uint32_t my_address = 0;  // host byte order
    bool my_ip_set = false;        // my_address is the config's my_ip, not the interface's first
    int ttl = netstack_default_ttl;
    std::uint32_t max_rate = 0;  // as in NetstackConfig
    std::uint16_t status_port = netstack_default_status_port;  // as in NetstackConfig
};

// Checks the configuration against the interfaces of the current network
// namespace (of the calling thread). Prints nothing: `lines` holds the
// configuration's warnings first, then the check's own messages.
NetstackStart netstack_check(const NetstackConfig& config);

// Starts the stack: reads the configuration and checks it; prints its messages
// and warnings on standard output; on failure ends the program with the status.
void netstack_start();

// Starts the stack from a check already made, printing nothing and ending
// nothing (netstack_start() does this after printing). Keeps the interface, the
// address, the ttl and the rate for udp_open(). Returns false, and leaves the
// stack stopped, when the check failed (status not 0).
bool netstack_start_from(const NetstackStart& checked);

// The status_port and max_rate of the configuration the stack was started
// from (0: none, no limit).
std::uint16_t netstack_status_port();
std::uint32_t netstack_max_rate();

// ---- UDP endpoints -------------------------------------------------------

// Flags of UdpEndpoint::flags.
inline constexpr std::uint8_t udp_flag_no_checksum = 0x01;  // datagrams sent carry UDP checksum 0
inline constexpr std::uint8_t udp_flag_connected = 0x02;   // the socket is connected to remote_ip:remote_port
inline constexpr std::uint8_t udp_flag_plain_send = 0x04;  // the kernel puts local_ip on what a connected
                                                           // socket sends: a write needs no control message
inline constexpr std::uint8_t udp_flag_receiving = 0x08;   // has a receive area (udp_enable_receive)
inline constexpr std::uint8_t udp_flag_stamped = 0x10;     // datagrams come with their receive time
                                                           // (udp_stamp_arrivals)
inline constexpr std::uint8_t udp_flag_drops_read = 0x20;  // the kernel's drops are read, not told with
                                                           // each datagram (udp_read_drops_only)

// How the stack's interface stood at the endpoint's last look (udp_follow).
enum class UdpLink : std::uint8_t {
    usable,      // there, up (with a carrier or not), with the endpoint's address
    gone,        // no interface of that name (deleted, or renamed away)
    down,        // set down (IFF_UP off)
    no_address,  // no IPv4 address (my_ip not set): a sender's only
    no_my_ip,    // my_ip is set and the interface does not have it: a sender's only
};

// The endpoint looks at its interface at most this often (udp_follow): a
// change is noticed, and mended, within this time.
inline constexpr std::uint64_t udp_follow_interval_ns = 500'000'000;
// Without max_rate a sender reads the clock every this many writes to see
// whether a look is due; with it, the clock is read for every write anyway.
inline constexpr std::uint32_t udp_follow_every_writes = 256;

// The step of udp_open that failed (UdpEndpoint::failed_step).
enum class UdpStep : std::uint8_t {
    none,
    start,        // the stack is not started
    interface,    // the stack's interface is gone
    socket,       // create the socket
    share_port,   // SO_REUSEADDR: share the port with the other programs of this host
    broadcast,    // SO_BROADCAST
    bind_device,  // SO_BINDTODEVICE: the stack's interface and no other
    ttl,          // IP_TTL
    drop_filter,  // the filter that drops what arrives before a receive area is given
    bind_port,    // bind to the local port
    connect,      // connect to the remote address and port
};

// One endpoint, declared openly: udp_open fills it, the calls below keep it.
// Callers read it; only this layer writes it. Addresses and ports are in host
// byte order; the socket calls convert them where they are made.
struct UdpEndpoint {
    int fd = -1;                    // the kernel socket; -1 while closed
    unsigned interface_index = 0;   // the stack's interface: everything goes out of it and comes in by it
    char interface[16] = "";        // its name, as the kernel had it at the open
    std::uint32_t local_ip = 0;     // host byte order: the source address of every datagram sent (my_ip)
    std::uint16_t local_port = 0;   // host byte order
    std::uint32_t remote_ip = 0;    // host byte order: where writes go (0xffffffff: limited broadcast)
    std::uint16_t remote_port = 0;  // host byte order
    std::uint8_t ttl = netstack_default_ttl;  // IP time-to-live of what is sent
    std::uint8_t flags = 0;                   // udp_flag_* above
    UdpStep failed_step = UdpStep::none;      // what a failed udp_open tried last

    // Following the interface by name (udp_follow).
    UdpLink link = UdpLink::usable;      // as of the last look
    std::uint64_t next_follow_ns = 0;    // monotonic clock: the next look is due
    std::uint64_t looks = 0;             // looks taken so far
    std::uint64_t link_changes = 0;      // looks that found `link` changed or bound the socket anew
    bool send_failing = false;           // a write was refused since the last look
    bool last_write_refused = false;     // the kernel refused the last write that was tried
    std::uint32_t writes_unlooked = 0;   // writes since the clock was last read for a look
    std::uint64_t not_sent = 0;          // writes not sent because the interface was not usable
    UdpEndpoint* along = nullptr;        // looked at, and bound anew, with this one (udp_follow_along)

    // Sending, with the stack's max_rate.
    std::uint64_t send_interval_ns = 0;  // least time between two datagrams sent; 0: every write sends
    std::uint64_t next_send_ns = 0;      // monotonic clock: no datagram goes before this
    std::uint64_t sent = 0;              // datagrams the kernel took
    std::uint64_t held = 0;              // writes not sent because max_rate held them back
    std::uint64_t send_errors = 0;       // writes the kernel refused
    int last_send_error = 0;             // negative errno of the last refused write; 0 while none

    // Receiving.
    std::size_t receive_area_asked = 0;  // bytes asked of udp_enable_receive; 0 while none
    std::uint32_t drop_counter = 0;      // the kernel's 32-bit drop counter as last seen
    std::uint64_t kernel_drops = 0;      // datagrams the kernel dropped since the receive area was
                                         // given, as of the last udp_receive
    // Datagrams with a wrong UDP checksum, which the kernel drops before any
    // socket sees them: the growth of the namespace's UDP InCsumErrors since
    // the receive area was given, as of the last udp_read_kernel_drops.
    bool checksum_errors_known = false;
    std::uint64_t checksum_errors_seen = 0;
    std::uint64_t checksum_drops = 0;
};

// Opens an endpoint on local_port that sends to remote_ip:remote_port
// (remote_ip 0 = 255.255.255.255, the limited broadcast) out of the stack's
// interface. Other programs on this host may hold the same port at once. The
// endpoint is connected to the remote: no datagram arriving for this host is
// ever given to it, so that it takes none meant for a receiver beside it (a
// unicast goes to one socket of the port only). Needs netstack_start() first.
// Returns 0, or a negative errno with fd -1 and failed_step naming the step:
//   -EINVAL      the stack is not started
//   -ENODEV      the stack's interface is gone
//   -EADDRINUSE  a program of this host holds the port without sharing it
//   -EACCES      a port below 1024 without privilege
//   -EPERM, ...  as the kernel refuses a step
[[nodiscard]] int udp_open(UdpEndpoint& endpoint, std::uint16_t local_port, std::uint32_t remote_ip,
                           std::uint16_t remote_port);

// One line about a failed udp_open: what was tried, the system's reason and,
// where it helps, what gives the right ("bind to UDP port 1001: Permission
// denied: run as root or give the program cap_net_bind_service"). `error` is
// what udp_open returned.
std::string udp_open_failure(const UdpEndpoint& endpoint, int error);

inline constexpr int udp_mode_no_checksum = 2;

// udp_mode_no_checksum: datagrams sent carry UDP checksum 0; any other mode:
// they carry a checksum. Returns 0, or -EBADF for a closed endpoint, or what
// the kernel's refusal says.
[[nodiscard]] int udp_set_mode(UdpEndpoint& endpoint, int mode);

// With max_rate, how far behind its schedule a sender may fall (held up for a
// moment: a sleep that woke late on a busy machine) and still send the
// datagrams it missed, one a write, until it is on time again. Further behind
// (the program stopped a while), the schedule starts again from then and the
// time lost is not made up. 20 ms: at max_rate 1000 twenty datagrams, the
// most that go back to back.
inline constexpr std::uint64_t udp_rate_catch_up_ns = 20'000'000;

// The schedule of max_rate at now_ns (monotonic): true when a datagram is due
// now, the schedule then moved on by one interval from when it was due (not
// from now, so that late wake-ups do not add up to a lower rate); false when
// it is not due yet (counted in held). Datagrams never go ahead of the
// schedule: from its start at most one plus one a send_interval_ns go. An
// endpoint without max_rate always sends.
bool udp_rate_allows(UdpEndpoint& endpoint, std::uint64_t now_ns);

// Sends one datagram to the endpoint's remote without waiting. With the
// stack's max_rate, datagrams are due one every 1/max_rate s; a write before
// the next is due is not sent but counted in `held` (the next write that is
// sent carries the caller's newest data), so that at most max_rate datagrams
// go in a second, never queued. Returns 0 when the datagram was sent or held
// back; a negative errno when the kernel refused it (counted in
// send_errors): -ENETUNREACH or -ENETDOWN the link is down, -ENOBUFS or
// -EAGAIN the interface's queue is full, -EMSGSIZE too long, -EBADF a closed
// endpoint.
int udp_write(UdpEndpoint& endpoint, const void* data, std::size_t len);

// Gives the endpoint a receive area of about `bytes` bytes in the kernel, so
// that datagrams wait there until taken, and unconnects it so that it hears
// every sender. Without CAP_NET_ADMIN the kernel caps the area at its
// net.core.rmem_max; udp_receive_area_shortfall() then says so. From here on
// the kernel's drops are counted (udp_kernel_drops). Returns 0, or a negative
// errno: -EBADF a closed endpoint; others as the kernel refuses a step.
[[nodiscard]] int udp_enable_receive(UdpEndpoint& endpoint, std::size_t bytes);

// From here on the kernel no longer tells its drop counter with each datagram
// taken (a control message a datagram, a good part of the cost of receiving
// small datagrams at a high rate): udp_kernel_drops() then moves only with
// udp_read_kernel_drops(), which reads the same counter of the socket
// (SO_MEMINFO); a receiver calls it now and then, and once datagrams stop.
// Call it after udp_enable_receive. Returns 0, or a negative errno: -EBADF a closed endpoint; others as the
// kernel refuses it.
[[nodiscard]] int udp_read_drops_only(UdpEndpoint& endpoint);

// From here on every datagram taken carries the time the kernel received it
// (the wall clock, CLOCK_REALTIME), in UdpDatagram::received_ns. Returns 0, or
// a negative errno: -EBADF a closed endpoint; others as the kernel refuses it.
[[nodiscard]] int udp_stamp_arrivals(UdpEndpoint& endpoint);

// The endpoint's receive area in bytes as the kernel accounts it (a small
// datagram costs its payload and about a kilobyte of the kernel's own
// bookkeeping; the kernel reports twice what it was asked for); 0 when it
// cannot be read.
std::size_t udp_receive_area(const UdpEndpoint& endpoint);

// Empty when the kernel granted the whole receive area asked of
// udp_enable_receive; otherwise one line saying what it granted and what gives
// the full area (CAP_NET_ADMIN, or the sysctl net.core.rmem_max).
std::string udp_receive_area_shortfall(const UdpEndpoint& endpoint);

struct UdpDatagram {
    unsigned char data[16];
    unsigned copied = 0;       // bytes copied into data: min(payload length, 16)
    unsigned length = 0;       // payload length on the wire
    std::uint32_t source = 0;  // sender's address, host byte order
    std::uint16_t source_port = 0;
    std::uint64_t received_ns = 0;  // after udp_stamp_arrivals: when the kernel received it,
                                    // nanoseconds since the Unix epoch (its SO_TIMESTAMPNS stamp;
                                    // the time of the receive call should it give none); else 0
};

// Most datagrams one udp_receive() call takes.
inline constexpr int udp_receive_batch = 64;

// Takes up to max (at most udp_receive_batch) waiting datagrams, oldest first,
// without waiting, in one system call, each with the time the kernel received
// it (after udp_stamp_arrivals). An empty datagram gives length 0.
// Returns how many were taken (0 when none waits or a signal came), or a
// negative errno after a receive error (-EBADF a closed endpoint, ...).
int udp_receive(UdpEndpoint& endpoint, UdpDatagram* out, int max);

// Takes the oldest waiting datagram without waiting, its first `most` bytes
// into `data` (for datagrams longer than the positions': the status). Returns
// 1 and fills `meta` as udp_receive does (length on the wire, copied =
// min(length, most), source, port, arrival time after udp_stamp_arrivals; its
// own data holds nothing), 0 when none waits or a signal came, or a negative
// errno (-EBADF a closed endpoint, ...).
int udp_receive_into(UdpEndpoint& endpoint, void* data, std::size_t most, UdpDatagram& meta);

// Datagrams the kernel dropped for this endpoint (its receive area full) since
// the area was given: the running total as of the last udp_receive (the
// kernel tells the count with each datagram taken, so drops after the last
// datagram taken show with the next one; not after udp_read_drops_only) or
// udp_read_kernel_drops, with the wrong checksums that one counted.
std::uint64_t udp_kernel_drops(const UdpEndpoint& endpoint);

// Reads the kernel's drop counter of the endpoint's socket itself (SO_MEMINFO)
// and brings the total of udp_kernel_drops() up to it, so that drops after the
// last datagram taken count too. Returns that total plus the datagrams the
// kernel dropped for a wrong UDP checksum since the receive area was given:
// a short datagram (a position datagram is one) is checked and dropped before
// any socket sees it, and only the namespace's UDP InCsumErrors counts it, for
// any port (a long one is checked when it is taken and counts in both: such a
// rare datagram counts twice). Two system calls and a read of /proc/net/snmp.
std::uint64_t udp_read_kernel_drops(UdpEndpoint& endpoint);

// Most extra descriptors udp_wait() watches; further ones are not watched.
inline constexpr int udp_wait_max_extra = 8;

// Waits until a datagram waits on the endpoint or one of the extra descriptors
// (entries of -1 are skipped) becomes readable, at most timeout_ms (-1: no
// limit). A signal ends the wait early; that is not an error. With
// wake_for_datagrams false only the extra descriptors and the time end it:
// datagrams arriving meanwhile keep waiting in the receive area. Returns 0, or
// a negative errno when the wait itself failed (-ENOMEM, -EINVAL).
int udp_wait(UdpEndpoint& endpoint, const int* extra_fds, int extra_count, int timeout_ms,
             bool wake_for_datagrams = true);

// ---- following the interface ---------------------------------------------------

// Looks at the stack's interface by the name in netstack.cfg, now (now_ns on
// the monotonic clock) and sets endpoint.link. When it is usable with another
// index (deleted and made again) or, without my_ip, another first IPv4
// address, or after writes were refused, the socket is bound to it anew (a
// sender's connected again, so that the kernel picks the route and source
// afresh); the descriptor stays the same, so whatever waits on it goes on
// doing so. When it is not usable a sender's writes are not sent (counted in
// not_sent) until a look finds it so. udp_write looks by itself at most every
// udp_follow_interval_ns (and reads the clock for that at most every
// udp_follow_every_writes writes without max_rate); a receiver calls
// udp_follow_when_due from its loop. The endpoint that follows along
// (udp_follow_along) is looked at too; a change of it counts as a change of
// this one (link_changes). Returns the link.
UdpLink udp_follow(UdpEndpoint& endpoint, std::uint64_t now_ns);

// Makes `along` (another open endpoint of the stack, such as the status
// port's) follow the interface with `endpoint`: every look at it by
// udp_follow is a look at `along` too, at the same moment, and binds it anew
// when it binds this one anew, so that both are on the same interface
// whichever of them is written or read. A later udp_open of `endpoint`
// forgets it. `along` must outlive `endpoint`; one endpoint has at most one
// (a second call replaces the first), and never itself.
void udp_follow_along(UdpEndpoint& endpoint, UdpEndpoint& along);

// udp_follow when a look is due (the clock read here). Returns true when
// that look changed the link or the address, or bound the socket anew (a
// receiver reads the interface's subnets again then).
bool udp_follow_when_due(UdpEndpoint& endpoint);

// When the next look is due, in monotonic microseconds: a receiver waits no
// longer than this.
inline std::uint64_t udp_next_follow_us(const UdpEndpoint& endpoint) { return endpoint.next_follow_ns / 1000; }

// What is wrong with the interface, after its name: "eth0 is gone", "eth0 is
// down", "eth0 has no IPv4 address", "eth0 does not have
// my_ip 10.0.0.5"; while it is usable and writes are refused, "eth0: " and the
// system's reason; empty while all is well.
std::string udp_link_problem(const UdpEndpoint& endpoint);

// ---- the receiving interface's subnets --------------------------------------

// One IPv4 subnet: the addresses a with (a & mask) == (address & mask).
struct Ipv4Subnet {
    std::uint32_t address = 0;  // host byte order
    std::uint32_t mask = 0;     // host byte order; 0xffffff00 for a /24
};

// Most subnets udp_interface_subnets() gives.
inline constexpr int udp_most_subnets = 8;

// The subnets of the endpoint's interface as the kernel has them now (one per
// IPv4 address of it, primary first), at most udp_most_subnets. Returns how
// many were written, or a negative errno (-EBADF a closed endpoint).
int udp_interface_subnets(const UdpEndpoint& endpoint, Ipv4Subnet* out, int max);

// True when `source` (host byte order) lies in one of the subnets: a host on
// the interface's own segment. A pure function, for every receiver.
bool ipv4_on_subnets(std::uint32_t source, const Ipv4Subnet* subnets, int count);

// ---- sampling in the kernel (opt-in) ------------------------------------------

// Most sources udp_sample_sources() samples; further ones come through whole.
inline constexpr int udp_sample_most_sources = 16;

// Puts a filter in the kernel before the endpoint's receive area: of the
// datagrams from the `count` sources in `sampled` (host byte order) one in
// `one_in` (a power of two) comes through, chosen at random; every other
// datagram comes. Beware: the kernel counts each datagram such a filter drops
// as a UDP receive error (InErrors in /proc/net/snmp). count 0 or one_in 1
// lets everything through. Returns 0, or a negative errno (-EBADF a closed
// endpoint; others as the kernel refuses the filter).
[[nodiscard]] int udp_sample_sources(UdpEndpoint& endpoint, unsigned one_in, const std::uint32_t* sampled,
                                     int count);
