// SPDX-License-Identifier: MIT
#include "tests/e2e/files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <fstream>
#include <functional>
#include <iterator>

namespace e2e {

// Feeds a program its encoder counts through a file kept open and rewritten in place, and waits
// for the files a program writes. Both waits pass a predicate to watch_file, which runs the
// inotify loop and keeps the deadline. They differ in that predicate and in the failure text. Each
// predicate stores the last size it saw in a captured variable, so a timeout can report it.
EncoderFile::EncoderFile(std::string path, std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w)
    : path_(std::move(path))
{
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot create " << path_ << ": " << std::strerror(errno);
        return;
    }
    set_counts(x, y, z, w);
}

EncoderFile::~EncoderFile()
{
    if (fd_ >= 0) close(fd_);
}

void EncoderFile::set_counts(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w)
{
    unsigned char bytes[16];
    const std::int32_t counts[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        // Shifting the unsigned value gives the same low-byte-first layout on any host, negative
        // counts included: 1000 (0x3E8) becomes E8 03 00 00, and -2 becomes FE FF FF FF.
        auto v = static_cast<std::uint32_t>(counts[i]);
        for (int b = 0; b < 4; ++b)
            bytes[4 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    // One write of all 16 bytes in place: the reader never sees a shorter file.
    if (pwrite(fd_, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        ADD_FAILURE() << "cannot write " << path_ << ": " << std::strerror(errno);
}

Bytes read_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

namespace {

// Looks at the file with `look` now and after every change in its folder
// (inotify) until it says done or the safeguard's time has passed. False
// with `problem` set when the folder cannot be watched.
bool watch_file(const std::string& path, const std::function<bool()>& look, Timeout timeout, std::string& problem)
{
    const std::size_t slash = path.rfind('/');
    // The folder is watched, not the file, so the file need not exist yet. Keeping the slash turns
    // "/fout" into "/" instead of an empty name.
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int notes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notes < 0) {
        problem = "cannot watch " + folder + ": " + std::strerror(errno);
        return false;
    }
    // The watch is set before the first look, so a change that lands between a look and poll is
    // already queued and wakes poll at once.
    if (inotify_add_watch(notes, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        problem = "cannot watch " + folder + ": " + std::strerror(errno);
        close(notes);
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    bool done = false;
    for (;;) {
        if ((done = look())) break;
        const int left = remaining_ms(deadline);
        if (left <= 0) break;
        pollfd wait{notes, POLLIN, 0};
        if (poll(&wait, 1, left) > 0) {
            char events[4096];
            // Empties the queue, or old events would wake the next poll immediately. The
            // descriptor is non-blocking, so read fails once nothing is left. The events' contents
            // don't matter, as look() checks the file itself.
            while (read(notes, events, sizeof events) > 0) {
            }
        }
    }
    close(notes);
    return done;
}

std::size_t file_size(const std::string& path)
{
    struct stat st {};
    // A file that does not exist yet counts as 0 bytes, so the wait goes on.
    return stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

}  // namespace

::testing::AssertionResult wait_for_file_size(const std::string& path, std::size_t size, Timeout timeout)
{
    std::size_t now = 0;
    std::string problem;
    if (watch_file(path, [&] { return (now = file_size(path)) >= size; }, timeout, problem))
        return ::testing::AssertionSuccess();
    // An empty problem means the time ran out, not that the watch failed.
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    return ::testing::AssertionFailure() << path << " holds " << now << " bytes, not " << size << " or more";
}

::testing::AssertionResult wait_for_file_end(const std::string& path, const Bytes& end, Timeout timeout)
{
    std::size_t now = 0;
    auto ends_so = [&] {
        now = file_size(path);
        // Keeps the unsigned subtraction below from wrapping, as 10 - 16 would.
        if (now < end.size()) return false;
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(now - end.size()));
        Bytes last(end.size());
        in.read(reinterpret_cast<char*>(last.data()), static_cast<std::streamsize>(last.size()));
        return in.gcount() == static_cast<std::streamsize>(last.size()) && last == end;
    };
    std::string problem;
    if (watch_file(path, ends_so, timeout, problem)) return ::testing::AssertionSuccess();
    if (!problem.empty()) return ::testing::AssertionFailure() << problem;
    return ::testing::AssertionFailure() << path << " (" << now << " bytes) does not end with the "
                                         << end.size() << " bytes awaited";
}

}  // namespace e2e
