// SPDX-License-Identifier: MIT
// A simulated counter card: two LS7266R1-type dual-axis 24-bit quadrature
// counter devices at ports 0x220..0x227, fed by simulated encoders.
//
// The same model answers the demo, the end-to-end tests and the unit tests.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/ls7266.h"
#include "platform/ports.h"

// Where the simulated encoders stand: the edge count of the encoder on each of
// the four channels (quadrature x4 already applied, so one encoder line is four
// edges). The device asks only when it samples its inputs, at a latch, a load,
// a counter reset or a change of its counting setup, never per port access.
class EncoderSource {
public:
    virtual ~EncoderSource() = default;
    // channel 0..3 (card channels 1..4).
    virtual std::int32_t edges(int channel) = 0;
    // A line to tell the operator, once (see PortBus::take_notice).
    virtual const char* take_notice() { return nullptr; }
};

// Encoders read live from a 16-byte file: four little-endian signed 32-bit edge
// counts, channels 1..4. The file is mapped shared, so another process that
// rewrites those bytes in place is seen by the very next sample, without a
// system call per sample; each count is taken with one aligned 32-bit load, so
// a writer that stores whole counts is read at its old or its new count, never
// a mix of the two.
//
// The file may change while it is read:
//  - Shortened: what is no longer in the file reads as 0 (a file shortened to
//    nothing as well: the mapped page is then swapped for a page of zeros when
//    it faults, instead of the fault ending the program; the first open puts in
//    the process's SIGBUS handler for this, and any other fault goes on to the
//    handler before it). Once the file is long enough again its counts are
//    read again, at the next look.
//  - Unreadable at full size (an I/O error of a network or FUSE file, a full
//    tmpfs that cannot give a hole its page): the counts last read stay, so the
//    axes stand where they were; take_notice() then has one line saying so,
//    once until the file has been read again. The file is tried again every
//    io_error_retry_ms.
//  - Replaced (a new file renamed over the path, or the path deleted and made
//    anew): the next look finds the new file and reads that one from then on.
//    While nothing is at the path the last file stays in use.
// A look is one stat() of the path; it happens in a sample at most every few
// milliseconds (the look interval), so a sample makes a system call only then.
// To keep a sample to a load, the clock (read without a system call, but at
// some ten nanoseconds) is read only at every 16th sample: two passes of a
// sender reading four channels.
class FileEncoders : public EncoderSource {
public:
    // Milliseconds of a monotonic clock.
    using Clock = std::uint64_t (*)();
    static constexpr std::uint64_t look_interval_ms = 2;
    static constexpr int samples_per_clock_read = 16;
    static constexpr std::uint64_t io_error_retry_ms = 1000;

    // The clock decides when a sample looks at the path again; the default is
    // the kernel's coarse monotonic clock (its tick, 1 to 4 ms; read in the vDSO).
    explicit FileEncoders(Clock clock = coarse_monotonic_ms);
    FileEncoders(const FileEncoders&) = delete;
    FileEncoders& operator=(const FileEncoders&) = delete;
    ~FileEncoders() override;

    // Opens and maps the file, creating it with zeros when it is missing and
    // extending it with zeros to 16 bytes when it is shorter. Returns 0, or the
    // errno of the call that failed (nothing is mapped then, and every channel
    // reads 0). A file found at a later look is read as it is: never created,
    // extended or written.
    int open(const char* path);

    std::int32_t edges(int channel) override;
    const char* take_notice() override;

    static std::uint64_t coarse_monotonic_ms();

private:
    void look(std::uint64_t now);
    void follow();
    int claim_page();
    void release_page();
    int show_file(int fd, off_t size);  // 0 or errno; zeros shown when it fails
    void show_zeros();
    void close_file();

    Clock clock_;
    int samples_to_clock_read_ = samples_per_clock_read;
    std::uint64_t next_look_ = 0;
    std::string path_;
    int fd_ = -1;  // the file shown, kept open so that its inode stays the same file
    dev_t device_ = 0;
    ino_t inode_ = 0;
    int guard_ = -1;                         // this page's slot among the pages a fault may swap for zeros
    const std::uint32_t* counts_ = nullptr;  // one page: the file's first page, zeros or held counts
    bool io_error_reported_ = false;         // told since the file was last read
    std::string notice_;                     // a line not yet taken
    std::string taken_notice_;               // the line last taken, while its caller reads it
};

// Encoders that move by themselves for a demonstration: slow sines of different
// periods and amplitudes of a few thousand edges, with a jitter of an edge or
// two, all computed from the monotonic clock when sampled. They stand still at
// 0 for the first second, while the sender configures and tests the card.
class DemoEncoders : public EncoderSource {
public:
    DemoEncoders();
    std::int32_t edges(int channel) override;

private:
    double start_seconds_;
};

// The card, with the layout and command bytes of platform/ls7266.h. Port map:
// 0x220 data ch1, 0x221 control ch1, 0x222 data ch2, 0x223 control ch2,
// 0x224..0x227 the same for ch3 and ch4 on the second device. Any other port,
// and the second device's ports when it is absent, read 0xFF and ignore
// writes, like an empty ISA bus.
//
// One device channel holds a 24-bit counter, preset register and output latch,
// a byte pointer, the filter prescaler and the count mode, input/output
// control and index control registers.
//  - Data write: preset byte[bp] = value; data read: latch byte[bp]. Each
//    access moves bp on, from byte 2 back to byte 0.
//  - Control write: bits 6-5 select the register (00 reset/load, 01 count
//    mode, 10 input/output control, 11 index control); bit 7 set applies the
//    byte to both channels of the device, clear to the channel whose control
//    port is written.
//  - Reset/load: the actions of one byte happen in this order: bit 0 resets
//    the byte pointer; then bits 2-1 (01 reset counter, 10 reset borrow, carry,
//    compare and sign flags, 11 reset error flag); then bits 4-3 (01 preset ->
//    counter, 10 counter -> output latch, 11 preset byte 0 -> filter prescaler).
//  - Counting: only while input/output control bit 0 (count inputs enabled) is
//    set; movement while it is clear is lost. The counter counts on from
//    whatever it holds and wraps at 24 bits. Count mode bits 4-3: 11 (x4) and
//    00 (non-quadrature, modelled alike) count every edge; 10 (x2) counts
//    edges / 2, 01 (x1) edges / 4. BCD and the range-limit, non-recycle and
//    modulo-N modes are not modelled: the counter always counts binary and
//    free-running.
//  - Reading a control port gives the flag register, which is not modelled:
//    always 0x00 (no borrow, carry, compare, sign or error).
// The counter is brought up to date lazily: each channel remembers the encoder
// edge count it last saw, and catches up only when the device samples.
class SimCard : public PortBus {
public:
    // encoders must outlive the card.
    SimCard(EncoderSource& encoders, bool second_device_present);
    // The card owns its encoders.
    SimCard(std::unique_ptr<EncoderSource> encoders, bool second_device_present);

    std::uint8_t in(std::uint16_t port) override;
    void out(std::uint16_t port, std::uint8_t value) override;
    const char* take_notice() override { return encoders_.take_notice(); }

private:
    struct Channel {
        std::uint32_t counter = 0;  // 24 bits
        std::uint32_t preset = 0;   // 24 bits
        std::uint32_t latch = 0;    // 24 bits
        int byte_pointer = 0;       // 0..LS7266_REGISTER_BYTES - 1
        std::uint8_t prescaler = 0;
        std::uint8_t count_mode = 0;
        std::uint8_t io_control = 0;
        std::uint8_t index_control = 0;
        std::int32_t seen_edges = 0;  // the encoder's edge count at the last sample
    };

    int answering_channel(std::uint16_t port) const;  // 0..3, or -1: nothing answers
    void control(int channel, std::uint8_t value);
    void catch_up(int channel);

    std::unique_ptr<EncoderSource> owned_;
    EncoderSource& encoders_;
    bool second_device_present_;
    Channel channels_[LS7266_CHANNELS];
};
