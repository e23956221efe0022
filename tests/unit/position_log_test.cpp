// SPDX-License-Identifier: MIT
#include "logger/position_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/case_names.h"
#include "tests/support/close_endpoint.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_broadcaster.h"
#include "tests/support/test_netns.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Builds what a receive would leave for this payload: length is the whole datagram's size, copied
// is capped at 16. A 40-byte payload gives length 40 and copied 16; a 6-byte one gives 6 and 6.
UdpDatagram datagram_of(const Bytes& payload)
{
    UdpDatagram d;
    d.length = static_cast<unsigned>(payload.size());
    d.copied = payload.size() < 16 ? d.length : 16;
    // The filler is neither zero nor a byte the payloads use, so a record that takes bytes past
    // d.copied shows 0xEE where the test expects zeros.
    std::memset(d.data, 0xEE, sizeof d.data);  // what the receive left behind before
    std::memcpy(d.data, payload.data(), d.copied);
    return d;
}

// Consecutive byte values starting at first, wrapping past 255 through the cast. counting(16,
// 0x20) gives 0x20 up to 0x2F, so a lost, repeated or shifted byte changes the comparison.
Bytes counting(std::size_t n, unsigned char first = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// Reads in binary so that no byte is translated. A file that cannot be opened yields the same
// empty result as a file without bytes, so a caller that needs to know the file exists has to
// establish that separately.
Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class LogFile : public ::testing::Test {
protected:
    // Members are initialised in the order they are declared, and dir and path are both computed
    // from folder, so folder has to stay first.
    TempDir folder;
    const std::string dir = folder.path();
    const std::string path = folder.file("fout");
};

TEST(Record, HoldsTheDatagramsFirstBytesThenZeros)
{
    struct Case {
        const char* name;
        Bytes payload;
        Bytes record;
    } cases[] = {
        {"16 bytes", counting(16), counting(16)},
        {"40 bytes: the first 16", counting(40), counting(16)},
        {"6 bytes: then zeros, never older bytes",
         counting(6),
         {1, 2, 3, 4, 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"1 byte", {0x0A}, {0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        unsigned char record[log_record_size];
        // Fills the target with a value no expected record contains, so a byte that make_record
        // leaves unset fails the comparison instead of passing by luck.
        std::memset(record, 0xCC, sizeof record);
        make_record(datagram_of(c.payload), record);
        EXPECT_EQ(Bytes(record, record + log_record_size), c.record) << c.name;
    }
}

TEST_F(LogFile, HoldsExactlySixteenBytesPerRecordInBinary)
{
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    PositionPacket p;
    // 8.625 is 1.078125 times 2 to the 3rd, which as a float is 0x410A0000; stored least
    // significant byte first, the third byte is 0x0A.
    p.position[axis_x] = 8.625f;  // 00 00 0A 41: a line feed that must stay one byte
    unsigned char record[log_record_size];
    std::memcpy(record, &p, sizeof p);
    ASSERT_TRUE(append_record(log, record, 0));
    // The second record begins with 0x0A and also contains 0x0D, so both line-ending bytes pass
    // through the log and any text translation would change the file's length or content.
    std::memcpy(record, counting(16, 0x0A).data(), 16);
    ASSERT_TRUE(append_record(log, record, 0));
    // Appended records may still sit in the log's buffer, so the file is complete only after this
    // flush.
    ASSERT_TRUE(flush_position_log(log));

    Bytes expected = {0x00, 0x00, 0x0A, 0x41, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Bytes second = counting(16, 0x0A);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(read_file(path), expected);
    ::close(log.fd);
}

TEST_F(LogFile, RecordsReachTheFileInOrderAcrossFullBuffers)
{
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    // Records per buffer times three, plus five, so appending has to get past full buffers several
    // times before the final flush.
    const std::size_t records = sizeof log.buffer / log_record_size * 3 + 5;
    Bytes expected;
    for (std::size_t i = 0; i < records; ++i) {
        unsigned char record[log_record_size] = {};
        // The index in the first bytes makes each record different, so a record that is lost,
        // doubled or out of order at a buffer boundary shows in the comparison.
        std::memcpy(record, &i, sizeof i);
        expected.insert(expected.end(), record, record + log_record_size);
        ASSERT_TRUE(append_record(log, record, 0));
    }
    ASSERT_TRUE(flush_position_log(log));
    EXPECT_EQ(read_file(path), expected);
    ::close(log.fd);
}

TEST_F(LogFile, OpeningEmptiesAnOldLog)
{
    {
        // The inner block closes this stream before the log is opened; otherwise the old bytes
        // could still be in the stream's buffer and reach the file later.
        std::ofstream old(path, std::ios::binary);
        old << "an old log of several records";
    }
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    // Looks only at the name itself. What becomes of the old bytes is checked by the NewLog table,
    // where a log with data moves to a numbered name.
    EXPECT_TRUE(read_file(path).empty());
    ::close(log.fd);
}

TEST_F(LogFile, CannotBeOpenedInAMissingFolder)
{
    PositionLog log;
    // Opening must fail rather than create the parent folder.
    EXPECT_FALSE(open_position_log(log, (dir + "/missing/fout").c_str()));
}

TEST_F(LogFile, TimesFileHoldsOneLittleEndianCountPerRecord)
{
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    // The second value has eight different bytes, so any swap in the stored order is visible; the
    // others are a present-day nanosecond count and a very small one.
    const std::uint64_t times[] = {1'766'676'000'123'456'789ull, 0x0102030405060708ull, 1};
    const std::size_t records = sizeof log.buffer / log_record_size * 2 + 3;  // across full buffers
    Bytes expected;
    for (std::size_t i = 0; i < records; ++i) {
        unsigned char record[log_record_size] = {};
        // Adding the index keeps the times distinct although the three bases repeat. Record 1 gets
        // 0x0102030405060708 + 1 = 0x0102030405060709.
        const std::uint64_t t = times[i % 3] + i;
        ASSERT_TRUE(append_record(log, record, t));
        // The expected bytes are taken out by shifting, least significant first, so they do not
        // depend on the byte order of the machine running the test.
        for (int b = 0; b < 8; ++b)
            expected.push_back(static_cast<unsigned char>(t >> (8 * b)));
    }
    ASSERT_TRUE(flush_position_log(log));
    // The records here are all zeros, so their size is enough; the content that matters is in the
    // times file, whose name is the log's path with .time appended.
    EXPECT_EQ(read_file(path).size(), records * log_record_size);
    const Bytes written = read_file(path + ".time");
    EXPECT_EQ(written, expected);
    // The byte order on disk: least significant first.
    ASSERT_GE(written.size(), 16u);
    // Bytes 8 to 15 are the time of record 1, 0x0102030405060709, so the file must show 09 first
    // and 01 last. The size check before it keeps the iterators inside the vector.
    EXPECT_EQ(Bytes(written.begin() + 8, written.begin() + 16), (Bytes{0x09, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}));
    ::close(log.fd);
    ::close(log.times.fd);
}

// The logger writes only into regular files it creates: a file it opened is
// turned into /dev/full under its descriptor, which answers every write with
// ENOSPC as a full disk does.
static void make_full(int fd)
{
    // The asserts return from this helper alone, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0) << std::strerror(errno);
    // dup2 puts the device under the same descriptor number, so the log goes on using its fd
    // unaware of the change. The regular file stays in the folder under its name but is no longer
    // reached through that descriptor.
    ASSERT_EQ(::dup2(full, fd), fd) << std::strerror(errno);
    ::close(full);
}

// Times that cannot be written keep their records out of the log; a log that
// cannot be written cuts its times back to its records.
TEST(LogWriteError, BothFilesEndAtTheSameRecord)
{
    struct Case {
        const char* name;
        bool full_log;  // fout, else fout.time, is a device that is always full
    } cases[] = {
        {"the times cannot be written", false},
        {"the log cannot be written", true},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so the second does not find the first one's files and set
        // them aside as a previous log.
        TempDir dir;
        const std::string fout = dir.file("fout");
        PositionLog log;
        ASSERT_TRUE(open_position_log(log, fout.c_str())) << c.name;
        // The file becomes a device that answers every write with ENOSPC.
        ASSERT_NO_FATAL_FAILURE(make_full(c.full_log ? log.fd : log.times.fd));
        unsigned char record[log_record_size] = {7};
        // Appending still succeeds although the device is full, because a single record only goes
        // into the buffer; the error comes out at the flush.
        ASSERT_TRUE(append_record(log, record, 42));
        if (!c.full_log) {
            // One record whose time is written, then one whose time is not.
            ASSERT_TRUE(append_record(log, record, 43));
        }
        EXPECT_FALSE(flush_position_log(log)) << c.name;
        // Each of the two files keeps its own error, so the one that failed can be told from the
        // other: write_error in the log itself, or the one in its times.
        EXPECT_EQ(c.full_log ? log.write_error : log.times.write_error, ENOSPC) << c.name;
        if (!c.full_log) {
            // In this case fout is still a regular file and can be read back. It stays empty
            // because records are held back when their times could not be written, although the
            // log's own descriptor would have accepted them.
            EXPECT_TRUE(read_file(fout).empty()) << c.name << ": no record without its time";
        }
        ::close(log.fd);
        // The times descriptor can be negative, meaning there is nothing to close.
        if (log.times.fd >= 0) ::close(log.times.fd);
    }
}

TEST(LogWriteError, IsReported)
{
    TempDir dir;
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    // The device is put in place before anything is appended, so the first write the log attempts
    // is the one that fails.
    ASSERT_NO_FATAL_FAILURE(make_full(log.fd));
    unsigned char record[log_record_size] = {1};
    ASSERT_TRUE(append_record(log, record, 0));  // still in the buffer
    // The failure has to come back from the flush, since the append before it reported success.
    EXPECT_FALSE(flush_position_log(log));
    ::close(log.fd);
}

}  // namespace

// ---------------------------------------------------------------------------
// A new log beside the previous ones

namespace {

// One entry of the log's folder: a file with its bytes, a symbolic link with
// its target, a folder or a FIFO.
struct Entry {
    // The order of these values is also the index order of the names in operator<<; a new kind
    // needs its name at the same position there.
    enum Kind { file, link, folder, fifo } kind;
    std::string name;
    // Left empty for a folder or a FIFO, both in the tables and by entries_of, so such entries
    // compare equal by kind and name.
    std::string content;  // a file's bytes, a link's target
    // Compares kind, name and content, which lets whole folder listings be compared as vectors.
    bool operator==(const Entry&) const = default;
};

// GoogleTest prints entries through this operator when a comparison of listings fails, so a
// mismatch shows names and contents rather than raw bytes.
std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    static const char* const kinds[] = {"file", "link", "folder", "fifo"};
    return out << kinds[e.kind] << " " << e.name << " \"" << e.content << "\"";
}

// Creates one entry as described. It asserts, so it must return void, and its caller checks for
// fatal failures to avoid running a case on a half-built folder.
void make_entry(const std::string& dir, const Entry& e)
{
    const std::string path = dir + "/" + e.name;
    switch (e.kind) {
    // The braces end the stream's scope inside this case: the later labels could not jump past its
    // initialisation otherwise, and leaving the scope closes the file with its bytes written.
    case Entry::file: {
        std::ofstream out(path, std::ios::binary);
        out << e.content;
        break;
    }
    case Entry::link:
        // The target is stored as given and need not exist. A relative one such as precious is
        // resolved from the link's own folder.
        ASSERT_EQ(::symlink(e.content.c_str(), path.c_str()), 0);
        break;
    case Entry::folder:
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        break;
    case Entry::fifo:
        ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
        break;
    }
}

// Every entry of the folder, sorted by name.
std::vector<Entry> entries_of(const std::string& dir)
{
    std::vector<Entry> all;
    DIR* d = ::opendir(dir.c_str());
    // A folder that cannot be opened gives an empty list, which no row of the start table expects,
    // so the comparison fails there.
    if (d == nullptr) return all;
    while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        // The status comes from lstat, which describes the link itself, so a dangling link is
        // still listed, and a link to a file is not mistaken for that file.
        if (S_ISLNK(st.st_mode)) {
            // readlink does not add a terminator, so the string is built from the returned count,
            // and a failed call gives an empty target. Targets longer than 255 bytes would be cut.
            char target[256] = {};
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            all.push_back({Entry::link, name, std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0)});
        } else if (S_ISDIR(st.st_mode)) {
            all.push_back({Entry::folder, name, {}});
        } else if (S_ISFIFO(st.st_mode)) {
            // Listed without being opened, since opening a FIFO for reading waits until something
            // opens it for writing.
            all.push_back({Entry::fifo, name, {}});
        } else {
            const Bytes b = read_file(path);
            all.push_back({Entry::file, name, std::string(b.begin(), b.end())});
        }
    }
    ::closedir(d);
    // readdir promises no order, so sorting makes the listing comparable with the tables. Names
    // are unique within a folder, which leaves no ties.
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return all;
}

struct StartCase {
    const char* name;
    // What the folder holds before the log is opened, created in the order given.
    std::vector<Entry> before;
    bool opened;
    // The bare new name of the previous log, such as fout.1, or empty when no log was kept.
    // Statuses kept on their own leave it empty too.
    std::string kept_as;
    std::string tried;  // after the folder's path and a slash: "create fout"
    int error;
    // Rows leave out the new empty fout.status, because the test adds it whenever the log was
    // opened. The order matters, as the listing it is compared with is sorted.
    std::vector<Entry> after;  // sorted by name
    // Compared as a prefix, so the actual message may go on after this text. The default lets rows
    // that are not refusals omit it.
    std::string refused = {};  // what the refusal says first, "{d}" standing for the folder
};

// The entries of the table of fout and fout.time: each a link, a folder, a
// FIFO or a file with data.
const Entry log_link{Entry::link, "fout", "/nonexistent/log"};
const Entry log_folder{Entry::folder, "fout", ""};
const Entry log_fifo{Entry::fifo, "fout", ""};
const Entry log_file{Entry::file, "fout", "sixteen bytes..."};
const Entry times_link{Entry::link, "fout.time", "/nonexistent/time"};
const Entry times_folder{Entry::folder, "fout.time", ""};
const Entry times_fifo{Entry::fifo, "fout.time", ""};
const Entry times_file{Entry::file, "fout.time", "8 bytes."};
const Entry new_log{Entry::file, "fout", ""};
const Entry new_times{Entry::file, "fout.time", ""};

// Takes its entry by value, so the shared constant keeps its name: renamed(log_link, "fout.1") is
// a copy with the same target under the new name.
Entry renamed(Entry e, const char* name)
{
    e.name = name;
    return e;
}

// A start that is refused: the folder is left as it was.
StartCase refusal(const char* name, std::vector<Entry> before, std::string refused)
{
    // The same list serves as before and after, so a refusal's entries must be given in name
    // order: fout, then fout.status, then fout.time. The error is 0 because no system call failed;
    // the entry's kind alone is the reason.
    return {name, before, false, "", "", 0, before, std::move(refused)};
}

// The table joins these strings while it is being initialised, and objects in one source file are
// initialised from top to bottom, so they must stay above start_cases. Joined with a kind they
// give, for example, {d}/fout is a FIFO, not a regular file.
const std::string log_is = "{d}/fout is ";
const std::string times_are = "{d}/fout.time is ";
const std::string not_regular = ", not a regular file\n";

// clang-format off
const StartCase start_cases[] = {
    {"no previous log", {}, true, "", "", 0, {{Entry::file, "fout", ""}, {Entry::file, "fout.time", ""}}},
    {"a previous log is kept as fout.1", {{Entry::file, "fout", "old records"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "old records"}, {Entry::file, "fout.time", ""}}},
    {"the number after the highest, never one taken",
     {{Entry::file, "fout", "newest"}, {Entry::file, "fout.1", "one"}, {Entry::file, "fout.7", "seven"},
      {Entry::file, "fout.07", "not a number"}, {Entry::file, "fout.9.bak", "not one either"},
      {Entry::file, "fout.x", "x"}},
     true, "fout.8", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.07", "not a number"}, {Entry::file, "fout.1", "one"},
      {Entry::file, "fout.7", "seven"}, {Entry::file, "fout.8", "newest"}, {Entry::file, "fout.9.bak", "not one either"},
      {Entry::file, "fout.time", ""}, {Entry::file, "fout.x", "x"}}},
    // The largest number there is cannot be counted past: the lowest free one is taken.
    {"after fout.18446744073709551615, the lowest free number",
     {{Entry::file, "fout", "newest"}, {Entry::file, "fout.18446744073709551615", "last"},
      {Entry::file, "fout.1", "one"}, {Entry::file, "fout.3", "three"}},
     true, "fout.2", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "one"}, {Entry::file, "fout.18446744073709551615", "last"},
      {Entry::file, "fout.2", "newest"}, {Entry::file, "fout.3", "three"}, {Entry::file, "fout.time", ""}}},
    {"an empty previous log is not kept", {{Entry::file, "fout", ""}}, true, "", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.time", ""}}},
    {"a link is kept and its target left alone",
     {{Entry::file, "precious", "not a log"}, {Entry::link, "fout", "precious"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::link, "fout.1", "precious"}, {Entry::file, "fout.time", ""},
      {Entry::file, "precious", "not a log"}}},
    {"a dangling link is kept", {{Entry::link, "fout", "/nonexistent/log"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::link, "fout.1", "/nonexistent/log"}, {Entry::file, "fout.time", ""}}},
    {"the times go along with their log",
     {{Entry::file, "fout", "sixteen bytes..."}, {Entry::file, "fout.time", "8 bytes."}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "sixteen bytes..."}, {Entry::file, "fout.1.time", "8 bytes."},
      {Entry::file, "fout.time", ""}}},
    {"the number is past every fout.N.time too",
     {{Entry::file, "fout", "sixteen bytes..."}, {Entry::file, "fout.time", "8 bytes."},
      {Entry::file, "fout.2", "two"}, {Entry::file, "fout.5.time", "stray..."}},
     true, "fout.6", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.2", "two"}, {Entry::file, "fout.5.time", "stray..."},
      {Entry::file, "fout.6", "sixteen bytes..."}, {Entry::file, "fout.6.time", "8 bytes."},
      {Entry::file, "fout.time", ""}}},
    {"times of records that never reached the log are cut",
     {{Entry::file, "fout", "sixteen bytes...part"}, {Entry::file, "fout.time", "8 bytes.8 bytes.8 bytes."}},
     true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "sixteen bytes...part"},
      {Entry::file, "fout.1.time", "8 bytes."}, {Entry::file, "fout.time", ""}}},
    {"times without a log go", {{Entry::file, "fout.time", "8 bytes."}}, true, "", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.time", ""}}},
    {"times left without a log go, a link without its target", {times_link}, true, "", "", 0, {new_log, new_times}},
    {"an empty log, and a link for its times", {{Entry::file, "fout", ""}, times_link}, true, "", "", 0,
     {new_log, new_times}},
    // fout and fout.time each a link, a folder, a FIFO or a file: anything but
    // a file or a link at either name is refused before anything is moved.
    {"fout a link, fout.time a link", {log_link, times_link}, true, "fout.1", "", 0,
     {new_log, renamed(log_link, "fout.1"), renamed(times_link, "fout.1.time"), new_times}},
    refusal("fout a link, fout.time a folder", {log_link, times_folder}, times_are + "a folder" + not_regular),
    refusal("fout a link, fout.time a FIFO", {log_link, times_fifo}, times_are + "a FIFO" + not_regular),
    {"fout a link, fout.time a file", {log_link, times_file}, true, "fout.1", "", 0,
     {new_log, renamed(log_link, "fout.1"), renamed(times_file, "fout.1.time"), new_times}},
    refusal("fout a folder, fout.time a link", {log_folder, times_link}, log_is + "a folder" + not_regular),
    refusal("fout a folder, fout.time a folder", {log_folder, times_folder},
            log_is + "a folder" + not_regular + times_are + "a folder" + not_regular),
    refusal("fout a folder, fout.time a FIFO", {log_folder, times_fifo},
            log_is + "a folder" + not_regular + times_are + "a FIFO" + not_regular),
    refusal("fout a folder, fout.time a file", {log_folder, times_file}, log_is + "a folder" + not_regular),
    refusal("fout a FIFO, fout.time a link", {log_fifo, times_link}, log_is + "a FIFO" + not_regular),
    refusal("fout a FIFO, fout.time a folder", {log_fifo, times_folder},
            log_is + "a FIFO" + not_regular + times_are + "a folder" + not_regular),
    refusal("fout a FIFO, fout.time a FIFO", {log_fifo, times_fifo},
            log_is + "a FIFO" + not_regular + times_are + "a FIFO" + not_regular),
    refusal("fout a FIFO, fout.time a file", {log_fifo, times_file}, log_is + "a FIFO" + not_regular),
    {"fout a file, fout.time a link", {log_file, times_link}, true, "fout.1", "", 0,
     {new_log, renamed(log_file, "fout.1"), renamed(times_link, "fout.1.time"), new_times}},
    refusal("fout a file, fout.time a folder", {log_file, times_folder}, times_are + "a folder" + not_regular),
    refusal("fout a file, fout.time a FIFO", {log_file, times_fifo}, times_are + "a FIFO" + not_regular),
    {"fout a file, fout.time a file", {log_file, times_file}, true, "fout.1", "", 0,
     {new_log, renamed(log_file, "fout.1"), renamed(times_file, "fout.1.time"), new_times}},
    // The status file beside them (every case above creates a new empty one too).
    {"the statuses go along with their log",
     {log_file, {Entry::file, "fout.status", "1 {}\n"}, {Entry::file, "fout.3.status", "stray\n"}}, true, "fout.4",
     "", 0,
     {new_log, {Entry::file, "fout.3.status", "stray\n"}, renamed(log_file, "fout.4"),
      {Entry::file, "fout.4.status", "1 {}\n"}, new_times}},
    {"statuses without a log are kept on their own", {{Entry::file, "fout.status", "1 {}\n"}}, true, "", "", 0,
     {new_log, {Entry::file, "fout.status.1", "1 {}\n"}, new_times}},
    {"an empty status file without a log goes", {{Entry::file, "fout.status", ""}}, true, "", "", 0,
     {new_log, new_times}},
    refusal("fout.status a FIFO", {log_file, {Entry::fifo, "fout.status", ""}},
            "{d}/fout.status is a FIFO" + not_regular),
};
// clang-format on

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class NewLog : public ::testing::TestWithParam<StartCase> {};

// Builds the folder, opens the log once, then checks both what the opening reports and what the
// folder holds, so a file moved, lost or created unexpectedly is found even when the report is
// right.
TEST_P(NewLog, KeepsThePreviousOneAndNeverFollowsALink)
{
    const StartCase& c = GetParam();
    TempDir dir;
    for (const Entry& e : c.before)
        ASSERT_NO_FATAL_FAILURE(make_entry(dir.path(), e));
    PositionLog log;
    LogOpening opening;
    EXPECT_EQ(open_position_log(log, dir.file("fout").c_str(), &opening), c.opened);
    EXPECT_EQ(opening.kept_as, c.kept_as);
    // Splits the text after its first space and turns the rest into a full path: create fout
    // becomes create, a space, and the folder's path to fout. An empty text is handled apart,
    // since the split would otherwise yield the folder's path.
    EXPECT_EQ(opening.tried, c.tried.empty() ? ""
                                             : c.tried.substr(0, c.tried.find(' ') + 1) +
                                                   dir.file(c.tried.substr(c.tried.find(' ') + 1)));
    EXPECT_EQ(opening.error, c.error) << std::strerror(opening.error);
    std::string refused = c.refused;
    // Searches again after each replacement, because a refusal that names both fout and fout.time
    // holds the placeholder twice.
    for (std::size_t at; (at = refused.find("{d}")) != std::string::npos;)
        refused.replace(at, 3, dir.path());
    EXPECT_EQ(opening.refused.substr(0, refused.size()), refused);
    // The refusal text is present exactly when the log was not opened and no system error explains
    // it, so a caller can tell the two kinds of failure apart.
    EXPECT_EQ(opening.refused.empty(), c.opened || c.error != 0);
    if (c.opened) ::close(log.fd);
    if (log.times.fd >= 0) ::close(log.times.fd);
    if (log.status_fd >= 0) ::close(log.status_fd);
    // A log opened has its new, empty status file beside it.
    std::vector<Entry> after = c.after;
    if (c.opened) {
        // Sorted in again after being appended, because fout.status belongs before fout.time and
        // so cannot simply stay at the end.
        after.push_back({Entry::file, "fout.status", ""});
        std::sort(after.begin(), after.end(), [](const Entry& x, const Entry& y) { return x.name < y.name; });
    }
    EXPECT_EQ(entries_of(dir.path()), after);
}

INSTANTIATE_TEST_SUITE_P(Table, NewLog, ::testing::ValuesIn(start_cases), NamedAfterCase());

}  // namespace

// ---------------------------------------------------------------------------
// The receive loop, against a recording console, with real datagrams on the
// loopback interface of a namespace made for the test.

namespace {

// Uses the realtime clock so that the results can be compared with the kernel's receive times. The
// seconds are widened before the multiplication; 64 unsigned bits hold about 584 years of
// nanoseconds.
std::uint64_t wall_clock_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

struct LoopCase {
    const char* name;
    // An empty element is sent as a datagram without payload, which must leave neither a line nor
    // a record.
    std::vector<Bytes> datagrams;  // sent before the loop starts
    bool key_at_start;             // a key waits before the first look
    // The number of line feeds here also tells the test when to type the key, so each expected
    // line has to end with one.
    std::string lines;             // on the console
    // Whole 16-byte records: a 6-byte datagram contributes its bytes and ten zeros, a 40-byte one
    // its first 16 bytes.
    Bytes log;                     // in the file
};

Bytes joined(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// clang-format off
const LoopCase loop_cases[] = {
    {"every datagram a record and a line; an empty one neither",
     {counting(16, 1), counting(40, 0x20), counting(6, 0x80), {}, counting(16, 0x0A)},
     false, "got 16 byte packet\ngot 16 byte packet\ngot 6 byte packet\ngot 16 byte packet\n",
     joined({counting(16, 1), counting(16, 0x20), counting(6, 0x80), Bytes(10, 0), counting(16, 0x0A)})},
    // Ended at once, yet what the kernel held already is not lost.
    {"a key waiting at the start ends it at once, with what waited logged", {counting(16, 1)}, true,
     "got 16 byte packet\n", counting(16, 1)},
};
// clang-format on

void PrintTo(const LoopCase& c, std::ostream* os) { *os << c.name; }

class ReceiveLoop : public ::testing::TestWithParam<LoopCase> {};

TEST_P(ReceiveLoop, LogsUntilAKeyWaits)
{
    const LoopCase& c = GetParam();
    TestNet net = TestNet::lone();
    TempDir dir;
    ::setenv("NETSTACK_CFG", write_netstack_config(dir.path(), net.interface).c_str(), 1);
    // A socket belongs to the network namespace it was created in and stays there, so the test
    // enters just for the opening and goes back afterwards.
    const int home = enter_netns(net.machine_ns);
    ASSERT_GE(home, 0);
    UdpEndpoint endpoint;
    // A console of its own, so that anything printed while opening does not end up in the output
    // compared after the loop.
    RecordingConsole opening_console;
    open_receive_socket(endpoint, opening_console);  // ends the test program when it cannot
    leave_netns(home);

    // Taken before the first datagram is sent, which makes it a lower bound for each receive time.
    const std::uint64_t sent_from = wall_clock_ns();
    {
        TestBroadcaster sender(net.machine_ns);
        // Everything is sent before the loop runs, so the datagrams wait in the socket and their
        // order and count do not depend on timing.
        for (const Bytes& d : c.datagrams)
            ASSERT_TRUE(sender.send(d, "127.0.0.1", position_port));
    }

    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    RecordingConsole console;
    const std::size_t lines = static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), '\n'));
    if (c.key_at_start) {
        // The datagram waits in the receive area before the key comes.
        pollfd waiting{endpoint.fd, POLLIN, 0};
        // Exactly one descriptor must be ready within ten seconds. Without this wait the key could
        // end the loop before the datagram had arrived.
        ASSERT_EQ(::poll(&waiting, 1, 10000), 1);
        console.type({'q'});
    } else {
        // The key comes once every line is there; the deadline only keeps a
        // broken loop from hanging the test (then the lines are missing).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        console.type_when(
            [&console, lines, deadline] {
                // At least rather than exactly, so a loop that prints too many lines still gets
                // its key and fails on the text instead of running to the deadline.
                return console.lines_written() >= lines || std::chrono::steady_clock::now() > deadline;
            },
            'q');
        console.wait_limit = 100;
    }
    EXPECT_EQ(receive_into_log(endpoint, console, log), 0);
    // Every run ends with the kernel's drop total; none were dropped here.
    EXPECT_EQ(console.written(), std::string(c.lines) + "0 datagrams dropped by the kernel in all\n");
    EXPECT_EQ(console.keys_read, 0) << "the key is left for the caller";
    EXPECT_TRUE(console.key_waiting());
    EXPECT_NE(console.break_hook, nullptr) << "a break must write the records taken";
    // The test does not flush, so the loop itself must have written the buffered records before it
    // returned.
    EXPECT_EQ(read_file(dir.file("fout")), c.log);
    // Each record's time: when the kernel received it, in the order taken.
    const std::uint64_t ended = wall_clock_ns();
    const Bytes times = read_file(dir.file("fout.time"));
    // One 8-byte time for each 16-byte record: the first row's 64 bytes of log are 4 records and
    // need 32 bytes of times.
    ASSERT_EQ(times.size(), c.log.size() / log_record_size * 8);
    std::uint64_t previous = sent_from;
    for (std::size_t at = 0; at < times.size(); at += 8) {
        std::uint64_t t = 0;
        // Goes from the last byte to the first, since the last is the most significant: each step
        // shifts the value up by 8 bits and adds the next lower byte.
        for (int b = 7; b >= 0; --b)
            t = t << 8 | times[at + static_cast<std::size_t>(b)];
        // Equal times are allowed, as two datagrams can carry the same clock reading; only going
        // backwards is wrong.
        EXPECT_GE(t, previous);
        EXPECT_LE(t, ended);
        previous = t;
    }
    ::close(log.fd);
    ::close(log.times.fd);
    close_endpoint(endpoint);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveLoop, ::testing::ValuesIn(loop_cases),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             // Test names must be unique within a suite and every index but 0 gets
                             // the second name, so another row in loop_cases needs a name of its
                             // own here.
                             return info.index == 0 ? "Datagrams" : "KeyAtStart";
                         });

// The break hook writes what is still in the buffer.
TEST(ReceiveLoop, BreakHookWritesTheBufferedRecords)
{
    TempDir dir;
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    RecordingConsole console;
    // With a key already waiting the loop returns at once, leaving its break hook installed for
    // the test to call.
    console.type({'q'});
    // Never opened: this run is needed only for the hook, and the loop must still return 0.
    UdpEndpoint closed;
    EXPECT_EQ(receive_into_log(closed, console, log), 0);
    ASSERT_NE(console.break_hook, nullptr);
    unsigned char record[log_record_size];
    std::memcpy(record, counting(16, 0x30).data(), log_record_size);
    // Added after the loop has returned, so no flush of the loop's own can account for it reaching
    // the file.
    ASSERT_TRUE(append_record(log, record, 0));
    // Shows the record is still only in memory, so its appearance in the file afterwards is the
    // hook's doing.
    EXPECT_TRUE(read_file(dir.file("fout")).empty());
    // Called after receive_into_log has returned, so the context stored with the hook must not
    // refer to that function's local variables.
    console.break_hook(console.break_context);
    EXPECT_EQ(read_file(dir.file("fout")), counting(16, 0x30));
    ::close(log.fd);
}

}  // namespace
