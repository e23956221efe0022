// The network stack: UDP over kernel sockets, configured by its own file.
//
// Application-facing calls (start, open, set mode, write, poll, enable a
// receive area, receive) in the shape the programs use them; only this layer
// touches sockets. Byte order is converted here and nowhere else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// ---- configuration -------------------------------------------------------

// Keys of the stack's file: "interface" (required: the stack drives this
// interface and no other), "my_ip" (default: the interface's first IPv4
// address), "ttl" (default 254). Lines "key = value", '#' comments, blank lines.
struct NetstackConfig {
    std::string path;          // the file read, or looked for
    bool file_found = false;
    std::string interface;     // empty: none configured
    std::string my_ip;         // empty: the interface's first IPv4 address
    int ttl = 254;             // IP time-to-live of every datagram sent, 1..255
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

// Exit statuses of a failed start.
inline constexpr int netstack_no_packet_driver = 3;   // no interface, unknown, or down
inline constexpr int netstack_no_ip_address = 7;      // no IPv4 address, or my_ip not one of them
inline constexpr int netstack_method_missing = 255;   // my_ip = dhcp, bootp or rarp

struct NetstackStart {
    int status = 0;                  // 0: running; else one of the exit statuses above
    std::vector<std::string> lines;  // messages to print, in order, each to end with a line break
    unsigned interface_index = 0;
    std::uint32_t my_address = 0;    // host byte order
    int ttl = 254;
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
// address and the ttl for udp_open(). Returns false, and leaves the stack
// stopped, when the check failed (status not 0).
bool netstack_start_from(const NetstackStart& checked);

// ---- UDP endpoints -------------------------------------------------------

inline constexpr int udp_mode_no_checksum = 2;

struct UdpEndpoint {
    int fd = -1;  // the kernel socket; -1 while closed
    // filled by udp_open: the prepared send (destination address and the
    // control message that fixes the source address and the interface), so
    // that a write is one system call. Only netstack.cpp looks inside.
    alignas(8) unsigned char send_state[128];
};

// Opens an endpoint on local_port that sends to remote_ip:remote_port
// (remote_ip in host byte order; 0 = 255.255.255.255, the limited broadcast)
// out of the stack's interface. Other programs on this host may hold the same
// port at once. Whatever arrives for an endpoint without a receive area is
// discarded by the kernel. Returns true on success; false, with errno telling
// why, when the stack is not started (EINVAL) or the kernel refuses a step
// (EADDRINUSE: a program holds the port without sharing it; EACCES: a port
// below 1024 without privilege). Needs netstack_start() first.
bool udp_open(UdpEndpoint& endpoint, std::uint16_t local_port, std::uint32_t remote_ip,
              std::uint16_t remote_port);

// Closes the endpoint (the programs never do: their end closes it). Safe to repeat.
void udp_close(UdpEndpoint& endpoint);

// udp_mode_no_checksum: datagrams sent carry UDP checksum 0.
void udp_set_mode(UdpEndpoint& endpoint, int mode);

// Sends one datagram without waiting. Returns len, or 0 after a transmit error.
int udp_write(UdpEndpoint& endpoint, const void* data, std::size_t len);

// Services the stack; returns at once. Nothing to do with kernel sockets, kept
// for the shape of the call sites.
void netstack_poll();

// Gives the endpoint a receive area of about `bytes` bytes in the kernel, so
// that datagrams wait there until taken. Returns 0 on success, nonzero on failure.
int udp_enable_receive(UdpEndpoint& endpoint, std::size_t bytes);

struct UdpDatagram {
    unsigned char data[16];
    unsigned copied = 0;      // bytes copied into data: min(payload length, 16)
    unsigned length = 0;      // payload length on the wire
    std::uint32_t source = 0; // sender's address, host byte order
    std::uint16_t source_port = 0;
};

// Most datagrams one udp_receive() call takes.
inline constexpr int udp_receive_batch = 64;

// Takes up to max (at most udp_receive_batch) waiting datagrams, oldest first,
// without waiting, in one system call. An empty datagram gives length 0.
// Returns how many were taken (0 when none waits), or -1 after a receive error.
int udp_receive(UdpEndpoint& endpoint, UdpDatagram* out, int max);

// Most extra descriptors udp_wait() watches; further ones are not watched.
inline constexpr int udp_wait_max_extra = 8;

// Waits until a datagram waits on the endpoint or one of the extra descriptors
// (entries of -1 are skipped) becomes readable, at most timeout_ms (-1: no
// limit). A signal ends the wait early; that is not an error. With
// wake_for_datagrams false only the extra descriptors and the time end it:
// datagrams arriving meanwhile keep waiting in the receive area.
void udp_wait(UdpEndpoint& endpoint, const int* extra_fds, int extra_count, int timeout_ms,
              bool wake_for_datagrams = true);

// The endpoint's receive area in bytes as the kernel accounts it (a small
// datagram costs its payload and about a kilobyte of the kernel's own
// bookkeeping); 0 when it cannot be read.
std::size_t udp_receive_area(const UdpEndpoint& endpoint);
