#include "logger/position_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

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
    void SetUp() override
    {
        char pattern[] = "/tmp/poslog-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        path = dir + "/fout";
    }
    void TearDown() override
    {
        ::unlink(path.c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir, path;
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
        {"6 bytes: then zeros, never older bytes", counting(6),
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
