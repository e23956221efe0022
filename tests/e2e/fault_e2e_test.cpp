// SPDX-License-Identifier: MIT
// Faults end to end: the sender's link going away under it and coming back, its
// encoder file shortened and replaced under it, the logger killed under load, a
// flood of datagrams of every size from several sources, and stack
// configuration files that make no sense, for both programs.
#include "tests/e2e/harness.h"
#include "tests/support/run_command.h"
#include "tests/support/shell_quote.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;  // the harness

// The sender runs on plain_setup: a count of n shows n / 1000 on every axis.
// The position the sender shows for a count, computed as the sender computes it.
float shown(std::int32_t counts) { return static_cast<float>(1.0 * counts / 1000); }

constexpr std::size_t largest_payload = 1472;  // the most one Ethernet frame carries

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

// Counts the logger's console lines as its output grows, looking at each byte
// about once however often it is asked.
class LineCounter {
public:
    std::size_t update(const std::string& out)
    {
        for (std::size_t at; (at = out.find(mark, scanned_)) != std::string::npos;) {
            ++count_;
            scanned_ = at + mark.size();
        }
        if (out.size() >= mark.size()) scanned_ = std::max(scanned_, out.size() - mark.size() + 1);
        return count_;
    }

private:
    static constexpr std::string_view mark = " byte packet\n";
    std::size_t count_ = 0;
    std::size_t scanned_ = 0;
};

// The N of every "got N byte packet" line of the logger, in order.
std::vector<unsigned> packet_lines(const std::string& out)
{
    std::vector<unsigned> sizes;
    const std::string head = "got ", tail = " byte packet\n";
    for (std::size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
        std::size_t i = at + head.size();
        unsigned n = 0;
        const std::size_t digits = i;
        while (i < out.size() && out[i] >= '0' && out[i] <= '9')
            n = n * 10 + static_cast<unsigned>(out[i++] - '0');
        if (i > digits && out.compare(i, tail.size(), tail) == 0) sizes.push_back(n);
    }
    return sizes;
}

// Bytes a console should never show however odd the file it read.
bool holds_raw_bytes(const std::string& out)
{
    return std::any_of(out.begin(), out.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b == 0x00 || b == 0x01 || b == 0x07 || b >= 0x7f;
    });
}

// The test's sources: each a plain socket in the machine namespace with a
// source port of its own, standing for any program on the segment, sending
// out of eth0 to port 1001.
BroadcasterSetup source_on_port(std::uint16_t port) { return {.port = port, .interface = "eth0"}; }

// The frames that have left the interface `interface` of the namespace `ns`, as
// the link counts them.
unsigned long long frames_sent(const std::string& ns, const std::string& interface)
{
    const CommandResult counted = run_command("ip netns exec " + shell_quoted(ns) + " cat /sys/class/net/" +
                                              shell_quoted(interface) + "/statistics/tx_packets");
    return std::strtoull(counted.output.c_str(), nullptr, 10);
}

class Faults : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    PossendSetup sender_setup() const
    {
        return {.path = POSSEND_PATH,
                .netns = net.machine_ns,
                .dir = dir.path(),
                .interface = net.interface,
                .card = "sim:" + encoders.path(),
                .setup = plain_setup};
    }
    ProgramOptions sender_options() const { return possend_options(sender_setup()); }

    // Starts the sender and takes it through both start-up waits into its loop.
    std::unique_ptr<Program> start_sender() const { return start_possend(sender_setup()); }

    ProgramOptions logger_options(const std::string& log_dir, ProgramIo io)
    {
        return poslog_options(
            {.path = POSLOG_PATH, .netns = net.logging_ns, .dir = log_dir, .interface = net.interface, .io = io});
    }
};

// ---- The sender's link goes down and comes back ----------------------------

constexpr int loop_time_row = 22, loop_time_column = 13;

// The text of one loop-time write: "N.NNN ms/loop" and five blanks.
bool is_loop_time(const std::string& text)
{
    std::size_t i = text.find_first_not_of(' ');
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9')
        ++i;
    if (i == digits || i >= text.size() || text[i] != '.') return false;
    ++i;
    for (int fraction = 0; fraction < 3; ++fraction, ++i)
        if (i >= text.size() || text[i] < '0' || text[i] > '9') return false;
    return text.compare(i, std::string::npos, " ms/loop     ") == 0;
}

// True when `text` holds nothing but whole loop-time writes (each one cursor
// position and one loop time), from its first one to its last.
::testing::AssertionResult only_loop_time_writes(const std::string& text)
{
    static const std::string position = "\x1b[" + std::to_string(loop_time_row) + ";" +
                                        std::to_string(loop_time_column) + "H";
    const std::size_t first = text.find(position), last = text.rfind(position);
    if (first == std::string::npos || first == last)
        return ::testing::AssertionFailure() << "fewer than two loop-time writes";
    std::size_t writes = 0;
    for (std::size_t at = first; at < last;) {
        const std::size_t next = text.find(position, at + position.size());
        const std::string shown_text = text.substr(at + position.size(), next - at - position.size());
        if (!is_loop_time(shown_text))
            return ::testing::AssertionFailure()
                   << "after " << writes << " loop-time writes the sender wrote \"" << shown_text << "\"";
        ++writes;
        at = next;
    }
    return ::testing::AssertionSuccess();
}

// The writes of the sender's row about not sending (row 24, each ending in
// "erase to the end of the line"), taken out of `text`: what each showed, in order.
std::vector<std::string> take_sending_rows(std::string& text)
{
    static const std::string position = "\x1b[24;1H";
    std::vector<std::string> rows;
    for (std::size_t at = text.find(position); at != std::string::npos; at = text.find(position, at)) {
        const std::size_t end = text.find("\x1b[K", at);
        if (end == std::string::npos) break;
        rows.push_back(text.substr(at + position.size(), end - at - position.size()));
        text.erase(at, end + 3 - at);
    }
    return rows;
}

TEST_F(Faults, SenderRunsOnWhileItsLinkIsDownAndSendsTheCurrentPositionWhenItIsUp)
{
    e2e::PositionReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());
    auto sender = start_sender();
    encoders.set_counts(100, 0, 0, 0);
    ASSERT_TRUE(receiver.wait_for([](const Positions& p) { return p.x == shown(100); }, "X 0.1"));
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string&, const e2e::Screen& screen) {
            return screen.text_at(loop_time_column, loop_time_row, 30).find("ms/loop") != std::string::npos;
        },
        "the loop time"));
    const std::size_t before = sender->output_size();

    const std::string link = "ip -n " + net.machine_ns + " link set " + net.interface;
    ASSERT_EQ(run_setup_command(link + " down"), 0);
    // A new position while nothing can leave: a datagram showing it can only
    // have been sent after the link came back.
    encoders.set_counts(200, 0, 0, 0);
    ASSERT_TRUE(sender->wait_for_output(
        [&](const std::string& out, const e2e::Screen&) {
            return e2e::count_of(out, "ms/loop", before) >= 20;
        },
        "20 loop-time writes (40000 passes) with the link down"));
    ASSERT_TRUE(sender->running());
    std::size_t stale = 0;
    while (auto p = receiver.next(e2e::Timeout(0))) {
        ++stale;
        ASSERT_NE(p->x, shown(200)) << "datagram " << stale
                                    << " came through the link while it was down: " << *p;
    }

    ASSERT_EQ(run_setup_command(link + " up"), 0);
    ASSERT_TRUE(receiver.wait_for([](const Positions& p) { return p.x == shown(200); },
                                  "X 0.2 after the link came back"));
    const std::optional<Positions> following = receiver.next();
    ASSERT_TRUE(following) << "the sender stopped sending after the link came back";
    EXPECT_EQ(following->x, shown(200)) << *following;
    EXPECT_EQ(following->length, 16u);

    // All the while the sender only rewrote its loop time and its row about
    // not sending, cleared once it sends again: nothing per pass, no error,
    // and then a screen that shows nothing else.
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string&, const e2e::Screen& screen) { return screen.row_text(24).empty(); },
        "the row about not sending cleared"));
    std::string during = sender->output().substr(before);
    const std::vector<std::string> rows = take_sending_rows(during);
    ASSERT_GE(rows.size(), 2u) << "said, then cleared";
    EXPECT_EQ(rows.front().rfind("Not sending: eth0 is down (", 0), 0u) << rows.front();
    EXPECT_EQ(rows.back(), "");
    EXPECT_TRUE(only_loop_time_writes(during));
    for (const char* error : {"rror", "cannot", "Unable", "NO PACKET", "failed"})
        EXPECT_EQ(during.find(error), std::string::npos) << "the sender wrote \"" << error << "\"";
    const e2e::Screen screen = sender->screen();
    for (int row = 1; row <= e2e::Screen::rows; ++row) {
        if (row != loop_time_row) {
            EXPECT_EQ(screen.row_text(row), "") << "row " << row << "\n" << screen.dump();
        }
    }

    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

// ---- The encoder file changing under the sender ----------------------------------

// The 16 bytes of an encoder file: four little-endian counts.
std::string encoder_bytes(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w)
{
    std::string bytes;
    for (std::int32_t count : {x, y, z, w})
        for (int b = 0; b < 4; ++b)
            bytes.push_back(static_cast<char>(static_cast<std::uint32_t>(count) >> (8 * b)));
    return bytes;
}

// Stores counts into an encoder file through a shared mapping, each count with
// one aligned 32-bit store, as a program standing for the encoders does. The
// file must stay 16 bytes long while this is alive.
class MappedCounts {
public:
    explicit MappedCounts(const std::string& path)
    {
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return;
        void* map = ::mmap(nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ::close(fd);
        if (map != MAP_FAILED) counts_ = static_cast<std::uint32_t*>(map);
    }
    ~MappedCounts()
    {
        if (counts_ != nullptr) ::munmap(counts_, 16);
    }
    MappedCounts(const MappedCounts&) = delete;
    MappedCounts& operator=(const MappedCounts&) = delete;

    bool ok() const { return counts_ != nullptr; }

    void store(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w)
    {
        const std::int32_t counts[4] = {x, y, z, w};
        for (int i = 0; i < 4; ++i) {
            std::uint32_t v = static_cast<std::uint32_t>(counts[i]);
            if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
            __atomic_store_n(counts_ + i, v, __ATOMIC_RELAXED);
        }
    }

private:
    std::uint32_t* counts_ = nullptr;
};

TEST_F(Faults, SenderGoesOnReadingItsEncoderFileWhenTheFileIsShortenedOrReplaced)
{
    e2e::PositionReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());
    auto sender = start_sender();
    const std::string path = encoders.path();
    struct Step {
        const char* change;
        std::function<void()> make;
        std::int32_t x;  // the X count the broadcast comes to after it
    };
    // clang-format off
    const Step steps[] = {
        {"rewritten in place", [&] { encoders.set_counts(100, 1, 2, 3); }, 100},
        {"shortened to nothing (truncate -s 0)", [&] { ASSERT_EQ(::truncate(path.c_str(), 0), 0); }, 0},
        {"written again", [&] { encoders.set_counts(0x11170, 1, 2, 3); }, 0x11170},
        {"shortened to 2 bytes", [&] { ASSERT_EQ(::truncate(path.c_str(), 2), 0); }, 0x1170},
        {"a new file renamed over it",
         [&] {
             write_file(path + ".new", encoder_bytes(500, 1, 2, 3));
             ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
         },
         500},
        {"deleted and made anew",
         [&] {
             ASSERT_EQ(::unlink(path.c_str()), 0);
             write_file(path, encoder_bytes(700, 1, 2, 3));
         },
         700},
    };
    // clang-format on
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change);
        step.make();
        ASSERT_TRUE(receiver.wait_for([&](const Positions& p) { return p.x == shown(step.x); },
                                      "X at the file's count"));
        ASSERT_TRUE(sender->running());
    }
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

// ---- The logger killed under load ---------------------------------------------

TEST_F(Faults, LoggerKilledUnderLoadLeavesWholeRecordsOfTheSenderAndAtMostOnePassUnwritten)
{
    TempDir log_dir;
    Program logger(logger_options(log_dir.path(), ProgramIo::pipes));
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    const unsigned long long frames_before = frames_sent(net.machine_ns, net.interface);
    auto sender = start_sender();
    ASSERT_TRUE(logger.wait_for_output("got 16 byte packet"));

    // About a second of the sender at full rate while X moves a count a step,
    // turning its sign each time, and Y, Z and W swap signs with it. Each step
    // changes every byte of every count, each count in one store: a count read
    // half old, half new would show as a position the test never gave.
    constexpr int steps = 250;
    constexpr std::int32_t y = 200, z = 100, w = 50;
    auto sign = [](int s) { return s % 2 == 1 ? 1 : -1; };
    MappedCounts counts(encoders.path());
    ASSERT_TRUE(counts.ok());
    for (int s = 1; s <= steps; ++s) {
        counts.store(sign(s) * s, sign(s) * y, sign(s) * z, sign(s) * w);
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    ASSERT_TRUE(logger.running());
    logger.signal(SIGKILL);
    EXPECT_EQ(logger.wait_exit(), ExitStatus::killed_by(SIGKILL));
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));

    const Bytes log = e2e::read_bytes(log_dir.file("fout"));
    ASSERT_EQ(log.size() % 16, 0u) << "a torn record at the end of " << log.size() << " bytes";
    const std::size_t records = log.size() / 16;
    ASSERT_GT(records, 0u);

    // Every record is a datagram the sender can have sent: each axis at its
    // start (0) or at a count the test gave it.
    std::set<float> xs{0.0f};
    for (int s = 1; s <= steps; ++s)
        xs.insert(shown(sign(s) * s));
    const std::set<float> ys{0.0f, shown(y), shown(-y)}, zs{0.0f, shown(z), shown(-z)},
        ws{0.0f, shown(w), shown(-w)};
    for (std::size_t r = 0; r < records; ++r) {
        const unsigned char* record = log.data() + 16 * r;
        const float x = e2e::float_from_le(record), yv = e2e::float_from_le(record + 4),
                    zv = e2e::float_from_le(record + 8), wv = e2e::float_from_le(record + 12);
        ASSERT_TRUE(xs.count(x) && ys.count(yv) && zs.count(zv) && ws.count(wv))
            << "record " << r << " of " << records << " holds X=" << x << " Y=" << yv << " Z=" << zv
            << " W=" << wv;
    }

    // The logger writes a pass's records before it hands their lines to the
    // console: every line printed is a record in the file. The other way round
    // the lines bound nothing: lines a console that fell behind was not given
    // are told ("N not shown") only once it catches up, and SIGKILL ends the
    // logger before. What bounds the records is what the sender sent: the
    // link's own count of the frames that left the machine (the positions and
    // a status a second).
    const std::string out = logger.output();
    const std::size_t lines = e2e::count_of(out, "got 16 byte packet\n");
    EXPECT_EQ(e2e::count_of(out, " byte packet\n"), lines) << "the sender sends 16 bytes, always";
    EXPECT_LE(lines, records) << "a line printed before its record was written";
    const unsigned long long sent = frames_sent(net.machine_ns, net.interface) - frames_before;
    EXPECT_LE(records, sent) << "a record the sender never sent";
}

// ---- A flood of every size from several sources ---------------------------------

// What source `source` (1..4) sends as its datagram number `seq`: its own number
// first, so that every record names the source whose datagram it holds.
void fill_payload(unsigned char* data, std::size_t size, int source, std::uint32_t seq)
{
    for (std::size_t i = 0; i < size; ++i)
        data[i] = i == 0
                      ? static_cast<unsigned char>(source)
                      : static_cast<unsigned char>(seq * 131u + i * 7u + static_cast<unsigned>(source) * 29u);
}

TEST_F(Faults, LoggerTakesAFloodOfEverySizeFromSeveralSourcesLineForRecord)
{
    TempDir log_dir;
    Program logger(logger_options(log_dir.path(), ProgramIo::pipes));  // the console is not the limit
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());

    struct Stream {
        std::unique_ptr<TestBroadcaster> socket;
        std::string to;  // where it sends
        std::uint32_t next_seq = 0;
        std::vector<std::pair<std::uint32_t, std::size_t>> logged;  // (seq, size) of each non-empty one
    };
    // Three broadcasters and one program that sends to the logger's own address.
    std::array<Stream, 4> streams;
    const std::uint16_t ports[4] = {40001, 40002, 40003, 40004};
    for (int s = 0; s < 4; ++s) {
        streams[s].socket = std::make_unique<TestBroadcaster>(net.machine_ns, source_on_port(ports[s]));
        streams[s].to = s < 3 ? "255.255.255.255" : net.logging_ip;
        ASSERT_TRUE(streams[s].socket->ok()) << "source " << s + 1;
    }

    OnOneCpu one_cpu;
    unsigned char payload[largest_payload];
    std::size_t sent = 0, lines_due = 0;
    LineCounter lines;
    auto send = [&](int s, std::size_t size) {
        Stream& stream = streams[s];
        const std::uint32_t seq = stream.next_seq++;
        fill_payload(payload, size, s + 1, seq);
        if (const ::testing::AssertionResult done = stream.socket->send(payload, size, stream.to); !done)
            return ::testing::AssertionFailure() << "source " << s + 1 << ": " << done.message();
        ++sent;
        if (size > 0) {
            stream.logged.emplace_back(seq, size);
            ++lines_due;
        }
        return ::testing::AssertionSuccess();
    };
    auto caught_up = [&] {
        return logger.wait_for_output(
            [&](const std::string& out, const e2e::Screen&) { return lines.update(out) >= lines_due; },
            "a console line for every datagram sent (" + std::to_string(lines_due) + ")");
    };

    // One datagram from each first: the unicast one waits for the address to be
    // resolved, and the kernel holds only a few while it does.
    for (int s = 0; s < 4; ++s)
        ASSERT_TRUE(send(s, 16));
    ASSERT_TRUE(caught_up());

    // Then bursts, each well within what the logger's receive area holds, up to
    // a fixed count or a few seconds, whichever comes first. A quarter of the
    // sizes are drawn from 0..17, where padding and empty datagrams are.
    constexpr std::size_t most = 100000, burst = 256;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    std::mt19937 random(1001);
    std::uniform_int_distribution<int> any_source(0, 3);
    std::uniform_int_distribution<std::size_t> any_size(0, largest_payload), small_size(0, 17);
    std::bernoulli_distribution small(0.25);
    while (sent < most && std::chrono::steady_clock::now() < deadline) {
        for (std::size_t i = 0; i < burst; ++i) {
            const int s = any_source(random);
            ASSERT_TRUE(send(s, small(random) ? small_size(random) : any_size(random)));
        }
        ASSERT_TRUE(caught_up());
    }
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));

    const Bytes log = e2e::read_bytes(log_dir.file("fout"));
    ASSERT_EQ(log.size() % 16, 0u);
    const std::vector<unsigned> ns = packet_lines(logger.output());
    ASSERT_EQ(ns.size(), log.size() / 16) << "console lines and records differ in number";
    ASSERT_EQ(ns.size(), lines_due) << "of " << sent << " datagrams sent";

    // The sizes shown, as a multiset, are those sent.
    std::array<std::size_t, 17> shown_sizes{}, sent_sizes{};
    for (unsigned n : ns)
        ++shown_sizes[std::min(n, 16u)];
    for (const Stream& stream : streams)
        for (const auto& [seq, size] : stream.logged)
            ++sent_sizes[std::min<std::size_t>(size, 16)];
    EXPECT_EQ(shown_sizes, sent_sizes);

    // Line by line: record r holds the first bytes of the next datagram of the
    // source it names, padded with zeros, and line r shows how many it holds.
    std::array<std::size_t, 4> taken{};
    for (std::size_t r = 0; r < ns.size(); ++r) {
        const unsigned char* record = log.data() + 16 * r;
        const int s = record[0] - 1;
        ASSERT_TRUE(s >= 0 && s < 4) << "record " << r << " begins with " << int(record[0]);
        Stream& stream = streams[s];
        ASSERT_LT(taken[s], stream.logged.size())
            << "record " << r << ": more from source " << s + 1 << " than it sent";
        const auto [seq, size] = stream.logged[taken[s]++];
        const std::size_t copied = std::min<std::size_t>(size, 16);
        ASSERT_EQ(ns[r], copied) << "line " << r << ", datagram " << seq << " of source " << s + 1 << " ("
                                 << size << " bytes)";
        Bytes expected(16, 0);
        fill_payload(expected.data(), copied, s + 1, seq);
        ASSERT_EQ(Bytes(record, record + 16), expected)
            << "record " << r << ", datagram " << seq << " of source " << s + 1 << " (" << size << " bytes)";
    }
}

// ---- Stack configuration files that make no sense ---------------------------

constexpr int runs_normally = -1;

struct ConfigCase {
    std::string name;
    std::string text;
    int status;                         // the exit status, or runs_normally
    std::vector<std::string> messages;  // each somewhere in the output
};

std::vector<ConfigCase> config_cases(const std::string& interface)
{
    using namespace std::string_literals;
    const std::string valid = "interface = " + interface + "\n";
    const std::string no_driver = "NO PACKET DRIVER FOUND.\n";
    const std::string no_address =
        "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your configuration.";
    // Control bytes, NULs, bytes past ASCII, a terminal escape, a key with a NUL in it.
    const std::string junk = "\x00\x01\xfe\xff\x1b[2J\x07\x00\r\n"s + "\x7f\x80\x00 = \x00\x9b\n"s +
                             "inter\x00"
                             "face = eth0\n"s;
    const std::string megabyte(1u << 20, 'x');
    return {
        {"binary junk with NULs",
         junk,
         3,
         {no_driver, "no '=' in line", "unknown key 'inter.face' ignored", "no interface configured"}},
        {"binary junk around the interface", junk + valid + junk, runs_normally, {"no '=' in line"}},
        {"a NUL inside the interface name",
         "interface = et\x00h0\n"s,
         3,
         {no_driver, "'et.h0' is not an interface name"}},
        {"control bytes in the interface name",
         "interface = .\x1b[2J\x07\n",
         3,
         {no_driver, "interface ..[2J. does not exist"}},
        {"a 1 MB line after the interface",
         valid + megabyte + "\n",
         runs_normally,
         {"no '=' in line 'xxxx", "longer than 1 MiB, the rest ignored"}},
        {"a 1 MB interface name",
         "interface = " + megabyte + "\n",
         3,
         {no_driver, "is not an interface name"}},
        {"unknown keys only",
         "colour = blue\nBaud = 9600\n",
         3,
         {no_driver, "unknown key 'colour' ignored", "unknown key 'baud' ignored",
          "no interface configured"}},
        {"unknown keys beside the interface",
         "colour = blue\n" + valid + "baud = 9600\n",
         runs_normally,
         {"unknown key 'colour' ignored", "unknown key 'baud' ignored"}},
        {"an address out of range", valid + "my_ip = 300.1.2.3\n", 7, {no_address}},
        {"an address left empty", valid + "my_ip = \n", runs_normally, {}},
        {"an interface left empty", "interface = \n", 3, {no_driver, "no interface configured"}},
        {"ttl junk",
         valid + "ttl = 12abc\nttl = 0\nttl = 300\nttl = -5\nttl =\n",
         runs_normally,
         {"ttl '12abc' is not 1..255, 254 used", "ttl '0' is not", "ttl '300' is not", "ttl '-5' is not",
          "ttl '' is not"}},
    };
}

TEST_F(Faults, MalformedStackConfigurationGivesAMessageAndItsStatusInBothPrograms)
{
    const char* const programs[] = {"possend", "poslog"};
    for (const ConfigCase& c : config_cases(net.interface)) {
        for (const std::string program : programs) {
            SCOPED_TRACE(program + ", " + c.name);
            const bool sender = program == "possend";
            ProgramOptions o = sender ? sender_options() : logger_options(dir.path(), ProgramIo::null_input);
            const std::string config = dir.file("odd.cfg");
            ASSERT_NO_FATAL_FAILURE(write_file(config, c.text));
            for (auto& [key, value] : o.env)
                if (key == "NETSTACK_CFG") value = config;
            o.io = c.status == runs_normally ? ProgramIo::pipes : ProgramIo::null_input;

            std::unique_ptr<e2e::PositionReceiver> receiver;
            std::unique_ptr<TestBroadcaster> source;
            if (c.status == runs_normally && sender)
                receiver = std::make_unique<e2e::PositionReceiver>(net.logging_ns);
            Program p(o);
            ASSERT_TRUE(p.started());
            if (c.status != runs_normally) {
                EXPECT_EQ(p.wait_exit(), ExitStatus::exited(c.status)) << p.output();
            } else if (sender) {
                // Through both start-up waits, then its datagrams on the wire.
                ASSERT_TRUE(possend_into_loop(p));
                const std::optional<Positions> first = receiver->next();
                ASSERT_TRUE(first) << "no datagram from the sender\n" << p.output();
                EXPECT_EQ(first->length, 16u);
                EXPECT_EQ(first->source_port, 1001);
                p.send("q");
                EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0)) << p.output();
            } else {
                // Listening, then logging a datagram.
                ASSERT_TRUE(p.wait_for_output("Opening UDP Socket"));
                ASSERT_TRUE(p.wait_until_waiting_for_input());
                source = std::make_unique<TestBroadcaster>(net.machine_ns, source_on_port(40000));
                const unsigned char datagram[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
                ASSERT_TRUE(source->send(datagram, sizeof datagram));
                ASSERT_TRUE(p.wait_for_output("got 16 byte packet\n"));
                p.send("q");
                EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0)) << p.output();
                EXPECT_EQ(e2e::read_bytes(dir.file("fout")), Bytes(datagram, datagram + 16));
            }
            const std::string out = p.output();
            for (const std::string& message : c.messages)
                EXPECT_NE(out.find(message), std::string::npos) << "no \"" << message << "\" in\n" << out;
            // What the file held is shown only in short, printable pieces.
            EXPECT_FALSE(holds_raw_bytes(out)) << out;
            EXPECT_LT(out.size(), 16384u);
        }
    }
}

}  // namespace
