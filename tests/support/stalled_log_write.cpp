// SPDX-License-Identifier: MIT
// Preloaded into poslog by a test: a write() to a file named "fout" never
// returns, as on a file server that has gone away. Signals still run their
// handlers meanwhile; every other write goes through.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

extern "C" ssize_t write(int fd, const void* data, size_t size)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static Write real_write = nullptr;
    if (real_write == nullptr) real_write = reinterpret_cast<Write>(dlsym(RTLD_NEXT, "write"));
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path);
    if (n >= 5 && std::memcmp(path + n - 5, "/fout", 5) == 0)
        for (;;)
            pause();
    return real_write(fd, data, size);
}
