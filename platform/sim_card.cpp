// SPDX-License-Identifier: MIT
// The simulated card and its encoder sources. Past 400 lines for a reason: the
// file-mapped encoders and the SIGBUS handling of their page (shortened file,
// unreadable file, replaced file) are one piece, kept beside the card they feed.

#include "platform/sim_card.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstddef>
#include <numbers>

#include "platform/ls7266.h"

namespace {

constexpr int file_bytes = 16;  // four little-endian int32 edge counts

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// ---- pages a fault swaps for zeros -------------------------------------------
//
// A shared mapping of a file faults (SIGBUS) where the file no longer reaches,
// and a file shortened to nothing leaves nothing of its first page. It also
// faults when the file's page cannot be brought in at all (an I/O error of a
// network or FUSE file, a full tmpfs that cannot give a hole its page). The
// handler tells the two apart by the file's size: shorter than the counts, the
// faulting page of the encoders is swapped for a private page of zeros (what is
// no longer in the file reads 0); of full size, for a private page that holds
// the last counts read, so that the axes stand where they were instead of
// jumping to zero, and the error is noted for the encoders to report. Either
// way the load that faulted runs again on the new page; the encoders see the
// swap at their next look and map the file again when it can be read. Any
// other fault goes on to whatever took SIGBUS before, by default the end of
// the program.

constexpr int guard_slots = 16;

struct GuardedPage {
    std::atomic<std::uintptr_t> start{0};  // 0: the slot is free
    std::atomic<bool> zeros{true};         // the page shows zeros or held counts, not the file
    std::atomic<int> fd{-1};               // the file the page shows, for its size
    std::atomic<bool> io_error{false};     // a fault on the file of full size
    std::atomic<std::uint32_t> held[4];    // the counts last read, as the file holds them
};

GuardedPage guarded_pages[guard_slots];
std::size_t page_bytes = 0;  // set before the handler is installed
struct sigaction earlier_bus_action {};

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "a signal handler reads and writes the slots");

void pass_on_bus_error(int signal_number, siginfo_t* info, void* context)
{
    if (earlier_bus_action.sa_flags & SA_SIGINFO) {
        earlier_bus_action.sa_sigaction(signal_number, info, context);
        return;
    }
    if (earlier_bus_action.sa_handler != SIG_DFL && earlier_bus_action.sa_handler != SIG_IGN) {
        earlier_bus_action.sa_handler(signal_number);
        return;
    }
    if (earlier_bus_action.sa_handler == SIG_IGN && info->si_code <= 0)
        return;  // a sent one, ignored as before; a fault cannot be ignored
    // The default action: a fault strikes again when the handler returns, a
    // signal that was sent is sent again; either now ends the program.
    signal(SIGBUS, SIG_DFL);
    if (info->si_code <= 0) raise(signal_number);
}

extern "C" void on_bus_error(int signal_number, siginfo_t* info, void* context)
{
    if (info->si_code > 0) {  // a fault, not a signal sent by someone
        const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
        for (GuardedPage& page : guarded_pages) {
            const std::uintptr_t start = page.start.load(std::memory_order_acquire);
            if (start == 0 || address - start >= page_bytes) continue;
            const int saved_errno = errno;
            struct stat st {};
            const int fd = page.fd.load(std::memory_order_acquire);
            const bool full_size = fd >= 0 && fstat(fd, &st) == 0 && st.st_size >= file_bytes;
            void* swapped = mmap(reinterpret_cast<void*>(start), page_bytes,
                                 full_size ? PROT_READ | PROT_WRITE : PROT_READ,
                                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
            if (swapped != MAP_FAILED && full_size) {
                auto* counts = static_cast<std::uint32_t*>(swapped);
                for (int channel = 0; channel < 4; ++channel)
                    counts[channel] = page.held[channel].load(std::memory_order_relaxed);
                // Read only either way; a failure leaves it writable, no harm.
                mprotect(swapped, page_bytes, PROT_READ);
                page.io_error.store(true, std::memory_order_release);
            }
            errno = saved_errno;
            if (swapped == MAP_FAILED) break;
            page.zeros.store(true, std::memory_order_release);
            return;  // the load runs again, on zeros or the held counts
        }
    }
    pass_on_bus_error(signal_number, info, context);
}

// Installs the handler, once. Returns 0 or the errno of the call that failed.
int guard_pages()
{
    static const int error = [] {
        page_bytes = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        return sigaction(SIGBUS, &action, &earlier_bus_action) == 0 ? 0 : errno;
    }();
    return error;
}

}  // namespace

// ---- file-mapped encoders ----------------------------------------------------

FileEncoders::FileEncoders(Clock clock) : clock_(clock) {}

FileEncoders::~FileEncoders()
{
    release_page();
    close_file();
}

std::uint64_t FileEncoders::coarse_monotonic_ms()
{
    timespec now{};
    // Cannot fail on Linux; the vDSO answers it whatever the clock source.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
}

int FileEncoders::open(const char* path)
{
    const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    struct stat st {};
    int error = 0;
    if (fstat(fd, &st) != 0 || (st.st_size < file_bytes && ftruncate(fd, file_bytes) != 0)) error = errno;
    if (error == 0 && counts_ == nullptr) error = claim_page();
    if (error == 0) error = show_file(fd, file_bytes);
    if (error != 0) {
        close(fd);  // read only so far: nothing to lose in the close
        release_page();
        close_file();
        return error;
    }
    close_file();
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    path_ = path;
    next_look_ = clock_() + look_interval_ms;
    return 0;
}

std::int32_t FileEncoders::edges(int channel)
{
    if (counts_ == nullptr) return 0;
    if (--samples_to_clock_read_ == 0) {
        samples_to_clock_read_ = samples_per_clock_read;
        if (const std::uint64_t now = clock_(); now >= next_look_) {
            look(now);
            if (counts_ == nullptr) return 0;
        }
    }
    // One aligned load of the whole count: the old count or the new one.
    std::uint32_t value = __atomic_load_n(counts_ + channel, __ATOMIC_RELAXED);
    guarded_pages[guard_].held[channel].store(value, std::memory_order_relaxed);  // what a fault holds
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap32(value);
    return static_cast<std::int32_t>(value);
}

void FileEncoders::look(std::uint64_t now)
{
    next_look_ = now + look_interval_ms;
    struct stat st {};
    if (stat(path_.c_str(), &st) != 0)
        return;  // nothing there (being replaced), or nothing to be seen: the file in use stays
    if (st.st_dev != device_ || st.st_ino != inode_) {
        follow();
        return;
    }
    GuardedPage& page = guarded_pages[guard_];
    const bool zeros = page.zeros.load(std::memory_order_acquire);
    if (page.io_error.exchange(false, std::memory_order_acq_rel)) {
        if (!io_error_reported_) {
            notice_ = "encoder file " + path_ +
                      " cannot be read (a fault on a file of full size): the counts stand where they were";
            io_error_reported_ = true;
        }
        next_look_ = now + io_error_retry_ms;  // not a fault every few milliseconds
        return;
    }
    if (!zeros) io_error_reported_ = false;  // read again: a new error is told again
    if (st.st_size > 0 && zeros)
        show_file(fd_, st.st_size);  // long enough again; failing, zeros until the next look
    else if (st.st_size == 0 && !zeros)
        show_zeros();  // before a sample faults on it
}

void FileEncoders::follow()
{
    // Not blocking on whatever else may have been put at the path (a pipe).
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return;  // gone again, or not to be read: the next look tries again
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || show_file(fd, st.st_size) != 0) {
        guarded_pages[guard_].fd.store(fd_, std::memory_order_release);
        close(fd);  // read only: nothing to lose in the close
        return;
    }
    close_file();
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
}

int FileEncoders::claim_page()
{
    if (int error = guard_pages(); error != 0) return error;
    void* page = mmap(nullptr, page_bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return errno;
    for (int slot = 0; slot < guard_slots; ++slot) {
        std::uintptr_t free = 0;
        if (guarded_pages[slot].start.compare_exchange_strong(free, reinterpret_cast<std::uintptr_t>(page))) {
            guarded_pages[slot].zeros.store(true, std::memory_order_release);
            guarded_pages[slot].io_error.store(false, std::memory_order_release);
            guard_ = slot;
            counts_ = static_cast<const std::uint32_t*>(page);
            return 0;
        }
    }
    munmap(page, page_bytes);  // ours and whole: cannot fail
    return EMFILE;
}

void FileEncoders::release_page()
{
    if (counts_ == nullptr) return;
    guarded_pages[guard_].fd.store(-1, std::memory_order_release);
    guarded_pages[guard_].start.store(0, std::memory_order_release);
    munmap(const_cast<std::uint32_t*>(counts_), page_bytes);  // ours and whole: cannot fail
    counts_ = nullptr;
    guard_ = -1;
}

int FileEncoders::show_file(int fd, off_t size)
{
    if (size == 0) {
        show_zeros();  // nothing to map until the file holds bytes
        return 0;
    }
    GuardedPage& page = guarded_pages[guard_];
    page.fd.store(fd, std::memory_order_release);
    page.zeros.store(false,
                     std::memory_order_release);  // before the map: a fault right after it sets it again
    if (mmap(const_cast<std::uint32_t*>(counts_), page_bytes, PROT_READ, MAP_SHARED | MAP_FIXED, fd, 0) ==
        MAP_FAILED) {
        const int error = errno;
        show_zeros();
        return error;
    }
    return 0;
}

void FileEncoders::show_zeros()
{
    if (mmap(const_cast<std::uint32_t*>(counts_), page_bytes, PROT_READ,
             MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED) {
        // The page may be gone with the failed map: read nothing from it again.
        release_page();
        return;
    }
    guarded_pages[guard_].zeros.store(true, std::memory_order_release);
}

const char* FileEncoders::take_notice()
{
    if (notice_.empty()) return nullptr;
    taken_notice_.swap(notice_);
    notice_.clear();
    return taken_notice_.c_str();
}

void FileEncoders::close_file()
{
    if (fd_ >= 0) close(fd_);  // read only: nothing to lose in the close
    fd_ = -1;
}

// ---- demo encoders -----------------------------------------------------------

namespace {

struct DemoPath {
    double amplitude;  // edges
    double period_seconds;
};

constexpr DemoPath demo_paths[4] = {
    {4000.0, 40.0},
    {2500.0, 27.0},
    {1500.0, 61.0},
    {3000.0, 33.0},
};

constexpr double demo_rest_seconds = 1.0;
constexpr double jitter_slots_per_second = 20.0;

// -2..2 edges, the same for the whole of one time slot of one channel.
int jitter(std::int64_t slot, int channel)
{
    std::uint64_t h = static_cast<std::uint64_t>(slot) * 4 + static_cast<std::uint64_t>(channel);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    h *= 0xc4ceb9fe1a85ec53ULL;
    h ^= h >> 33;
    return static_cast<int>(h % 5) - 2;
}

}  // namespace

DemoEncoders::DemoEncoders() : start_seconds_(monotonic_seconds()) {}

std::int32_t DemoEncoders::edges(int channel)
{
    double t = monotonic_seconds() - start_seconds_ - demo_rest_seconds;
    if (t <= 0.0) return 0;
    const DemoPath& path = demo_paths[channel];
    double position = path.amplitude * std::sin(2.0 * std::numbers::pi * t / path.period_seconds);
    auto slot = static_cast<std::int64_t>(t * jitter_slots_per_second);
    return static_cast<std::int32_t>(std::lround(position)) + jitter(slot, channel);
}

// ---- the card ----------------------------------------------------------------

SimCard::SimCard(EncoderSource& encoders, bool second_device_present)
    : encoders_(encoders), second_device_present_(second_device_present)
{
}

SimCard::SimCard(std::unique_ptr<EncoderSource> encoders, bool second_device_present)
    : owned_(std::move(encoders)), encoders_(*owned_), second_device_present_(second_device_present)
{
}

int SimCard::answering_channel(std::uint16_t port) const
{
    const int n = ls7266_channel_of(port);
    if (n == 0 || (n > LS7266_DEVICE_CHANNELS && !second_device_present_)) return -1;
    return n - 1;
}

std::uint8_t SimCard::in(std::uint16_t port)
{
    const int channel = answering_channel(port);
    if (channel < 0) return open_bus_byte;
    if (ls7266_is_control(port)) return LS7266_FLAGS_CLEAR;  // the flags are not modelled
    Channel& ch = channels_[channel];
    std::uint8_t value = static_cast<std::uint8_t>(ch.latch >> (8 * ch.byte_pointer));
    ch.byte_pointer = (ch.byte_pointer + 1) % LS7266_REGISTER_BYTES;
    return value;
}

void SimCard::out(std::uint16_t port, std::uint8_t value)
{
    const int channel = answering_channel(port);
    if (channel < 0) return;
    if (ls7266_is_control(port)) {
        if (value & LS7266_BOTH) {
            const int first = channel - channel % LS7266_DEVICE_CHANNELS;
            for (int c = first; c < first + LS7266_DEVICE_CHANNELS; ++c)
                control(c, value);
        } else {
            control(channel, value);
        }
        return;
    }
    Channel& ch = channels_[channel];
    int shift = 8 * ch.byte_pointer;
    ch.preset = (ch.preset & ~(std::uint32_t{0xFF} << shift)) | std::uint32_t{value} << shift;
    ch.byte_pointer = (ch.byte_pointer + 1) % LS7266_REGISTER_BYTES;
}

void SimCard::control(int channel, std::uint8_t value)
{
    Channel& ch = channels_[channel];
    std::uint8_t field = value & LS7266_VALUE_MASK;
    switch (value & LS7266_SELECT_MASK) {
    case LS7266_RLD: {
        std::uint8_t reset = field & LS7266_RLD_RESET_MASK;
        std::uint8_t transfer = field & LS7266_RLD_TRANSFER_MASK;
        if (reset == LS7266_RLD_RESET_CNTR || transfer == LS7266_RLD_PR_TO_CNTR ||
            transfer == LS7266_RLD_CNTR_TO_OL)
            catch_up(channel);
        if (field & LS7266_RLD_RESET_BP) ch.byte_pointer = 0;
        if (reset == LS7266_RLD_RESET_CNTR) ch.counter = 0;
        if (transfer == LS7266_RLD_PR_TO_CNTR)
            ch.counter = ch.preset;
        else if (transfer == LS7266_RLD_CNTR_TO_OL)
            ch.latch = ch.counter;
        else if (transfer == LS7266_RLD_PR0_TO_PSC)
            ch.prescaler = static_cast<std::uint8_t>(ch.preset & 0xFF);
        break;
    }
    case LS7266_CMR:
        catch_up(channel);  // movement so far counts in the old mode
        ch.count_mode = field;
        break;
    case LS7266_IOR:
        catch_up(channel);  // movement so far counts (or not) as inputs were
        ch.io_control = field;
        break;
    case LS7266_IDR:
        ch.index_control = field;
        break;
    }
}

void SimCard::catch_up(int channel)
{
    Channel& ch = channels_[channel];
    std::int32_t now = encoders_.edges(channel);
    if (ch.io_control & LS7266_IOR_ENABLE_AB) {
        int shift = 0;  // x4 and non-quadrature: every edge
        if ((ch.count_mode & LS7266_CMR_QUADRATURE_MASK) == LS7266_CMR_QUADRATURE_X2)
            shift = 1;
        else if ((ch.count_mode & LS7266_CMR_QUADRATURE_MASK) == LS7266_CMR_QUADRATURE_X1)
            shift = 2;
        std::int64_t counts = (std::int64_t{now} >> shift) - (std::int64_t{ch.seen_edges} >> shift);
        ch.counter = (ch.counter + static_cast<std::uint32_t>(counts)) & LS7266_COUNTER_MASK;
    }
    ch.seen_edges = now;
}
