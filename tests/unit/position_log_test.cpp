#include "logger/position_log.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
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
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_broadcaster.h"
#include "tests/support/test_netns.h"

namespace {

using Bytes = std::vector<unsigned char>;

UdpDatagram datagram_of(const Bytes& payload)
{
    UdpDatagram d;
    d.length = static_cast<unsigned>(payload.size());
    d.copied = payload.size() < 16 ? d.length : 16;
    std::memset(d.data, 0xEE, sizeof d.data);  // what the receive left behind before
    std::memcpy(d.data, payload.data(), d.copied);
    return d;
}

Bytes counting(std::size_t n, unsigned char first = 1)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

Bytes read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

class LogFile : public ::testing::Test {
protected:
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
        unsigned char record[record_size];
        std::memset(record, 0xCC, sizeof record);
        make_record(datagram_of(c.payload), record);
        EXPECT_EQ(Bytes(record, record + record_size), c.record) << c.name;
    }
}

TEST_F(LogFile, HoldsExactlySixteenBytesPerRecordInBinary)
{
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    PositionPacket p;
    p.position[axis_x] = 8.625f;  // 00 00 0A 41: a line feed that must stay one byte
    unsigned char record[record_size];
    std::memcpy(record, &p, sizeof p);
    ASSERT_TRUE(append_record(log, record));
    std::memcpy(record, counting(16, 0x0A).data(), 16);
    ASSERT_TRUE(append_record(log, record));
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
    const std::size_t records = sizeof log.buffer / record_size * 3 + 5;
    Bytes expected;
    for (std::size_t i = 0; i < records; ++i) {
        unsigned char record[record_size] = {};
        std::memcpy(record, &i, sizeof i);
        expected.insert(expected.end(), record, record + record_size);
        ASSERT_TRUE(append_record(log, record));
    }
    ASSERT_TRUE(flush_position_log(log));
    EXPECT_EQ(read_file(path), expected);
    ::close(log.fd);
}

TEST_F(LogFile, OpeningEmptiesAnOldLog)
{
    {
        std::ofstream old(path, std::ios::binary);
        old << "an old log of several records";
    }
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, path.c_str()));
    EXPECT_TRUE(read_file(path).empty());
    ::close(log.fd);
}

TEST_F(LogFile, CannotBeOpenedInAMissingFolder)
{
    PositionLog log;
    EXPECT_FALSE(open_position_log(log, (dir + "/missing/fout").c_str()));
}

TEST(LogWriteError, IsReported)
{
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, "/dev/full"));
    unsigned char record[record_size] = {1};
    ASSERT_TRUE(append_record(log, record));  // still in the buffer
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
    enum Kind { file, link, folder, fifo } kind;
    std::string name;
    std::string content;  // a file's bytes, a link's target
    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& e)
{
    static const char* const kinds[] = {"file", "link", "folder", "fifo"};
    return out << kinds[e.kind] << " " << e.name << " \"" << e.content << "\"";
}

void make_entry(const std::string& dir, const Entry& e)
{
    const std::string path = dir + "/" + e.name;
    switch (e.kind) {
    case Entry::file: {
        std::ofstream out(path, std::ios::binary);
        out << e.content;
        break;
    }
    case Entry::link:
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
    if (d == nullptr) return all;
    while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = dir + "/" + name;
        struct stat st {};
        ::lstat(path.c_str(), &st);
        if (S_ISLNK(st.st_mode)) {
            char target[256] = {};
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            all.push_back({Entry::link, name, std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0)});
        } else if (S_ISDIR(st.st_mode)) {
            all.push_back({Entry::folder, name, {}});
        } else if (S_ISFIFO(st.st_mode)) {
            all.push_back({Entry::fifo, name, {}});
        } else {
            const Bytes b = read_file(path);
            all.push_back({Entry::file, name, std::string(b.begin(), b.end())});
        }
    }
    ::closedir(d);
    std::sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return all;
}

struct StartCase {
    const char* name;
    std::vector<Entry> before;
    bool opened;
    std::string kept_as;
    std::string tried;  // after the folder's path and a slash: "create fout"
    int error;
    std::vector<Entry> after;  // sorted by name
};

// clang-format off
const StartCase start_cases[] = {
    {"no previous log", {}, true, "", "", 0, {{Entry::file, "fout", ""}}},
    {"a previous log is kept as fout.1", {{Entry::file, "fout", "old records"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "old records"}}},
    {"the number after the highest, never one taken",
     {{Entry::file, "fout", "newest"}, {Entry::file, "fout.1", "one"}, {Entry::file, "fout.7", "seven"},
      {Entry::file, "fout.07", "not a number"}, {Entry::file, "fout.9.bak", "not one either"},
      {Entry::file, "fout.x", "x"}},
     true, "fout.8", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.07", "not a number"}, {Entry::file, "fout.1", "one"},
      {Entry::file, "fout.7", "seven"}, {Entry::file, "fout.8", "newest"}, {Entry::file, "fout.9.bak", "not one either"},
      {Entry::file, "fout.x", "x"}}},
    // The largest number there is cannot be counted past: the lowest free one is taken.
    {"after fout.18446744073709551615, the lowest free number",
     {{Entry::file, "fout", "newest"}, {Entry::file, "fout.18446744073709551615", "last"},
      {Entry::file, "fout.1", "one"}, {Entry::file, "fout.3", "three"}},
     true, "fout.2", "", 0,
     {{Entry::file, "fout", ""}, {Entry::file, "fout.1", "one"}, {Entry::file, "fout.18446744073709551615", "last"},
      {Entry::file, "fout.2", "newest"}, {Entry::file, "fout.3", "three"}}},
    {"an empty previous log is not kept", {{Entry::file, "fout", ""}}, true, "", "", 0, {{Entry::file, "fout", ""}}},
    {"a link is kept and its target left alone",
     {{Entry::file, "precious", "not a log"}, {Entry::link, "fout", "precious"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::link, "fout.1", "precious"}, {Entry::file, "precious", "not a log"}}},
    {"a dangling link is kept", {{Entry::link, "fout", "/nonexistent/log"}}, true, "fout.1", "", 0,
     {{Entry::file, "fout", ""}, {Entry::link, "fout.1", "/nonexistent/log"}}},
    {"a folder named fout: nothing created", {{Entry::folder, "fout", ""}}, false, "", "create fout", EEXIST,
     {{Entry::folder, "fout", ""}}},
    {"a FIFO is written as it is", {{Entry::fifo, "fout", ""}}, true, "", "", 0, {{Entry::fifo, "fout", ""}}},
};
// clang-format on

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class NewLog : public ::testing::TestWithParam<StartCase> {};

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
    EXPECT_EQ(opening.tried,
              c.tried.empty() ? "" : c.tried.substr(0, c.tried.find(' ') + 1) + dir.file("fout"));
    EXPECT_EQ(opening.error, c.error) << std::strerror(opening.error);
    if (c.opened) ::close(log.fd);
    EXPECT_EQ(entries_of(dir.path()), c.after);
}

INSTANTIATE_TEST_SUITE_P(Table, NewLog, ::testing::ValuesIn(start_cases), NamedAfterCase());

}  // namespace

// ---------------------------------------------------------------------------
// The receive loop, against a recording console, with real datagrams on the
// loopback interface of a namespace made for the test.

namespace {

struct LoopCase {
    const char* name;
    std::vector<Bytes> datagrams;  // sent before the loop starts
    bool key_at_start;             // a key waits before the first look
    std::string lines;             // on the console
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
    {"a key waiting at the start ends it at once", {counting(16, 1)}, true, "", {}},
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
    const int home = enter_netns(net.machine_ns);
    ASSERT_GE(home, 0);
    UdpEndpoint endpoint;
    RecordingConsole opening_console;
    open_receive_socket(endpoint, opening_console);  // ends the test program when it cannot
    leave_netns(home);

    {
        TestBroadcaster sender(net.machine_ns);
        for (const Bytes& d : c.datagrams)
            ASSERT_TRUE(sender.send(d, "127.0.0.1", position_port));
    }

    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    RecordingConsole console;
    const std::size_t lines = static_cast<std::size_t>(std::count(c.lines.begin(), c.lines.end(), '\n'));
    if (c.key_at_start) {
        console.type({'q'});
    } else {
        // The key comes once every line is there; the deadline only keeps a
        // broken loop from hanging the test (then the lines are missing).
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        console.type_when(
            [&console, lines, deadline] {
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
    EXPECT_EQ(read_file(dir.file("fout")), c.log);
    ::close(log.fd);
    udp_close(endpoint);
}

INSTANTIATE_TEST_SUITE_P(Table, ReceiveLoop, ::testing::ValuesIn(loop_cases),
                         [](const ::testing::TestParamInfo<LoopCase>& info) {
                             return info.index == 0 ? "Datagrams" : "KeyAtStart";
                         });

// The break hook writes what is still in the buffer.
TEST(ReceiveLoop, BreakHookWritesTheBufferedRecords)
{
    TempDir dir;
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    RecordingConsole console;
    console.type({'q'});
    UdpEndpoint closed;
    EXPECT_EQ(receive_into_log(closed, console, log), 0);
    ASSERT_NE(console.break_hook, nullptr);
    unsigned char record[record_size];
    std::memcpy(record, counting(16, 0x30).data(), record_size);
    ASSERT_TRUE(append_record(log, record));
    EXPECT_TRUE(read_file(dir.file("fout")).empty());
    console.break_hook(console.break_context);
    EXPECT_EQ(read_file(dir.file("fout")), counting(16, 0x30));
    ::close(log.fd);
}

}  // namespace
