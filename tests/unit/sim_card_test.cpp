// SPDX-License-Identifier: MIT
// The simulated counter card, driven through its raw ports, its encoder
// sources, and the choice of bus by setting.
#include "platform/sim_card.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/ports.h"
#include "tests/support/array_encoders.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr std::uint16_t data1 = 0x220, control1 = 0x221;
constexpr std::uint16_t data2 = 0x222, control2 = 0x223;
constexpr std::uint16_t data3 = 0x224, control3 = 0x225;

// Control bytes as the device reads them.
constexpr std::uint8_t both_reset_bp = 0x81;
constexpr std::uint8_t both_inputs_on = 0xC1;
constexpr std::uint8_t both_inputs_off = 0xC0;
constexpr std::uint8_t both_latch = 0x90;
constexpr std::uint8_t reset_bp = 0x01;
constexpr std::uint8_t preset_to_counter = 0x08;
constexpr std::uint8_t latch = 0x10;

// The output latch's three bytes, low first, after a byte-pointer reset.
std::vector<int> latch_bytes(PortBus& bus, std::uint16_t data, std::uint16_t control)
{
    bus.out(control, reset_bp);
    std::vector<int> bytes;
    for (int i = 0; i < 3; ++i)
        bytes.push_back(bus.in(data));
    return bytes;
}

// Latches this channel only and returns the latch as a signed 24-bit count.
std::int32_t latched_count(PortBus& bus, std::uint16_t data, std::uint16_t control)
{
    bus.out(control, latch);
    std::vector<int> b = latch_bytes(bus, data, control);
    std::int32_t v = b[0] | b[1] << 8 | b[2] << 16;
    return v >= 0x800000 ? v - 0x1000000 : v;
}

void preset(PortBus& bus, std::uint16_t data, std::uint16_t control, std::uint32_t value)
{
    bus.out(control, reset_bp);
    bus.out(data, static_cast<std::uint8_t>(value));
    bus.out(data, static_cast<std::uint8_t>(value >> 8));
    bus.out(data, static_cast<std::uint8_t>(value >> 16));
}

std::string file_bytes(const std::string& path)
{
    std::string bytes(64, '\0');
    int fd = open(path.c_str(), O_RDONLY);
    ssize_t n = fd < 0 ? -1 : read(fd, bytes.data(), bytes.size());
    if (fd >= 0) close(fd);
    bytes.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return bytes;
}

void write_edges(const std::string& path, int channel, std::int32_t edges)
{
    auto u = static_cast<std::uint32_t>(edges);
    unsigned char le[4] = {static_cast<unsigned char>(u), static_cast<unsigned char>(u >> 8),
                           static_cast<unsigned char>(u >> 16), static_cast<unsigned char>(u >> 24)};
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, le, 4, 4 * channel), 4);
    close(fd);
}

}  // namespace

// ---- the device --------------------------------------------------------------

TEST(SimCard, DataPortsGoThroughPresetCounterAndLatchLowByteFirst)
{
    ArrayEncoders enc;
    SimCard card(enc, true);
    preset(card, data1, control1, 0x332211);
    card.out(control1, preset_to_counter);
    card.out(control1, latch);
    card.out(control1, reset_bp);
    // The byte pointer moves on after each read and wraps after byte 2.
    std::vector<int> read;
    for (int i = 0; i < 4; ++i)
        read.push_back(card.in(data1));
    EXPECT_EQ(read, (std::vector<int>{0x11, 0x22, 0x33, 0x11}));
}

TEST(SimCard, PresetWritesWrapAfterTheThirdByte)
{
    ArrayEncoders enc;
    SimCard card(enc, true);
    card.out(control1, reset_bp);
    for (std::uint8_t b : {0xAA, 0xBB, 0xCC, 0xDD})
        card.out(data1, b);
    card.out(control1, preset_to_counter);
    EXPECT_EQ(latched_count(card, data1, control1), 0xCCBBDD - 0x1000000);
}

TEST(SimCard, BitSevenReachesBothChannelsOfTheDeviceOnly)
{
    struct Case {
        std::uint16_t control;
        std::uint8_t command;
        bool ch1_latched, ch2_latched, ch3_latched;
    };
    // clang-format off
    const Case cases[] = {
        {control1, both_latch, true, true, false},
        {control2, both_latch, true, true, false},
        {control1, latch, true, false, false},
        {control2, latch, false, true, false},
        {control3, both_latch, false, false, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        ArrayEncoders enc;
        SimCard card(enc, true);
        card.out(control1, both_inputs_on);
        card.out(control3, both_inputs_on);
        enc.count[0] = 10;
        enc.count[1] = 20;
        enc.count[2] = 30;
        card.out(c.control, c.command);
        SCOPED_TRACE(testing::Message() << "command " << int(c.command) << " at port " << c.control);
        EXPECT_EQ(latch_bytes(card, data1, control1)[0], c.ch1_latched ? 10 : 0);
        EXPECT_EQ(latch_bytes(card, data2, control2)[0], c.ch2_latched ? 20 : 0);
        EXPECT_EQ(latch_bytes(card, data3, control3)[0], c.ch3_latched ? 30 : 0);
    }
}

TEST(SimCard, CountsOnlyWhileInputsAreEnabled)
{
    ArrayEncoders enc;
    SimCard card(enc, true);
    enc.count[0] = 100;  // moves before inputs are enabled: lost
    EXPECT_EQ(latched_count(card, data1, control1), 0);
    card.out(control1, both_inputs_on);
    enc.count[0] = 150;
    EXPECT_EQ(latched_count(card, data1, control1), 50);
    enc.count[0] = 180;  // counted, though nothing samples before the inputs go off
    card.out(control1, both_inputs_off);
    enc.count[0] = 400;  // lost
    EXPECT_EQ(latched_count(card, data1, control1), 80);
    card.out(control1, both_inputs_on);
    enc.count[0] = 390;
    EXPECT_EQ(latched_count(card, data1, control1), 70);
}

TEST(SimCard, CountModeSetsTheQuadratureFactor)
{
    struct Case {
        std::uint8_t count_mode;
        std::int32_t counts_for_40_edges;
    };
    const Case cases[] = {{0xB8, 40}, {0xB0, 20}, {0xA8, 10}, {0xA0, 40}};
    for (const Case& c : cases) {
        ArrayEncoders enc;
        SimCard card(enc, true);
        card.out(control1, c.count_mode);
        card.out(control1, both_inputs_on);
        enc.count[0] = 40;
        EXPECT_EQ(latched_count(card, data1, control1), c.counts_for_40_edges)
            << "count mode " << int(c.count_mode);
    }
}

TEST(SimCard, CountsOnFromALoadedValueAndWrapsAt24Bits)
{
    struct Case {
        std::uint32_t loaded;
        std::int32_t move;
        std::vector<int> latch;
    };
    // clang-format off
    const Case cases[] = {
        {0x7FFFFF, 1, {0x00, 0x00, 0x80}},
        {0x800000, -1, {0xFF, 0xFF, 0x7F}},
        {0x000000, -1, {0xFF, 0xFF, 0xFF}},
        {0xFFFFFF, 2, {0x01, 0x00, 0x00}},
        {0x001234, 0x10, {0x44, 0x12, 0x00}},
    };
    // clang-format on
    for (const Case& c : cases) {
        ArrayEncoders enc;
        SimCard card(enc, true);
        card.out(control1, both_inputs_on);
        enc.count[0] = 1000;
        preset(card, data1, control1, c.loaded);
        card.out(control1, preset_to_counter);
        enc.count[0] += c.move;
        card.out(control1, latch);
        EXPECT_EQ(latch_bytes(card, data1, control1), c.latch) << "loaded " << c.loaded;
    }
}

TEST(SimCard, OneControlByteResetsBeforeItTransfers)
{
    ArrayEncoders enc;
    SimCard card(enc, true);
    card.out(control1, both_inputs_on);
    enc.count[0] = 77;
    card.out(control1, 0x12);  // reset counter, then counter -> latch
    EXPECT_EQ(latch_bytes(card, data1, control1), (std::vector<int>{0, 0, 0}));
    preset(card, data1, control1, 0x000005);
    card.out(control1, 0x0A);  // reset counter, then preset -> counter
    EXPECT_EQ(latched_count(card, data1, control1), 5);
    card.in(data1);            // byte pointer now at 1
    card.out(control1, 0x11);  // reset byte pointer and latch
    EXPECT_EQ(card.in(data1), 5);
}

TEST(SimCard, PortsOutsideTheCardAndAnAbsentSecondDeviceReadFF)
{
    ArrayEncoders enc;
    SimCard full(enc, true);
    SimCard half(enc, false);
    for (std::uint16_t port : {0x000, 0x21F, 0x228, 0x320}) {
        EXPECT_EQ(full.in(port), 0xFF) << port;
        EXPECT_EQ(half.in(port), 0xFF) << port;
    }
    for (std::uint16_t port = 0x224; port <= 0x227; ++port)
        EXPECT_EQ(half.in(port), 0xFF) << port;
    // A control port reads as the (unmodelled) flag register.
    EXPECT_EQ(full.in(control1), 0x00);
    EXPECT_EQ(full.in(0x227), 0x00);
    EXPECT_EQ(half.in(control2), 0x00);

    // Writes to the absent device change nothing behind it.
    preset(half, data3, control3, 0x010203);
    half.out(control3, preset_to_counter);
    half.out(control3, latch);
    EXPECT_EQ(latch_bytes(half, data3, control3), (std::vector<int>{0xFF, 0xFF, 0xFF}));
}

TEST(SimCard, OwnsEncodersWhenGivenThem)
{
    auto owned = std::make_unique<ArrayEncoders>();
    ArrayEncoders* enc = owned.get();
    SimCard card(std::move(owned), true);
    card.out(control1, both_inputs_on);
    enc->count[1] = 9;
    EXPECT_EQ(latched_count(card, data2, control2), 9);
}

// ---- the encoder file --------------------------------------------------------

TEST(FileEncoders, MissingFileIsCreatedWithSixteenZeroBytes)
{
    TempDir dir;
    std::string path = dir.file("enc");
    FileEncoders enc;
    ASSERT_EQ(enc.open(path.c_str()), 0);
    EXPECT_EQ(file_bytes(path), std::string(16, '\0'));
    for (int ch = 0; ch < 4; ++ch)
        EXPECT_EQ(enc.edges(ch), 0);
}

TEST(FileEncoders, ShortFileIsExtendedKeepingItsBytes)
{
    TempDir dir;
    std::string path = dir.file("enc");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "\x07\x00\x00\x00\xFE\xFF", 6), 6);
    close(fd);
    FileEncoders enc;
    ASSERT_EQ(enc.open(path.c_str()), 0);
    EXPECT_EQ(file_bytes(path), std::string("\x07\x00\x00\x00\xFE\xFF", 6) + std::string(10, '\0'));
    EXPECT_EQ(enc.edges(0), 7);
    EXPECT_EQ(enc.edges(1), 0xFFFE);
}

TEST(FileEncoders, RewriteInPlaceIsSeenByTheNextSample)
{
    TempDir dir;
    std::string path = dir.file("enc");
    FileEncoders enc;
    ASSERT_EQ(enc.open(path.c_str()), 0);
    const std::int32_t values[4] = {123456, -5, 2147483647, -2147483647 - 1};
    for (int ch = 0; ch < 4; ++ch) {
        write_edges(path, ch, values[ch]);
        EXPECT_EQ(enc.edges(ch), values[ch]) << "channel " << ch;
    }
}

TEST(FileEncoders, UnopenableFileGivesTheSystemsReason)
{
    FileEncoders enc;
    EXPECT_EQ(enc.open("/nonexistent-dir-for-sim-card-test/enc"), ENOENT);
    EXPECT_EQ(enc.edges(0), 0);
}

// ---- the encoder file changing under the card ---------------------------------

namespace {

// The clock that decides when the encoders look at their path again.
std::uint64_t fake_now_ms = 0;
std::uint64_t fake_clock() { return fake_now_ms; }

// Moves the clock on to the next look and samples until one reads the clock.
void pass_look_interval(EncoderSource& enc)
{
    fake_now_ms += FileEncoders::look_interval_ms;
    for (int i = 0; i < FileEncoders::samples_per_clock_read; ++i)
        enc.edges(0);
}

std::string counts_bytes(const std::vector<std::int32_t>& counts)
{
    std::string bytes;
    for (std::int32_t c : counts)
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<char>(static_cast<std::uint32_t>(c) >> (8 * b)));
    return bytes;
}

void write_whole_file(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Rewrites the first bytes of the file in place, without changing its length
// unless it is shorter.
void write_in_place(const std::string& path, const std::string& bytes)
{
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(pwrite(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

std::vector<std::int32_t> all_edges(EncoderSource& enc)
{
    std::vector<std::int32_t> edges;
    for (int ch = 0; ch < 4; ++ch)
        edges.push_back(enc.edges(ch));
    return edges;
}

}  // namespace

TEST(FileEncoders, ShortenedFileReadsZerosPastItsEndAndItsCountsOnceLongEnoughAgain)
{
    const std::vector<std::int32_t> before = {0x11223344, -5, 0x0A0B0C0D, 77};
    struct Case {
        off_t length;
        std::vector<std::int32_t> shortened;  // what is left of `before`, zeros past the end
    };
    // clang-format off
    const Case cases[] = {
        {0, {0, 0, 0, 0}},  // truncate -s 0, or a program opening the file with "w"
        {6, {0x11223344, 0xFFFB, 0, 0}},
        {12, {0x11223344, -5, 0x0A0B0C0D, 0}},
        {16, {0x11223344, -5, 0x0A0B0C0D, 77}},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "shortened to " << c.length << " bytes");
        TempDir dir;
        std::string path = dir.file("enc");
        write_whole_file(path, counts_bytes(before));
        FileEncoders enc(fake_clock);
        ASSERT_EQ(enc.open(path.c_str()), 0);
        ASSERT_EQ(all_edges(enc), before);

        ASSERT_EQ(truncate(path.c_str(), c.length), 0);
        EXPECT_EQ(all_edges(enc), c.shortened) << "right after";
        pass_look_interval(enc);
        EXPECT_EQ(all_edges(enc), c.shortened) << "after a look";

        // Written again by whoever shortened it: read again after the next look,
        // and from then on live as before.
        write_in_place(path, counts_bytes({1, 2, 3, 4}));
        pass_look_interval(enc);
        EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{1, 2, 3, 4}));
        write_in_place(path, counts_bytes({5, 6, 7, 8}));
        EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{5, 6, 7, 8}));
    }
}

// A real fault on a file of full size: a tmpfs of two pages, full, cannot give
// the hole of a sparse 16-byte file its page, so the first load of the file
// renamed over the encoder file faults although the file is long enough. The
// encoders then hold the counts last read (not zeros), say so once, and read
// the file again once it can be read. Needs a mount namespace of the test's
// own (root); skipped without.
TEST(FileEncoders, UnreadableFileOfFullSizeHoldsTheLastCountsAndSaysSoOnce)
{
    TempDir dir;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=8k") != 0)
        GTEST_SKIP() << "no mount namespace of our own: " << std::strerror(errno);
    const long page = sysconf(_SC_PAGESIZE);
    const std::string path = dir.file("enc"), sparse = dir.file("enc.new"), filler = dir.file("filler");
    const std::vector<std::int32_t> last = {11, -22, 33, 44};
    write_whole_file(path, counts_bytes(last));
    // Held open, the first file keeps its page after the rename.
    const int first = open(path.c_str(), O_RDONLY);
    ASSERT_GE(first, 0);
    const int hole = open(sparse.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(hole, 0);
    ASSERT_EQ(ftruncate(hole, 16), 0);
    close(hole);
    const int fill = open(filler.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fill, 0);
    std::vector<char> bytes(static_cast<std::size_t>(page), 'f');
    while (write(fill, bytes.data(), bytes.size()) > 0) {
    }
    ASSERT_EQ(errno, ENOSPC);
    close(fill);

    FileEncoders enc(fake_clock);
    ASSERT_EQ(enc.open(path.c_str()), 0);
    ASSERT_EQ(all_edges(enc), last);
    EXPECT_EQ(enc.take_notice(), nullptr);
    ASSERT_EQ(rename(sparse.c_str(), path.c_str()), 0);
    pass_look_interval(enc);  // follows the new file; its first load faults
    EXPECT_EQ(all_edges(enc), last) << "the counts jumped";
    pass_look_interval(enc);
    const char* notice = enc.take_notice();
    ASSERT_NE(notice, nullptr);
    EXPECT_NE(std::string(notice).find("encoder file " + path + " cannot be read"), std::string::npos)
        << notice;
    EXPECT_EQ(enc.take_notice(), nullptr) << "said twice";
    // Tried again, failing again: still the last counts, nothing said again.
    fake_now_ms += FileEncoders::io_error_retry_ms;
    pass_look_interval(enc);
    EXPECT_EQ(all_edges(enc), last);
    pass_look_interval(enc);
    EXPECT_EQ(enc.take_notice(), nullptr);

    // Room again: the file is read at the next try, and live from then on.
    ASSERT_EQ(unlink(filler.c_str()), 0);
    fake_now_ms += FileEncoders::io_error_retry_ms;
    pass_look_interval(enc);
    EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{0, 0, 0, 0}));
    write_in_place(path, counts_bytes({5, 6, 7, 8}));
    EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{5, 6, 7, 8}));
    EXPECT_EQ(enc.take_notice(), nullptr);
    close(first);
    umount2(dir.path().c_str(), MNT_DETACH);  // so that the folder can go
}

TEST(FileEncoders, FollowsANewFileAtThePathFromTheNextLook)
{
    const std::vector<std::int32_t> old_counts = {10, 20, 30, 40}, new_counts = {-1, 5000, 0, 123456};
    struct Case {
        const char* how;
        void (*replace)(const std::string& path, const std::string& bytes);
    };
    // clang-format off
    const Case cases[] = {
        {"a new file renamed over it",
         [](const std::string& path, const std::string& bytes) {
             write_whole_file(path + ".new", bytes);
             ASSERT_EQ(rename((path + ".new").c_str(), path.c_str()), 0);
         }},
        {"deleted and made anew",
         [](const std::string& path, const std::string& bytes) {
             ASSERT_EQ(unlink(path.c_str()), 0);
             write_whole_file(path, bytes);
         }},
        {"a link to another file put in its place",
         [](const std::string& path, const std::string& bytes) {
             write_whole_file(path + ".other", bytes);
             ASSERT_EQ(unlink(path.c_str()), 0);
             ASSERT_EQ(symlink((path + ".other").c_str(), path.c_str()), 0);
         }},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        std::string path = dir.file("enc");
        dir.file("enc.new");
        dir.file("enc.other");
        write_whole_file(path, counts_bytes(old_counts));
        FileEncoders enc(fake_clock);
        ASSERT_EQ(enc.open(path.c_str()), 0);

        c.replace(path, counts_bytes(new_counts));
        // No look per sample: until the clock says so, the file in use stays.
        EXPECT_EQ(all_edges(enc), old_counts);
        pass_look_interval(enc);
        EXPECT_EQ(all_edges(enc), new_counts);
        // The new file is read live.
        write_in_place(path, counts_bytes({7, 7, 7, 7}));
        EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{7, 7, 7, 7}));
    }
}

TEST(FileEncoders, WhileNothingIsAtThePathTheLastFileStaysAndAnEmptyNewOneReadsZerosUntilWritten)
{
    TempDir dir;
    std::string path = dir.file("enc");
    write_whole_file(path, counts_bytes({10, 20, 30, 40}));
    FileEncoders enc(fake_clock);
    ASSERT_EQ(enc.open(path.c_str()), 0);

    ASSERT_EQ(unlink(path.c_str()), 0);
    pass_look_interval(enc);
    EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{10, 20, 30, 40}));

    // Made anew, empty at first, as a program writing it afresh makes it.
    write_whole_file(path, "");
    pass_look_interval(enc);
    EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{0, 0, 0, 0}));
    EXPECT_EQ(file_bytes(path), "") << "a file found later is read, never written";
    write_in_place(path, counts_bytes({1, -2, 3, -4}));
    pass_look_interval(enc);
    EXPECT_EQ(all_edges(enc), (std::vector<std::int32_t>{1, -2, 3, -4}));
}

TEST(FileEncoders, ACountRewrittenUnderTheReaderReadsAsTheOldOrTheNewCountNeverAMix)
{
    TempDir dir;
    std::string path = dir.file("enc");
    FileEncoders enc;
    ASSERT_EQ(enc.open(path.c_str()), 0);

    // Another thread stores whole counts through a mapping of its own, as fast
    // as it can, flipping channel 2 between 0 and -1: every byte changes.
    int fd = open(path.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    void* map = mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(map, MAP_FAILED);
    auto* count = static_cast<std::uint32_t*>(map) + 1;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (std::uint32_t v = 0; !stop.load(std::memory_order_relaxed);)
            __atomic_store_n(count, v = ~v, __ATOMIC_RELAXED);
    });

    // Read until the count has been seen to change 10000 times (with four byte
    // loads about every other change gave a mix).
    int changes = 0;
    long samples = 0, mixed = 0;
    std::int32_t last = 0, first_mix = 0;
    while (changes < 10000) {
        const std::int32_t e = enc.edges(1);
        ++samples;
        if (e != 0 && e != -1) {
            if (mixed++ == 0) first_mix = e;
        } else if (e != last) {
            ++changes;
            last = e;
        }
    }
    stop = true;
    writer.join();
    munmap(map, 16);
    EXPECT_EQ(mixed, 0) << "of " << samples << " samples, the first " << first_mix;
}

TEST(FileEncoders, FaultsOutsideItsPagesStillEndTheProgram)
{
    TempDir dir;
    std::string path = dir.file("enc");
    FileEncoders enc;
    ASSERT_EQ(enc.open(path.c_str()), 0);
    std::string empty = dir.file("empty");
    write_whole_file(empty, "");
    EXPECT_DEATH(
        {
            int fd = open(empty.c_str(), O_RDONLY);
            auto* p = static_cast<const volatile unsigned char*>(
                mmap(nullptr, 16, PROT_READ, MAP_SHARED, fd, 0));
            std::printf("%d\n", p[0]);  // past the end of the file
        },
        "");
}

// ---- choosing the bus --------------------------------------------------------

namespace {

struct Opened {
    std::unique_ptr<PortBus> bus;
    std::string output;
};

Opened open_capturing(const std::string& setting)
{
    testing::internal::CaptureStdout();
    auto bus = open_port_bus(setting.c_str());
    return {std::move(bus), testing::internal::GetCapturedStdout()};
}

bool is_empty_bus(PortBus& bus)
{
    if (dynamic_cast<EmptyBus*>(&bus) == nullptr) return false;
    for (std::uint16_t port = 0x220; port <= 0x227; ++port)
        if (bus.in(port) != 0xFF) return false;
    return true;
}

}  // namespace

TEST(OpenPortBus, SettingsThatGiveNoCard)
{
    struct Case {
        std::string setting;
        std::string output;
    };
    // clang-format off
    const Case cases[] = {
        {"none", ""},
        {"foo",
         "COUNTER_CARD=foo is not a known counter card (isa, sim:PATH, sim2:PATH, demo, none); "
         "using none\n"},
        {"",
         "COUNTER_CARD= is not a known counter card (isa, sim:PATH, sim2:PATH, demo, none); "
         "using none\n"},
        {"sim:/nonexistent-dir-for-sim-card-test/enc",
         "cannot open encoder file /nonexistent-dir-for-sim-card-test/enc: "
         "No such file or directory\n"},
        {"sim2:/nonexistent-dir-for-sim-card-test/enc",
         "cannot open encoder file /nonexistent-dir-for-sim-card-test/enc: "
         "No such file or directory\n"},
    };
    // clang-format on
    for (const Case& c : cases) {
        Opened o = open_capturing(c.setting);
        ASSERT_NE(o.bus, nullptr) << c.setting;
        EXPECT_TRUE(is_empty_bus(*o.bus)) << c.setting;
        EXPECT_EQ(o.output, c.output) << c.setting;
    }
}

TEST(OpenPortBus, SimFollowsTheEncoderFile)
{
    TempDir dir;
    std::string path = dir.file("enc");
    Opened o = open_capturing("sim:" + path);
    EXPECT_EQ(o.output, "");
    ASSERT_FALSE(is_empty_bus(*o.bus));
    EXPECT_EQ(file_bytes(path), std::string(16, '\0'));
    PortBus& bus = *o.bus;
    bus.out(control1, both_inputs_on);
    bus.out(control3, both_inputs_on);
    write_edges(path, 0, 40);
    write_edges(path, 3, -7);
    EXPECT_EQ(latched_count(bus, data1, control1), 40);
    EXPECT_EQ(latched_count(bus, 0x226, 0x227), -7);
}

TEST(OpenPortBus, Sim2HasNoSecondDevice)
{
    TempDir dir;
    std::string path = dir.file("enc");
    Opened o = open_capturing("sim2:" + path);
    EXPECT_EQ(o.output, "");
    PortBus& bus = *o.bus;
    bus.out(control1, both_inputs_on);
    bus.out(control3, both_inputs_on);
    write_edges(path, 0, 3);
    write_edges(path, 2, 3);
    EXPECT_EQ(latched_count(bus, data1, control1), 3);
    EXPECT_EQ(latch_bytes(bus, data3, control3), (std::vector<int>{0xFF, 0xFF, 0xFF}));
}

TEST(OpenPortBus, DemoIsACardWithBothDevices)
{
    Opened o = open_capturing("demo");
    EXPECT_EQ(o.output, "");
    EXPECT_EQ(dynamic_cast<EmptyBus*>(o.bus.get()), nullptr);
    EXPECT_EQ(o.bus->in(control1), 0x00);
    EXPECT_EQ(o.bus->in(control3), 0x00);
}
