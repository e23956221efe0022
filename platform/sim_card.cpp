#include "platform/sim_card.h"

#include <cerrno>
#include <cmath>
#include <numbers>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr int file_bytes = 16;  // four little-endian int32 edge counts

constexpr std::uint16_t first_port = 0x220;
constexpr std::uint16_t port_count = 8;

// The device's side of the control byte.
constexpr std::uint8_t both_channels = 0x80;   // bit 7: apply to both channels
constexpr std::uint8_t select_mask = 0x60;     // bits 6-5: register select
constexpr std::uint8_t select_reset_load = 0x00;
constexpr std::uint8_t select_count_mode = 0x20;
constexpr std::uint8_t select_io_control = 0x40;
constexpr std::uint8_t select_index_control = 0x60;
constexpr std::uint8_t value_mask = 0x1F;      // bits 4-0: the register's value

// Reset/load fields.
constexpr std::uint8_t reset_byte_pointer = 0x01;  // bit 0
constexpr std::uint8_t reset_mask = 0x06;          // bits 2-1
constexpr std::uint8_t reset_counter = 0x02;      // 10 and 11 reset flags, not modelled
constexpr std::uint8_t transfer_mask = 0x18;       // bits 4-3
constexpr std::uint8_t preset_to_counter = 0x08;
constexpr std::uint8_t counter_to_latch = 0x10;
constexpr std::uint8_t preset0_to_prescaler = 0x18;

// Count mode bits 4-3: quadrature factor.
constexpr std::uint8_t quadrature_mask = 0x18;
constexpr std::uint8_t quadrature_x1 = 0x08;
constexpr std::uint8_t quadrature_x2 = 0x10;

// Input/output control bit 0.
constexpr std::uint8_t count_inputs_enabled = 0x01;

// What a control-port read gives: the flags are not modelled.
constexpr std::uint8_t no_flags = 0x00;

constexpr int counter_bits = 24;
constexpr std::uint32_t counter_mask = (std::uint32_t{1} << counter_bits) - 1;

double monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

}  // namespace

// ---- file-mapped encoders ----------------------------------------------------

FileEncoders::~FileEncoders()
{
    if (bytes_ != nullptr)
        munmap(const_cast<unsigned char*>(bytes_), file_bytes);
}

int FileEncoders::open(const char* path)
{
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (fstat(fd, &st) != 0 || (st.st_size < file_bytes && ftruncate(fd, file_bytes) != 0)) {
        int error = errno;
        close(fd);
        return error;
    }
    void* map = mmap(nullptr, file_bytes, PROT_READ, MAP_SHARED, fd, 0);
    int error = map == MAP_FAILED ? errno : 0;
    close(fd);  // the mapping keeps the file
    if (error != 0)
        return error;
    if (bytes_ != nullptr)
        munmap(const_cast<unsigned char*>(bytes_), file_bytes);
    bytes_ = static_cast<const volatile unsigned char*>(map);
    return 0;
}

std::int32_t FileEncoders::edges(int channel)
{
    if (bytes_ == nullptr)
        return 0;
    const volatile unsigned char* p = bytes_ + 4 * channel;
    std::uint32_t value = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 |
                          std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
    return static_cast<std::int32_t>(value);
}

// ---- demo encoders -----------------------------------------------------------

namespace {

struct DemoPath {
    double amplitude;       // edges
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
    if (t <= 0.0)
        return 0;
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
    : owned_(std::move(encoders)), encoders_(*owned_),
      second_device_present_(second_device_present)
{
}

std::uint8_t SimCard::in(std::uint16_t port)
{
    unsigned offset = static_cast<unsigned>(port - first_port);
    if (port < first_port || offset >= port_count || (offset >= 4 && !second_device_present_))
        return 0xFF;
    if (offset & 1)
        return no_flags;
    Channel& ch = channels_[offset / 2];
    std::uint8_t value = static_cast<std::uint8_t>(ch.latch >> (8 * ch.byte_pointer));
    ch.byte_pointer = (ch.byte_pointer + 1) % 3;
    return value;
}

void SimCard::out(std::uint16_t port, std::uint8_t value)
{
    unsigned offset = static_cast<unsigned>(port - first_port);
    if (port < first_port || offset >= port_count || (offset >= 4 && !second_device_present_))
        return;
    int channel = static_cast<int>(offset / 2);
    if (offset & 1) {
        if (value & both_channels) {
            int first = channel & ~1;
            control(first, value);
            control(first + 1, value);
        } else {
            control(channel, value);
        }
        return;
    }
    Channel& ch = channels_[channel];
    int shift = 8 * ch.byte_pointer;
    ch.preset = (ch.preset & ~(std::uint32_t{0xFF} << shift)) | std::uint32_t{value} << shift;
    ch.byte_pointer = (ch.byte_pointer + 1) % 3;
}

void SimCard::control(int channel, std::uint8_t value)
{
    Channel& ch = channels_[channel];
    std::uint8_t field = value & value_mask;
    switch (value & select_mask) {
    case select_reset_load: {
        std::uint8_t reset = field & reset_mask;
        std::uint8_t transfer = field & transfer_mask;
        if (reset == reset_counter || transfer == preset_to_counter || transfer == counter_to_latch)
            catch_up(channel);
        if (field & reset_byte_pointer)
            ch.byte_pointer = 0;
        if (reset == reset_counter)
            ch.counter = 0;
        if (transfer == preset_to_counter)
            ch.counter = ch.preset;
        else if (transfer == counter_to_latch)
            ch.latch = ch.counter;
        else if (transfer == preset0_to_prescaler)
            ch.prescaler = static_cast<std::uint8_t>(ch.preset & 0xFF);
        break;
    }
    case select_count_mode:
        catch_up(channel);  // movement so far counts in the old mode
        ch.count_mode = field;
        break;
    case select_io_control:
        catch_up(channel);  // movement so far counts (or not) as inputs were
        ch.io_control = field;
        break;
    case select_index_control:
        ch.index_control = field;
        break;
    }
}

void SimCard::catch_up(int channel)
{
    Channel& ch = channels_[channel];
    std::int32_t now = encoders_.edges(channel);
    if (ch.io_control & count_inputs_enabled) {
        int shift = 0;  // x4 and non-quadrature: every edge
        if ((ch.count_mode & quadrature_mask) == quadrature_x2)
            shift = 1;
        else if ((ch.count_mode & quadrature_mask) == quadrature_x1)
            shift = 2;
        std::int64_t counts = (std::int64_t{now} >> shift) - (std::int64_t{ch.seen_edges} >> shift);
        ch.counter = (ch.counter + static_cast<std::uint32_t>(counts)) & counter_mask;
    }
    ch.seen_edges = now;
}
