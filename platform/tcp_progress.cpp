// SPDX-License-Identifier: MIT
// The kernel's count of what a TCP peer acknowledged (see tcp_progress.h).

#include "platform/tcp_progress.h"

#include <netinet/in.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cstddef>

// Fills progress from two kernel queries, TCP_INFO and then SIOCOUTQ, and only after both succeed,
// so a failure leaves the caller's values untouched.
bool tcp_send_progress(int fd, TcpSendProgress& progress)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return false;
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0) return false;
    // A kernel with a shorter tcp_info lowers length; unless the field lies wholly within it, the
    // count is 0.
    progress.acknowledged = length >= offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked
                                ? info.tcpi_bytes_acked
                                : 0;
    progress.queued = queued > 0 ? static_cast<std::uint64_t>(queued) : 0;
    return true;
}
