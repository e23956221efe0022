// SPDX-License-Identifier: MIT
// The receive loops over a fake port (tests/support/fake_datagram_port.h):
// poslog's loop and the one every live receiver shares, draining what
// waits, the kernel's drops, staleness, datagrams from outside the subnet and
// the interface going away and coming back. No socket, no namespace, no root;
// the real stack's side of the same is tests/e2e/interface_change_e2e_test.cpp.
#include "logger/position_log.h"
#include "platform/clock.h"
#include "receiver/position_receiver.h"
#include "tests/support/fake_datagram_port.h"
#include "tests/support/recording_console.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// Addresses are written in host order, the first octet in the top byte. Under the mask of segment,
// machine gives 0xC0A80100 and so lies inside it, while routed gives 0xC6336400 and counts as
// outside.
constexpr std::uint32_t machine = 0xC0A80105;  // 192.168.1.5
constexpr std::uint32_t routed = 0xC6336402;   // 198.51.100.2
const Ipv4Subnet segment = {0xC0A80100, 0xffffff00};

// The first byte is a tag by which the tests recognise a datagram in a view or in the log; the
// other 15 stay zero.
std::vector<unsigned char> position(unsigned char first)
{
    std::vector<unsigned char> bytes(16, 0);
    bytes[0] = first;
    return bytes;
}

// A file that cannot be opened gives an empty vector, so callers must check the size before they
// index into the result.
std::vector<unsigned char> file_bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// ---- the live receivers' loop ---------------------------------------------------

TEST(ReceiverOverAPort, DrainsWhatWaitsWithDropsAndOutsideSources)
{
    FakeDatagramPort port;
    port.subnet_list = {segment};
    PositionReceiver r("posview", monotonic_microseconds(), port, 8u << 20);
    for (unsigned char i = 1; i <= 3; ++i)
        port.arrive(position(i), machine);
    // Arrives last on purpose: the check for tag 3 below then shows that a newer datagram from
    // outside does not displace the sender inside the subnet.
    port.arrive(position(9), routed);
    port.drops = 7;
    const Drained d = r.drain();
    EXPECT_EQ(d.error, 0);
    // The datagram from outside counts as taken too, three and one; it is only kept from being
    // selected.
    EXPECT_EQ(d.taken, 4);
    EXPECT_TRUE(d.changed);
    // One clock reading serves both views and the report, so the live and the stale check differ
    // by exactly feed_stale_after_us and no sleep is needed.
    const std::uint64_t now = monotonic_microseconds();
    FeedView v = r.view(now);
    EXPECT_EQ(v.selected.address, machine);
    EXPECT_EQ(v.selected.liveness, Liveness::live);
    unsigned char newest[16];
    // Copied out as raw bytes, so that the tag can be checked without relying on the fields of the
    // position.
    std::memcpy(newest, &v.selected.position, sizeof newest);
    EXPECT_EQ(newest[0], 3) << "the newest of the sender stays";
    EXPECT_EQ(v.outside_subnet, 1u);
    EXPECT_EQ(v.kernel_drops, 7u);
    EXPECT_EQ(r.view(now + feed_stale_after_us).selected.liveness, Liveness::stale);
    std::string line;
    ASSERT_TRUE(r.outside_report(now, line));
    EXPECT_EQ(line, "posview: ignored 1 datagram from outside 192.168.1.0/24 (the latest from 198.51.100.2), 1 in all");

    port.receive_error = -EBADF;
    EXPECT_EQ(r.drain().error, -EBADF);
}

TEST(ReceiverOverAPort, SaysWhyWhileTheInterfaceIsGoneAndWhenItIsBack)
{
    FakeDatagramPort port;
    port.subnet_list = {segment};
    PositionReceiver r("posmqtt", monotonic_microseconds(), port, 8u << 20);
    std::string line;
    EXPECT_FALSE(r.link_report(line)) << "nothing to tell while all is well";
    // Read after the constructor has run, so that reads made while setting up do not satisfy the
    // comparison further down.
    const int reads = port.subnet_reads;

    port.interface_becomes("eth0 is gone");
    EXPECT_TRUE(r.drain().link_changed);
    EXPECT_STREQ(r.view(monotonic_microseconds()).link_problem, "interface eth0 is gone");
    ASSERT_TRUE(r.link_report(line));
    EXPECT_EQ(line, "posmqtt: not receiving: interface eth0 is gone");
    // The interface is still gone here: link_changed marks the drain that notices a change, not
    // the state itself.
    EXPECT_FALSE(r.drain().link_changed);
    EXPECT_FALSE(r.link_report(line)) << "said once";

    port.interface_becomes("");
    port.subnet_list = {{0x0A000000, 0xff000000}};  // made again with another address
    port.arrive(position(1), 0x0A000007);
    const Drained back = r.drain();
    EXPECT_TRUE(back.link_changed);
    EXPECT_EQ(back.taken, 1);
    EXPECT_GT(port.subnet_reads, reads) << "its subnets are read again";
    const FeedView v = r.view(monotonic_microseconds());
    EXPECT_STREQ(v.link_problem, "");
    EXPECT_EQ(v.selected.address, 0x0A000007u) << "a source of the new subnet is shown";
    EXPECT_EQ(v.outside_subnet, 0u);
    ASSERT_TRUE(r.link_report(line));
    EXPECT_EQ(line, "posmqtt: receiving again on eth0");
}

TEST(ReceiverOverAPort, WaitsNoLongerThanTheNextLookAtTheInterface)
{
    FakeDatagramPort port;
    PositionReceiver r("posweb", 0, port, 8u << 20);
    EXPECT_EQ(r.plan_wait(1'000, 0, 0).timeout_ms, -1) << "nothing due";
    port.next_look_us = 501'000;
    EXPECT_EQ(r.next_change_us(1'000), 501'000u);
    // From 1'000 to 501'000 microseconds is 500 ms. The second argument, zero here, sets no limit
    // of its own.
    EXPECT_EQ(r.plan_wait(1'000, 0, 0).timeout_ms, 500);
    // The earlier of the two times wins: 101'000 less 1'000 microseconds is 100 ms, well before
    // the look at 501'000.
    EXPECT_EQ(r.plan_wait(1'000, 101'000, 0).timeout_ms, 100) << "its own time first";
}

// ---- poslog's loop ----------------------------------------------------------------

TEST(LoggerOverAPort, LogsAndSaysOnceWhenTheInterfaceGoesAndComesBack)
{
    TempDir dir;
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    FakeDatagramPort port;
    port.subnet_list = {segment};
    port.arrive(position(1), machine, 1'000);
    port.arrive(position(2), routed, 2'000);
    port.drops = 3;
    // While the loop sleeps: the interface goes; it comes back and a datagram
    // arrives; then nothing more.
    port.steps.push_back([&port] { port.interface_becomes("eth0 is gone"); });
    port.steps.push_back([&port] { port.interface_becomes(""); });
    port.steps.push_back([&port] { port.arrive(position(3), machine, 3'000); });
    RecordingConsole console;
    // The key must not come before the last step has run, or the loop would end without the third
    // record. The seven lines are one for each of the three datagrams and the four notices checked
    // below: drops, outside source, interface gone, interface back.
    console.type_when([&console] { return console.written().find("got 16 byte packet\n", 0) != std::string::npos &&
                                          console.written().find("Receiving again on eth0\n") != std::string::npos &&
                                          console.lines_written() >= 3 + 4; },
                      'q');
    EXPECT_EQ(receive_into_log(port, console, log), 0);

    const std::string out = console.written();
    const std::size_t gone = out.find("Not receiving: eth0 is gone\n");
    const std::size_t back = out.find("Receiving again on eth0\n");
    ASSERT_NE(gone, std::string::npos) << out;
    ASSERT_NE(back, std::string::npos) << out;
    EXPECT_LT(gone, back);
    // Starting one past the first match skips it, so that only a second notice would be found.
    EXPECT_EQ(out.find("Not receiving", gone + 1), std::string::npos) << "said once\n" << out;
    EXPECT_NE(out.find("got 16 byte packet\n", back), std::string::npos) << "logs again\n" << out;
    // The newline right after "kernel" keeps this from matching the closing total, which goes on
    // with "in all" and is checked separately.
    EXPECT_NE(out.find("3 datagrams dropped by the kernel\n"), std::string::npos) << out;
    EXPECT_NE(out.find("1 datagram from outside 192.168.1.0/24 (the latest from 198.51.100.2)\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("3 datagrams dropped by the kernel in all\n"), std::string::npos) << out;
    ::close(log.fd);
    ::close(log.times.fd);
    const std::vector<unsigned char> records = file_bytes(dir.file("fout"));
    ASSERT_EQ(records.size(), 3u * 16);
    EXPECT_EQ(records[0], 1);
    EXPECT_EQ(records[16], 2) << "a datagram from outside is logged like any other";
    EXPECT_EQ(records[32], 3);
    const std::vector<unsigned char> times = file_bytes(dir.file("fout.time"));
    ASSERT_EQ(times.size(), 3u * 8);
    // Stamps take 8 bytes each, low byte first, so the third begins at offset 16. 3'000 is 0x0BB8:
    // 0xB8 there and 0x0B after it.
    EXPECT_EQ(times[16], 3'000 & 0xff);
    EXPECT_EQ(times[17], 3'000 >> 8);
}

TEST(LoggerOverAPort, WaitsNoLongerThanTheNextLookAtTheInterface)
{
    TempDir dir;
    PositionLog log;
    ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
    FakeDatagramPort port;
    port.next_look_us = monotonic_microseconds() + 400'000;
    RecordingConsole console;
    // Held back until the loop has waited once, since the checks below need a recorded timeout.
    console.type_when([&port] { return port.waits >= 1; }, 'q');
    EXPECT_EQ(receive_into_log(port, console, log), 0);
    ASSERT_FALSE(port.wait_timeouts.empty());
    // Rules out both an endless wait, which is negative, and a loop that spins without sleeping.
    EXPECT_GT(port.wait_timeouts.front(), 0);
    // An upper bound and not an exact value, because the real clock moves on between setting the
    // look and the wait.
    EXPECT_LE(port.wait_timeouts.front(), 400) << "an idle logger looks at its interface again";
    ::close(log.fd);
    ::close(log.times.fd);
}

// At the end the logger takes what the kernel held at that moment, and no
// more: a flood that keeps coming does not hold up the end.
TEST(LoggerOverAPort, TakesWhatWaitsAtTheEndAndNoFloodAfterIt)
{
    // The most datagrams one pass of the loop can take; the cases are counted in it.
    constexpr std::size_t pass = batches_per_pass * udp_receive_batch;
    struct Case {
        const char* name;
        std::size_t before, after;  // datagrams that came before the key, and after it
        std::uint64_t stamp;        // the time stamp of those before (0: the kernel gives none)
        // With time stamps, the fourth pass meets datagrams later than the key and is still logged
        // whole, then the loop stops: 4 of 8 passes are taken and 4 stay waiting. With stamp 0
        // nothing tells old from new, so the cap of 64 passes ends it and 6 of 70 remain.
        std::size_t taken;
    } cases[] = {
        {"a few", 5, 0, 1'000, 5},
        {"three passes and a flood after", 3 * pass, 5 * pass, 1'000, 4 * pass},
        {"without time stamps: at most 64 passes", 70 * pass, 0, 0, 64 * pass},
    };
    for (const Case& c : cases) {
        TempDir dir;
        PositionLog log;
        ASSERT_TRUE(open_position_log(log, dir.file("fout").c_str()));
        FakeDatagramPort port;
        // The tag is the index modulo 256, so it repeats in the longer cases.
        for (std::size_t i = 0; i < c.before; ++i)
            port.arrive(position(static_cast<unsigned char>(i)), machine, c.stamp);
        for (std::size_t i = 0; i < c.after; ++i)
            port.arrive(position(0xAF), machine, ~0ull);  // long after the key
        RecordingConsole console;
        console.type({'q'});  // waiting before the loop takes any
        EXPECT_EQ(receive_into_log(port, console, log), 0) << c.name;
        EXPECT_EQ(port.waiting.size(), c.before + c.after - c.taken) << c.name;
        ::close(log.fd);
        ::close(log.times.fd);
        const std::vector<unsigned char> records = file_bytes(dir.file("fout"));
        ASSERT_EQ(records.size(), c.taken * 16) << c.name;
        EXPECT_EQ(records[0], 0) << c.name;
        // If more was taken than came before the key, the last record is from the flood and
        // carries 0xAF. Otherwise it is the tag of its index: 4 for the five of the first case.
        EXPECT_EQ(records[(c.taken - 1) * 16], c.taken > c.before ? 0xAF : (c.taken - 1) & 0xff) << c.name;
        const std::string out = console.written();
        const std::size_t total = out.find("0 datagrams dropped by the kernel in all\n");
        ASSERT_NE(total, std::string::npos) << c.name;
        EXPECT_EQ(out.find("byte packet", total), std::string::npos) << c.name << ": the records before the last lines";
    }
}

}  // namespace
