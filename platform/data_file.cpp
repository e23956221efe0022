// SPDX-License-Identifier: MIT
#include "platform/data_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <algorithm>
#include <vector>

namespace {

// path.N's N when name is the base name of path, a dot and a number without
// leading zeros, and then the companion suffix or nothing; 0 otherwise.
unsigned long number_of(const std::string& base, const char* name, const char* companion)
{
    const std::size_t length = base.size();
    if (base.compare(0, length, name, 0, length) != 0 || name[length] != '.') return 0;
    const char* digits = name + length + 1;
    if (*digits < '1' || *digits > '9') return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(digits, &end, 10);
    if (errno != 0) return 0;
    if (*end == '\0') return n;
    return companion != nullptr && std::strcmp(end, companion) == 0 ? n : 0;
}

// The entry at path + companion, if any, to kept + companion.
int keep_companion(const std::string& path, const std::string& kept, const char* companion)
{
    if (companion == nullptr) return 0;
    const std::string from = path + companion, to = kept + companion;
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return -errno;
    if (::link(from.c_str(), to.c_str()) != 0) return -errno;
    return ::unlink(from.c_str()) == 0 ? 0 : -errno;
}

// The number for the next path.N (and path.N + companion): one more than the
// highest there, or, when the highest is the largest number there is, the
// lowest one free.
int next_number(const std::string& path, unsigned long& next, const char* companion)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return -errno;
    std::vector<unsigned long> taken;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (entry == nullptr) break;
        if (const unsigned long n = number_of(base, entry->d_name, companion); n != 0) taken.push_back(n);
    }
    const int error = errno;
    ::closedir(dir);
    if (error != 0) return -error;
    std::sort(taken.begin(), taken.end());
    if (taken.empty() || taken.back() < ULONG_MAX) {
        next = taken.empty() ? 1 : taken.back() + 1;
        return 0;
    }
    next = 1;
    for (const unsigned long n : taken) {
        if (n > next) break;
        if (n == next) ++next;  // every number up to ULONG_MAX taken: not on any real disk
    }
    return next == 0 ? -EEXIST : 0;
}

}  // namespace

namespace {

PathKind kind_of(const struct stat& st)
{
    if (S_ISREG(st.st_mode)) return st.st_size == 0 ? PathKind::empty_file : PathKind::file;
    if (S_ISLNK(st.st_mode)) return PathKind::link;
    if (S_ISDIR(st.st_mode)) return PathKind::folder;
    if (S_ISFIFO(st.st_mode)) return PathKind::fifo;
    if (S_ISSOCK(st.st_mode)) return PathKind::socket;
    return PathKind::device;
}

}  // namespace

int open_regular_file(const std::string& path, std::FILE*& file, PathKind& kind)
{
    file = nullptr;
    kind = PathKind::nothing;
    // Without waiting: a FIFO would hold the open until a writer came.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = -errno;
        ::close(fd);
        return error;
    }
    kind = kind_of(st);
    if (kind != PathKind::file && kind != PathKind::empty_file) {
        ::close(fd);
        return 0;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 || (file = ::fdopen(fd, "rb")) == nullptr) {
        const int error = -errno;
        ::close(fd);
        return error;
    }
    return 0;
}

int look_at_path(const std::string& path, PathKind& kind)
{
    kind = PathKind::nothing;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT ? 0 : -errno;
    kind = kind_of(st);
    return 0;
}

int keep_under_next_number(const std::string& path, std::string& kept_as, const char* companion,
                           const char* second_companion)
{
    unsigned long n = 0;
    if (const int error = next_number(path, n, companion); error != 0) return error;
    if (second_companion != nullptr) {
        unsigned long second = 0;
        if (const int error = next_number(path, second, second_companion); error != 0) return error;
        n = std::max(n, second);
    }
    auto keep_both = [&](const std::string& name) {
        const int error = keep_companion(path, name, companion);
        return error != 0 ? error : keep_companion(path, name, second_companion);
    };
    for (;; ++n) {
        if (n == 0) return -EEXIST;  // past the largest number
        const std::string name = path + "." + std::to_string(n);
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) {
            kept_as = name;
            return keep_both(name);
        }
        if (errno == EINVAL || errno == ENOSYS) {
            // A file system without the no-replace rename: a second name, which
            // cannot replace anything either, then the first one goes.
            if (::link(path.c_str(), name.c_str()) == 0) {
                if (::unlink(path.c_str()) != 0) {
                    const int error = errno;
                    ::unlink(name.c_str());
                    return -error;
                }
                kept_as = name;
                return keep_both(name);
            }
        }
        if (errno != EEXIST) return -errno;
        // Taken since the look: the next number.
    }
}

int lock_folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    // The descriptor stays open for the run: the lock lives as long as it does.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -errno;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return 0;
}

int remove_entry(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : -errno; }

int create_new_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

int create_or_replace_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return fd >= 0 ? fd : -errno;
}

int write_all(int fd, const void* data, std::size_t size)
{
    const char* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -errno;
        }
        if (n == 0) return -EIO;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

void cut_to_whole_units(int fd, std::size_t unit)
{
    const off_t end = ::lseek(fd, 0, SEEK_END);
    if (end > 0 && end % static_cast<off_t>(unit) != 0) {
        // Nothing better can be done when this fails too: the write error is
        // reported already.
        if (::ftruncate(fd, end - end % static_cast<off_t>(unit)) != 0) return;
    }
}

void cut_to_size(int fd, unsigned long long size)
{
    unsigned long long now = 0;
    // Nothing better can be done when the cut fails: the caller has its error already.
    if (size_of(fd, now) && now > size && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return;
}

bool size_of(int fd, unsigned long long& size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    size = static_cast<unsigned long long>(st.st_size);
    return true;
}

int cut_to_match(const std::string& a, std::size_t unit_a, const std::string& b, std::size_t unit_b)
{
    struct stat sa {}, sb {};
    if (::lstat(b.c_str(), &sb) != 0) return errno == ENOENT ? 0 : -errno;
    if (::lstat(a.c_str(), &sa) != 0) {
        if (errno != ENOENT) return -errno;
        sa.st_mode = S_IFREG;  // no a: no units
        sa.st_size = 0;
    }
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode)) return 0;
    const unsigned long long keep = static_cast<unsigned long long>(sa.st_size) / unit_a * unit_b;
    if (static_cast<unsigned long long>(sb.st_size) <= keep) return 0;
    return ::truncate(b.c_str(), static_cast<off_t>(keep)) == 0 ? 0 : -errno;
}

std::string current_folder()
{
    char* folder = ::getcwd(nullptr, 0);
    if (folder == nullptr) return {};
    std::string text = folder;
    std::free(folder);
    return text;
}
