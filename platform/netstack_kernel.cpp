// SPDX-License-Identifier: MIT
// The lower level of the network stack: the socket calls of the UDP endpoint,
// its socket filters, the files of /proc it reads and the clock. Only the
// stack's own files call these (platform/netstack_private.h).
#include "platform/netstack_private.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace netstack_kernel {

// Turns errno into the negative result the callers pass on. Call it straight after the failed
// call, before anything else can change errno. The -EIO keeps a failure from looking like 0, which
// means success.
int failure() { return errno ? -errno : -EIO; }

// Closes fd and returns result (a count, or an error taken before the close).
int close_after(int fd, int result)
{
    close(fd);
    return result;
}

long read_retrying(int fd, void* buffer, std::size_t size)
{
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0) return n;
        if (errno != EINTR) return failure();
    }
}

int read_file(const std::string& path, std::size_t most, std::string& text)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure();
    char buffer[4096];
    while (text.size() < most) {
        const long n = read_retrying(fd, buffer, sizeof buffer);
        if (n < 0) return close_after(fd, static_cast<int>(n));
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return 0;
}

// Finds the column of InCsumErrors in the line of names and takes the number in the same column of
// the line of values. `count` has a meaning only when this returns true; a kernel without that
// column gives false.
bool checksum_errors(std::uint64_t& count)
{
    std::string text;
    // thread-self gives the network namespace of the calling thread; /proc/net would give that of
    // the process's main thread, which can differ.
    if (read_file("/proc/thread-self/net/snmp", 16384, text) != 0) return false;
    // Two lines "Udp: ..." : the names, then the values, in the same order.
    const std::size_t names = text.find("\nUdp: ");
    if (names == std::string::npos) return false;
    const std::size_t values = text.find("\nUdp: ", names + 1);
    if (values == std::string::npos) return false;
    // The 6 is the length of "\nUdp: ", and names + 1 steps over the newline that was matched.
    // With the match at 100 and the next newline at 180, this takes 74 characters from 106 on, up
    // to the one before the newline.
    const std::string name_line = text.substr(names + 6, text.find('\n', names + 1) - names - 6);
    const std::string value_line = text.substr(values + 6, text.find('\n', values + 1) - values - 6);
    std::size_t field = 0, at = 0;
    // The break leaves `field` as the zero-based column, because ++field is skipped. The name is
    // compared before the test for the end of the line, so a match in the last column counts.
    for (std::size_t start = 0; start <= name_line.size(); ++field) {
        std::size_t end = name_line.find(' ', start);
        if (end == std::string::npos) end = name_line.size();
        if (name_line.compare(start, end - start, "InCsumErrors") == 0) break;
        start = end + 1;
        if (end == name_line.size()) return false;
    }
    // Steps over one space for each column before the wanted one: for field 6, `at` ends just
    // behind the sixth space.
    for (std::size_t i = 0; i < field; ++i) {
        at = value_line.find(' ', at);
        if (at == std::string::npos) return false;
        ++at;
    }
    char* end = nullptr;
    count = std::strtoull(value_line.c_str() + at, &end, 10);
    // strtoull leaves `end` at the start when it finds no digits; that tells a missing number from
    // a real 0.
    return end != value_line.c_str() + at;
}

// Returns 0 when the limit cannot be read, so 0 means unknown here.
std::size_t receive_area_limit()
{
    FILE* f = std::fopen("/proc/sys/net/core/rmem_max", "re");
    if (!f) return 0;
    unsigned long long limit = 0;
    const bool read = std::fscanf(f, "%llu", &limit) == 1;
    std::fclose(f);
    return read ? static_cast<std::size_t>(limit) : 0;
}

int udp_socket()
{
    // The socket itself is a blocking one; the send and receive calls below avoid waiting by
    // passing MSG_DONTWAIT each time.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    return fd >= 0 ? fd : failure();
}

void close_socket(int fd) { close(fd); }

int set_int_option(int fd, int level, int name, int value)
{
    return setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : failure();
}

int share_port(int fd) { return set_int_option(fd, SOL_SOCKET, SO_REUSEADDR, 1); }

int allow_broadcast(int fd) { return set_int_option(fd, SOL_SOCKET, SO_BROADCAST, 1); }

int bind_to_device(int fd, const char* interface)
{
    return setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface,
                      static_cast<socklen_t>(std::strlen(interface))) == 0
               ? 0
               : failure();
}

int set_ttl(int fd, int ttl) { return set_int_option(fd, IPPROTO_IP, IP_TTL, ttl); }

// A socket holds one classic filter at a time, so this and attach_sample_filter replace each
// other's. The kernel copies the program during the call, which is why it may live on the stack.
int attach_drop_filter(int fd)
{
    // One classic BPF instruction, "ret 0": keep no bytes of anything.
    sock_filter drop_all[1] = {{BPF_RET | BPF_K, 0, 0, 0}};
    sock_fprog program{1, drop_all};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : failure();
}

// Removes whichever filter is attached, a sampling filter included, so sampling has to be set up
// after this call.
int detach_drop_filter(int fd)
{
    // The kernel ignores the value but wants one of an int's size; ENOENT: none attached.
    const int error = set_int_option(fd, SOL_SOCKET, SO_DETACH_FILTER, 0);
    return error == -ENOENT ? 0 : error;
}

sockaddr_in socket_address(std::uint32_t ip, std::uint16_t port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(ip);
    address.sin_port = htons(port);
    return address;
}

int bind_port(int fd, std::uint16_t port)
{
    // Bound to the port on any address: a UDP socket bound to one unicast address would not be
    // given broadcasts on Linux.
    const sockaddr_in local = socket_address(INADDR_ANY, port);
    return bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0 ? 0 : failure();
}

// Sends nothing: for UDP it fixes the destination of send() and limits what is received to
// datagrams from that address and port.
int connect_to(int fd, std::uint32_t ip, std::uint16_t port)
{
    const sockaddr_in remote = socket_address(ip, port);
    return connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) == 0 ? 0 : failure();
}

// Connecting to AF_UNSPEC dissolves the association. Afterwards send_connected has no destination,
// so datagrams must go through send_from.
int unconnect(int fd)
{
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    return connect(fd, &none, sizeof none) == 0 ? 0 : failure();
}

// After connect_to this is the source address the kernel chose for the route; on a socket only
// bound by bind_port it is 0.
int local_address(int fd, std::uint32_t& ip)
{
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return failure();
    ip = ntohl(local.sin_addr.s_addr);
    return 0;
}

int set_no_checksum(int fd, bool on)
{
    // SO_NO_CHECK: the checksum field of datagrams sent is 0.
    return set_int_option(fd, SOL_SOCKET, SO_NO_CHECK, on ? 1 : 0);
}

// A return of 0 does not promise the full size: SO_RCVBUF clips to the limit without an error.
// What was granted has to be read back with receive_area().
int set_receive_area(int fd, std::size_t bytes)
{
    const int size = static_cast<int>(bytes);
    // Beyond net.core.rmem_max, with CAP_NET_ADMIN.
    if (set_int_option(fd, SOL_SOCKET, SO_RCVBUFFORCE, size) == 0) return 0;
    // Without it: as much as rmem_max allows.
    return set_int_option(fd, SOL_SOCKET, SO_RCVBUF, size);
}

int count_drops(int fd, std::uint32_t& counter_now)
{
    // Every datagram queued after a drop carries the kernel's drop counter.
    if (const int error = tell_drops(fd, true); error != 0) return error;
    return read_drop_counter(fd, counter_now);
}

int tell_drops(int fd, bool on) { return set_int_option(fd, SOL_SOCKET, SO_RXQ_OVFL, on ? 1 : 0); }

int read_drop_counter(int fd, std::uint32_t& counter_now)
{
    std::uint32_t memory[SK_MEMINFO_VARS] = {};
    socklen_t length = sizeof memory;
    counter_now = 0;
    if (getsockopt(fd, SOL_SOCKET, SO_MEMINFO, memory, &length) != 0) return failure();
    // The kernel writes back how many bytes it filled. If the drop counter is not among them, the
    // result is 0 and still a success.
    if (length > SK_MEMINFO_DROPS * sizeof memory[0]) counter_now = memory[SK_MEMINFO_DROPS];
    return 0;
}

int stamp_arrivals(int fd)
{
    // Every datagram taken carries the time the kernel received it.
    return set_int_option(fd, SOL_SOCKET, SO_TIMESTAMPNS, 1);
}

// The wall clock now, for a datagram that came without its time stamp.
std::uint64_t realtime_ns()
{
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0) return 0;
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

std::size_t receive_area(int fd)
{
    int size = 0;
    socklen_t length = sizeof size;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0 || size < 0) return 0;
    return static_cast<std::size_t>(size);
}

// Must directly follow the send call, as failure() reads errno. A count other than `len` is
// reported as an error too, so 0 means the whole datagram was taken.
int sent_whole(ssize_t sent, std::size_t len)
{
    if (sent < 0) return failure();
    return static_cast<std::size_t>(sent) == len ? 0 : -EMSGSIZE;
}

int send_connected(int fd, const void* data, std::size_t len)
{
    return sent_whole(send(fd, data, len, MSG_DONTWAIT | MSG_NOSIGNAL), len);
}

// Names destination, source and interface with each datagram, so it needs no connected socket and
// does not depend on the source address the kernel would choose.
int send_from(int fd, const void* data, std::size_t len, std::uint32_t ip, std::uint16_t port,
              std::uint32_t source, unsigned interface_index)
{
    sockaddr_in destination = socket_address(ip, port);
    // One IP_PKTINFO control message: the source address and the outgoing interface.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    // iovec has no const form; sendmsg only reads the payload.
    iovec payload{const_cast<void*>(data), len};
    msghdr message{};
    message.msg_name = &destination;
    message.msg_namelen = sizeof destination;
    message.msg_iov = &payload;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    // cmsg_len leaves out the trailing padding that msg_controllen includes: 28 against 32 bytes
    // on a 64-bit system.
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_ifindex = static_cast<int>(interface_index);
    // When sending, ipi_spec_dst is the source address, despite its name.
    info.ipi_spec_dst.s_addr = htonl(source);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    return sent_whole(sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL), len);
}

int receive(int fd, UdpDatagram* out, int max, std::uint32_t& drops, bool& drops_seen, bool stamped,
            bool controls)
{
    mmsghdr messages[udp_receive_batch];
    iovec buffers[udp_receive_batch];
    sockaddr_in sources[udp_receive_batch];
    alignas(cmsghdr) unsigned char
        control[udp_receive_batch][CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
    for (int i = 0; i < max; ++i) {
        buffers[i] = {out[i].data, sizeof out[i].data};
        messages[i] = {};
        messages[i].msg_hdr.msg_name = &sources[i];
        messages[i].msg_hdr.msg_namelen = sizeof sources[i];
        messages[i].msg_hdr.msg_iov = &buffers[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        if (controls) {
            messages[i].msg_hdr.msg_control = control[i];
            messages[i].msg_hdr.msg_controllen = sizeof control[i];
        }
    }
    // MSG_TRUNC: each msg_len is the datagram's real payload length, also when
    // only its first 16 bytes fit.
    const int taken = recvmmsg(fd, messages, static_cast<unsigned>(max), MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (taken < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : failure();
    for (int i = 0; i < taken; ++i) {
        const unsigned length = messages[i].msg_len;
        out[i].length = length;
        out[i].copied = std::min<unsigned>(length, sizeof out[i].data);
        out[i].source = ntohl(sources[i].sin_addr.s_addr);
        out[i].source_port = ntohs(sources[i].sin_port);
        out[i].received_ns = 0;
        msghdr& header = messages[i].msg_hdr;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL &&
                c->cmsg_len >= CMSG_LEN(sizeof(std::uint32_t))) {
                std::memcpy(&drops, CMSG_DATA(c), sizeof drops);
                drops_seen = true;
            } else if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
                       c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
                timespec stamp{};
                std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
                out[i].received_ns = static_cast<std::uint64_t>(stamp.tv_sec) * 1'000'000'000ull +
                                     static_cast<std::uint64_t>(stamp.tv_nsec);
            }
        }
        if (stamped && out[i].received_ns == 0) out[i].received_ns = realtime_ns();
    }
    return taken;
}

int receive_into(int fd, void* data, std::size_t most, UdpDatagram& meta, bool stamped)
{
    iovec buffer{data, most};
    sockaddr_in source{};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(timespec))];
    msghdr header{};
    header.msg_name = &source;
    header.msg_namelen = sizeof source;
    header.msg_iov = &buffer;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // MSG_TRUNC: the result is the real payload length, also when it did not fit.
    const ssize_t n = recvmsg(fd, &header, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : failure();
    meta.length = static_cast<unsigned>(n);
    meta.copied = static_cast<unsigned>(std::min<std::size_t>(static_cast<std::size_t>(n), most));
    meta.source = ntohl(source.sin_addr.s_addr);
    meta.source_port = ntohs(source.sin_port);
    meta.received_ns = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
            c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
            timespec stamp{};
            std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
            meta.received_ns = static_cast<std::uint64_t>(stamp.tv_sec) * 1'000'000'000ull +
                               static_cast<std::uint64_t>(stamp.tv_nsec);
        }
    if (stamped && meta.received_ns == 0) meta.received_ns = realtime_ns();
    return 1;
}

// `count` may be at most 1 + udp_wait_max_extra, the size of the array. poll skips negative
// descriptors, so entries of -1 may stay in the list. The result is 0 for a ready descriptor, a
// timeout and a signal alike; the caller finds out which by trying to read.
int wait_readable(const int* fds, int count, int timeout_ms)
{
    pollfd watched[1 + udp_wait_max_extra];
    for (int i = 0; i < count; ++i)
        watched[i] = {fds[i], POLLIN, 0};
    // EINTR: a signal arrived; the caller looks at what it means.
    if (poll(watched, static_cast<nfds_t>(count), timeout_ms) < 0 && errno != EINTR) return failure();
    return 0;
}

// Leaves `ns` untouched on failure. Being monotonic, it does not jump when the wall clock is set,
// so intervals can be measured with it.
bool monotonic_ns(std::uint64_t& ns)
{
    timespec now{};
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return false;
    ns = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
    return true;
}

// Expects `count` from 0 to udp_sample_most_sources and `one_in` a power of two; neither is
// checked here. The program takes count + 7 instructions, or a single one when count is 0.
// Attaching it replaces the socket's present filter.
int attach_sample_filter(int fd, unsigned one_in, const std::uint32_t* sampled, int count)
{
    // ld [source address]; jeq each sampled source -> sample; keep. sample:
    // ld random; and one_in - 1; jeq 0 -> keep; drop. Jumps count the
    // instructions they skip.
    sock_filter code[udp_sample_most_sources + 8];
    int n = 0;
    constexpr std::uint32_t keep = 0xffffffffu;  // the whole datagram
    if (count == 0) {
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
    } else {
        // The load, `count` comparisons and one "keep" come first. With two sources the
        // comparisons are at 1 and 2, "keep" at 3 and "ld random" at 4; their jumps skip 2 and 1
        // instructions.
        const int sample = count + 2;  // the index of "ld random"
        // SKF_NET_OFF counts from the IP header, where the source address is at byte 12; a plain
        // offset would count from the UDP header. The load yields host byte order, so the sampled
        // addresses are compared without htonl.
        code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 12));
        for (int i = 0; i < count; ++i, ++n)
            code[n] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, sampled[i], static_cast<std::uint8_t>(sample - n - 1), 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
        code[n++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_RANDOM));
        // Tests the low bits of the random number: with one_in 4 the mask is 3, and one value in
        // four gives 0. For 6 the mask would be 5, which passes one in four, hence the power of
        // two. With 1 the mask is 0 and everything is kept.
        code[n++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, one_in - 1);
        code[n++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 1, 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, 0);
        code[n++] = BPF_STMT(BPF_RET | BPF_K, keep);
    }
    const sock_fprog program{static_cast<unsigned short>(n), code};
    return setsockopt(fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0 ? 0 : failure();
}

}  // namespace netstack_kernel
