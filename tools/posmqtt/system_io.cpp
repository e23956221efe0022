// SPDX-License-Identifier: MIT
// posmqtt's own calls to the system (see system_io.h).

#include "tools/posmqtt/system_io.h"

#include "base/failure.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>

namespace {

// Catches the stop signals, waits on the event loop's sockets and reads the password file. The
// signal handler only counts and writes a byte into stop_pipe; wait_for_events() polls the other
// end beside the sockets, so a signal that arrives just before the poll still ends it.
// catch_stop_signals() has to run first, as it makes the pipe. A secret goes through read_all()
// into a temporary string, and its first line from there to the caller; the temporary copies are
// wiped.
int stop_pipe[2] = {-1, -1};
volatile sig_atomic_t stop_count = 0;

extern "C" void on_stop_signal(int)
{
    // write() may change errno, and the code interrupted here could be about to read its own.
    const int saved_errno = errno;
    if (stop_count < 1000) stop_count = stop_count + 1;
    const char byte = 0;
    const ssize_t written = ::write(stop_pipe[1], &byte, 1);
    (void)written;  // a full pipe is readable already
    errno = saved_errno;
}

// Reads all of a descriptor (at most `limit` bytes) into out.
bool read_all(int fd, std::string& out, std::size_t limit)
{
    char buffer[4096];
    // out holds at most limit bytes before an append of up to 4096, so this capacity is enough:
    // 69632 for a limit of 65536.
    out.reserve(limit + sizeof buffer);  // no copies left behind by a growing string
    bool ok = true;
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            ok = false;
            break;
        }
        out.append(buffer, static_cast<std::size_t>(got));
        // Exactly limit bytes pass; one more fails with EFBIG.
        if (out.size() > limit) {
            errno = EFBIG;
            ok = false;
            break;
        }
    }
    const int saved_errno = errno;
    explicit_bzero(buffer, sizeof buffer);
    errno = saved_errno;
    return ok;
}

}  // namespace

bool catch_stop_signals()
{
    // Non-blocking at both ends: a full pipe cannot hold up the handler, and the drain loop ends
    // once the pipe is empty. The pipe must exist before the handlers that write to it are
    // installed.
    if (pipe2(stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) return false;
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    return sigaction(SIGINT, &action, nullptr) == 0 && sigaction(SIGTERM, &action, nullptr) == 0 &&
           sigaction(SIGHUP, &action, nullptr) == 0 && sigaction(SIGPIPE, &ignore, nullptr) == 0;
}

int stop_signals_seen() { return stop_count; }

bool wait_for_events(const WaitFor& what, int timeout_ms, Woken& woken)
{
    woken = Woken{};
    // poll() skips a negative descriptor and leaves its revents 0, so an absent socket needs no
    // special case.
    pollfd fds[5] = {
        {stop_pipe[0], POLLIN, 0},
        {what.wake_for_datagrams ? what.datagram_fd : -1, POLLIN, 0},
        {what.broker_fd, static_cast<short>(POLLIN | (what.broker_write ? POLLOUT : 0)), 0},
        {what.sparkplug_fd, static_cast<short>(POLLIN | (what.sparkplug_write ? POLLOUT : 0)), 0},
        {what.metrics_fd, POLLIN, 0},
    };
    const int ready = ::poll(fds, 5, timeout_ms);
    // After EINTR woken is all false; the handler's byte still waits in the pipe, and the next
    // call reports the stop.
    if (ready < 0) return errno == EINTR;
    if (fds[0].revents != 0) {
        woken.stop = true;
        char drain[64];
        while (::read(stop_pipe[0], drain, sizeof drain) > 0) {
        }
    }
    woken.datagrams = fds[1].revents != 0;
    woken.broker_read = (fds[2].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    woken.broker_write = (fds[2].revents & POLLOUT) != 0;
    woken.broker_hung_up = (fds[2].revents & (POLLHUP | POLLERR)) != 0;
    woken.sparkplug_read = (fds[3].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
    woken.sparkplug_write = (fds[3].revents & POLLOUT) != 0;
    woken.sparkplug_hung_up = (fds[3].revents & (POLLHUP | POLLERR)) != 0;
    woken.metrics = fds[4].revents != 0;
    return true;
}

int socket_error(int fd)
{
    int error = 0;
    socklen_t length = sizeof error;
    // Reading SO_ERROR also clears it, so a second call for the same failure gives ECONNRESET.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error != 0 ? error : ECONNRESET;
}

std::int64_t wall_clock_us()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

bool read_secret_file(const std::string& path, std::string& secret, bool& others_may_read, std::string& error)
{
    secret.clear();
    others_may_read = false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = cannot("open " + path, errno);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0) {
        error = cannot("read " + path, errno);
        ::close(fd);
        return false;
    }
    // The mode comes from the open descriptor, so it belongs to the very file that is read below.
    others_may_read = (status.st_mode & S_IROTH) != 0;
    std::string text;
    const bool read_ok = read_all(fd, text, 65536);
    // close() may overwrite errno before the message is made from it.
    const int read_errno = errno;
    ::close(fd);
    if (!read_ok) {
        wipe_secret(text);
        error = cannot("read " + path, read_errno);
        return false;
    }
    const std::size_t end = text.find('\n');
    std::size_t length = end == std::string::npos ? text.size() : end;
    // "pw\r\n" has its line break at 3 and gives length 2 once the carriage return is off. Without
    // a line break the whole text counts as the line.
    if (length > 0 && text[length - 1] == '\r') --length;
    if (length == 0) {
        wipe_secret(text);
        error = path + " holds no password on its first line";
        return false;
    }
    secret.assign(text, 0, length);
    wipe_secret(text);
    return true;
}

void wipe_secret(std::string& secret)
{
    // Comes before clear(), while size() still covers the characters. Unlike a plain memset, this
    // call is not optimised away.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}
