// SPDX-License-Identifier: MIT
// Loaded into a program with LD_PRELOAD: setsockopt refuses to stamp the
// arrival of datagrams (SO_TIMESTAMP, SO_TIMESTAMPNS), as a kernel or a
// sandbox may, with EPERM; every other option goes through to the C library.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    using Real = int (*)(int, int, int, const void*, socklen_t);
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "setsockopt"));
    if (level == SOL_SOCKET && (name == SO_TIMESTAMP || name == SO_TIMESTAMPNS)) {
        errno = EPERM;
        return -1;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fd, level, name, value, length);
}
