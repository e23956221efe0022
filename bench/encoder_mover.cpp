// SPDX-License-Identifier: MIT
// encoder_mover PATH SECONDS [INTERVAL_NS]
//
// Moves the simulated encoders of COUNTER_CARD=sim:PATH for SECONDS seconds (at
// most 60): the four edge counts in the file are rewritten in place, through a
// shared mapping, each in one aligned 32-bit store, every INTERVAL_NS
// nanoseconds (default 1000; 0: as fast as it can), more often than the sender
// passes, so that every pass reads counts that differ from the pass before on
// every axis. The counts sweep back and
// forth within a few tens of thousands of edges. Leaves the file at zero.
//
// Between two rewrites the mover spins on the clock instead of sleeping: a
// sleep is far coarser than a microsecond.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

double now_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Little-endian, as the card reads it, in one aligned store: the card reads
// the old count or the new one, never a mix.
void store(std::uint32_t* at, std::int32_t value)
{
    auto v = static_cast<std::uint32_t>(value);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
    __atomic_store_n(at, v, __ATOMIC_RELAXED);
}

// A breath between two looks at the clock.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: encoder_mover PATH SECONDS [INTERVAL_NS]\n");
        return 2;
    }
    double seconds = std::atof(argv[2]);
    if (!(seconds > 0)) seconds = 1;
    if (seconds > 60) seconds = 60;
    const double interval = argc == 4 ? std::atof(argv[3]) * 1e-9 : 1e-6;

    const int fd = open(argv[1], O_RDWR | O_CLOEXEC);
    struct stat file {};
    if (fd < 0 || fstat(fd, &file) != 0 || (file.st_size < 16 && ftruncate(fd, 16) != 0)) {
        std::fprintf(stderr, "encoder_mover: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    void* mapped = mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (mapped == MAP_FAILED) {
        std::fprintf(stderr, "encoder_mover: cannot map %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    auto* counts = static_cast<std::uint32_t*>(mapped);

    const std::int32_t step[4] = {1, 3, -2, 5};
    constexpr std::int32_t reach = 40000;
    std::int32_t count[4] = {0, 0, 0, 0};
    std::int32_t direction[4] = {1, 1, 1, 1};
    std::uint64_t writes = 0;
    const double start = now_seconds();
    const double end = start + seconds;
    double next = start;
    for (double now = start; now < end; now = now_seconds()) {
        if (now < next) {
            relax();
            continue;
        }
        next += interval;
        if (next < now) next = now;  // fell behind (descheduled): no catching up in a burst
        for (int a = 0; a < 4; ++a) {
            count[a] += direction[a] * step[a];
            if (count[a] > reach || count[a] < -reach) direction[a] = -direction[a];
            store(counts + a, count[a]);
        }
        ++writes;
    }
    for (int a = 0; a < 4; ++a)
        store(counts + a, 0);
    munmap(mapped, 16);
    close(fd);
    std::printf("moved %llu times in %.3f s\n", static_cast<unsigned long long>(writes),
                now_seconds() - start);
    return 0;
}
