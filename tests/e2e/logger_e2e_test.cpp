// SPDX-License-Identifier: MIT
// poslog end to end: real datagrams from the machine namespace, the log file on
// disk, the console lines, the exit statuses.
#include "tests/e2e/harness.h"

#include "common/status_datagram.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace e2e;  // the harness

bool file_exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

Bytes pattern(std::size_t n, unsigned char first)
{
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b;
}

// The entries of a times file: nanoseconds since the epoch, little-endian.
std::vector<std::uint64_t> times_in(const std::string& path)
{
    const Bytes b = e2e::read_bytes(path);
    std::vector<std::uint64_t> times;
    for (std::size_t at = 0; at + 8 <= b.size(); at += 8) {
        std::uint64_t t = 0;
        for (int i = 7; i >= 0; --i)
            t = t << 8 | b[at + static_cast<std::size_t>(i)];
        times.push_back(t);
    }
    return times;
}

std::uint64_t wall_clock_ns()
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

// A wait for `n` console lines of datagrams, counting only what is new each time.
std::function<bool(const std::string&, const e2e::Screen&)> lines_at_least(std::size_t n)
{
    auto seen = std::make_shared<std::pair<std::size_t, std::size_t>>(0, 0);  // lines, where to look on
    return [seen, n](const std::string& out, const e2e::Screen&) {
        const std::string what = "byte packet";
        for (std::size_t at = out.find(what, seen->second); at != std::string::npos; at = out.find(what, at + 1)) {
            ++seen->first;
            seen->second = at + what.size();
        }
        return seen->first >= n;
    };
}

// The test's sender: a plain socket in the machine namespace on a port it
// shares, sending out of eth0, standing for any sender on the segment.
BroadcasterSetup sender_on_port(std::uint16_t port = 1001)
{
    return {.port = port, .interface = "eth0", .share_port = true};
}

class Logger : public ::testing::Test {
protected:
    ProgramOptions logger_options(const std::string& dir, ProgramIo io = ProgramIo::terminal)
    {
        return poslog_options({.path = POSLOG_PATH,
                               .netns = net.logging_ns,
                               .dir = dir,
                               .interface = net.interface,
                               .config_extra = extra_config,
                               .io = io});
    }

    // Starts poslog and waits until it listens.
    std::unique_ptr<Program> start_logger(const std::string& dir)
    {
        auto p = std::make_unique<Program>(logger_options(dir));
        EXPECT_TRUE(poslog_listening(*p));
        return p;
    }

    std::string fout() const { return dir.file("fout"); }

    TestNet net = TestNet::pair();
    TempDir dir;
    std::string extra_config;
};

TEST_F(Logger, RecordsEveryDatagramAsSixteenBytes)
{
    auto logger = start_logger(dir.path());
    TestBroadcaster sender(net.machine_ns, sender_on_port());
    const Bytes first = pattern(16, 0x01), longer = pattern(40, 0x20), shorter = pattern(6, 0x80),
                last = pattern(16, 0x0A);  // 0x0A bytes stay single bytes in the file
    for (const Bytes* b : {&first, &longer, &shorter})
        ASSERT_TRUE(sender.send(*b));
    ASSERT_TRUE(sender.send(Bytes{}));  // an empty datagram: taken, not logged
    ASSERT_TRUE(sender.send(last));
    ASSERT_TRUE(logger->wait_for_output(
        [](const std::string& out, const e2e::Screen&) { return e2e::count_of(out, "byte packet") >= 4; },
        "four console lines"));
    logger->send("q");
    EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0));

    Bytes expected = first;
    expected.insert(expected.end(), longer.begin(), longer.begin() + 16);
    expected.insert(expected.end(), shorter.begin(), shorter.end());
    expected.insert(expected.end(), 10, 0);
    expected.insert(expected.end(), last.begin(), last.end());
    EXPECT_EQ(e2e::read_bytes(fout()), expected);

    const std::string out = logger->output();
    const std::size_t at16 = out.find("got 16 byte packet"), at6 = out.find("got 6 byte packet");
    EXPECT_EQ(e2e::count_of(out, "got 16 byte packet"), 3u) << out;
    EXPECT_EQ(e2e::count_of(out, "got 6 byte packet"), 1u) << out;
    EXPECT_EQ(e2e::count_of(out, "byte packet"), 4u) << out;
    EXPECT_LT(at16, at6);
    EXPECT_TRUE(e2e::same_terminal_settings(logger->termios_before(), logger->termios_after()));
}

TEST_F(Logger, TakesUnicastAndAnySourcePort)
{
    auto logger = start_logger(dir.path());
    TestBroadcaster sender(net.machine_ns, sender_on_port(40000));
    ASSERT_TRUE(sender.send(pattern(16, 0x41), net.logging_ip.c_str()));
    ASSERT_TRUE(logger->wait_for_output("got 16 byte packet"));
    logger->send(" ");
    EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0));
    EXPECT_EQ(e2e::read_bytes(fout()), pattern(16, 0x41));
}

TEST_F(Logger, TwoLoggersGetTheSame)
{
    TempDir other;
    auto one = start_logger(dir.path());
    auto two = start_logger(other.path());
    TestBroadcaster sender(net.machine_ns, sender_on_port());
    Bytes expected;
    for (unsigned char i = 0; i < 20; ++i) {
        const Bytes b = pattern(16, static_cast<unsigned char>(i * 16));
        expected.insert(expected.end(), b.begin(), b.end());
        ASSERT_TRUE(sender.send(b));
    }
    for (Program* p : {one.get(), two.get()}) {
        ASSERT_TRUE(
            p->wait_for_output([](const std::string& out,
                                  const e2e::Screen&) { return e2e::count_of(out, "byte packet") >= 20; },
                               "twenty console lines"));
        p->send("q");
        EXPECT_EQ(p->wait_exit(), e2e::ExitStatus::exited(0));
    }
    EXPECT_EQ(e2e::read_bytes(fout()), expected);
    EXPECT_EQ(e2e::read_bytes(other.file("fout")), expected);
}

TEST_F(Logger, KeyWaitingAtStartEndsAtOnceWithAnEmptiedLog)
{
    {
        std::ofstream old(fout(), std::ios::binary);
        old << "records of an earlier run.......";
    }
    ProgramOptions o = logger_options(dir.path(), ProgramIo::pipes);
    Program logger(o);
    logger.send("k");  // typed during start-up
    EXPECT_EQ(logger.wait_exit(), e2e::ExitStatus::exited(0));
    ASSERT_TRUE(file_exists(fout()));
    EXPECT_TRUE(e2e::read_bytes(fout()).empty());
}

TEST_F(Logger, BreakSignalsKeepEveryRecordTaken)
{
    struct Case {
        const char* name;
        const char* typed;  // sent to the terminal, or null
        int signal;         // sent to the process, or 0
    } cases[] = {
        {"Ctrl-C", "\x03", 0},
        {"SIGTERM", nullptr, SIGTERM},
        {"SIGHUP", nullptr, SIGHUP},
    };
    for (const Case& c : cases) {
        TempDir run;
        auto logger = start_logger(run.path());
        TestBroadcaster sender(net.machine_ns, sender_on_port());
        Bytes expected;
        for (int i = 0; i < 300; ++i) {
            Bytes b(16, 0);
            std::memcpy(b.data(), &i, sizeof i);
            expected.insert(expected.end(), b.begin(), b.end());
            ASSERT_TRUE(sender.send(b)) << c.name;
        }
        ASSERT_TRUE(logger->wait_for_output(
            [](const std::string& out, const e2e::Screen&) {
                return e2e::count_of(out, "byte packet") >= 300;
            },
            "300 console lines"))
            << c.name;
        if (c.typed)
            logger->send(c.typed);
        else
            logger->signal(c.signal);
        EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0)) << c.name;
        EXPECT_NE(logger->output().find("Terminating program"), std::string::npos) << c.name;
        EXPECT_EQ(e2e::read_bytes(run.file("fout")), expected) << c.name;
        EXPECT_EQ(times_in(run.file("fout.time")).size(), expected.size() / 16) << c.name << ": a time for each";
        EXPECT_TRUE(e2e::same_terminal_settings(logger->termios_before(), logger->termios_after())) << c.name;
    }
}

// The bytes waiting in the receive queue of the socket on `port` (the
// rx_queue column of /proc/net/udp) as the process `pid` sees its namespace.
std::optional<unsigned long> queued_bytes(pid_t pid, std::uint16_t port)
{
    std::ifstream table("/proc/" + std::to_string(pid) + "/net/udp");
    std::string line;
    std::getline(table, line);  // the heading
    char local_port[8];
    std::snprintf(local_port, sizeof local_port, ":%04X ", port);
    while (std::getline(table, line)) {
        unsigned long tx = 0, rx = 0;
        char local[64];
        if (std::sscanf(line.c_str(), " %*d: %63s %*s %*x %lx:%lx", local, &tx, &rx) != 3) continue;
        if ((std::string(local) + " ").find(local_port) != std::string::npos) return rx;
    }
    return std::nullopt;
}

// Waits until the socket on `port` of the process `pid` holds at least `bytes`.
::testing::AssertionResult wait_for_queued(pid_t pid, std::uint16_t port, unsigned long bytes)
{
    const auto deadline = std::chrono::steady_clock::now() + e2e::default_timeout;
    std::optional<unsigned long> now;
    while ((now = queued_bytes(pid, port)).value_or(0) < bytes) {
        if (e2e::remaining_ms(deadline) == 0)
            return ::testing::AssertionFailure() << now.value_or(0) << " bytes queued, not " << bytes;
        ::usleep(2000);  // the queue is a counter of the kernel: looked at until it holds them
    }
    return ::testing::AssertionSuccess();
}

// Datagrams that came just before the end, while an idle logger had not yet
// taken them (the logger is stopped meanwhile, so that the kernel holds them
// all when the key or the signal comes): every one is in the log, before the
// last lines.
TEST_F(Logger, DatagramsWaitingAtTheEndAreLogged)
{
    struct Case {
        const char* name;
        const char* typed;  // sent to the terminal, or null
        int signal;         // sent to the process, or 0
    } cases[] = {
        {"q", "q", 0},
        {"Esc", "\x1b", 0},
        {"Ctrl-C", "\x03", 0},
        {"SIGTERM", nullptr, SIGTERM},
    };
    constexpr int count = 20;
    for (const Case& c : cases) {
        TempDir run;
        auto logger = start_logger(run.path());
        ASSERT_TRUE(logger->wait_until_waiting_for_input()) << c.name;
        TestBroadcaster sender(net.machine_ns, sender_on_port());
        logger->signal(SIGSTOP);
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(logger->pid()), &info, WSTOPPED | WNOWAIT), 0) << c.name;
        Bytes expected;
        unsigned long one = 0;  // what one datagram takes in the queue
        for (int i = 0; i < count; ++i) {
            Bytes b(16, 0x33);
            std::memcpy(b.data(), &i, sizeof i);
            expected.insert(expected.end(), b.begin(), b.end());
            ASSERT_TRUE(sender.send(b)) << c.name;
            if (i == 0) {
                ASSERT_TRUE(wait_for_queued(logger->pid(), 1001, 1)) << c.name;
                one = queued_bytes(logger->pid(), 1001).value_or(0);
            }
        }
        ASSERT_TRUE(wait_for_queued(logger->pid(), 1001, count * one)) << c.name;
        if (c.typed)
            logger->send(c.typed);
        else
            logger->signal(c.signal);
        logger->signal(SIGCONT);
        EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0)) << c.name;
        EXPECT_EQ(e2e::read_bytes(run.file("fout")), expected) << c.name;
        EXPECT_EQ(times_in(run.file("fout.time")).size(), std::size_t{count}) << c.name;
        const std::string out = logger->output();
        EXPECT_EQ(e2e::count_of(out, "got 16 byte packet"), std::size_t{count}) << c.name << "\n" << out;
        const std::size_t total = out.find("0 datagrams dropped by the kernel in all");
        EXPECT_NE(total, std::string::npos) << c.name << "\n" << out;
        EXPECT_LT(out.rfind("got 16 byte packet"), total) << c.name << ": the records before the last lines";
        EXPECT_EQ(out.find("Terminating program") != std::string::npos, c.typed == nullptr || c.typed[0] == '\x03')
            << c.name;
        EXPECT_TRUE(e2e::same_terminal_settings(logger->termios_before(), logger->termios_after())) << c.name;
    }
}

// How many lines "N lines not shown" told in all.
unsigned long long lines_not_shown(const std::string& out)
{
    unsigned long long all = 0;
    for (std::size_t at = out.find(" not shown"); at != std::string::npos;
         at = out.find(" not shown", at + 1)) {
        const std::size_t start = out.find_last_of("\n ", out.rfind(' ', at - 1) - 1);
        all += std::strtoull(out.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
    }
    return all;
}

// A console that is not read (a terminal window that hangs, `poslog | sleep
// 30`): the log gets every datagram all the same; a break ends the logger at
// once, and a terminal read again hears how many lines it missed.
TEST_F(Logger, AConsoleThatIsNotReadHoldsNoRecordBack)
{
    struct Case {
        const char* name;
        ProgramIo io;
        bool break_while_blocked;  // SIGTERM while the console takes nothing; else read again, then a key
    } cases[] = {
        {"a terminal not read for a while", ProgramIo::terminal, false},
        {"a pipe never read, then SIGTERM", ProgramIo::pipes, true},
    };
    constexpr int datagrams = 10000;  // more lines than the terminal and the console hold
    for (const Case& c : cases) {
        TempDir run;
        auto logger = std::make_unique<Program>(logger_options(run.path(), c.io));
        ASSERT_TRUE(logger->wait_for_output("Opening UDP Socket")) << c.name;
        ASSERT_TRUE(logger->wait_until_waiting_for_input()) << c.name;
        logger->stop_reading();
        ASSERT_TRUE(logger->fill_output()) << c.name;
        TestBroadcaster sender(net.machine_ns, sender_on_port());
        Bytes expected;
        for (int i = 0; i < datagrams; ++i) {
            Bytes b(16, 0x33);
            std::memcpy(b.data(), &i, sizeof i);
            expected.insert(expected.end(), b.begin(), b.end());
            ASSERT_TRUE(sender.send(b, net.logging_ip)) << c.name;
        }
        ASSERT_TRUE(e2e::wait_for_file_size(run.file("fout"), expected.size())) << c.name;
        if (c.break_while_blocked) {
            logger->signal(SIGTERM);
            EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0)) << c.name;
        } else {
            logger->resume_reading();
            ASSERT_TRUE(logger->wait_for_output(" not shown")) << c.name;
            logger->send("q");
            EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0)) << c.name;
            const std::string out = logger->output();
            EXPECT_EQ(e2e::count_of(out, "got 16 byte packet") + lines_not_shown(out),
                      static_cast<std::size_t>(datagrams))
                << c.name << ": every line shown or counted";
            EXPECT_TRUE(e2e::same_terminal_settings(logger->termios_before(), logger->termios_after()))
                << c.name;
            EXPECT_EQ(logger->terminal_flags_after() & O_NONBLOCK, 0) << c.name;
        }
        EXPECT_EQ(e2e::read_bytes(run.file("fout")), expected) << c.name;
        EXPECT_LE(e2e::count_of(logger->output(), "got 16 byte packet"), static_cast<std::size_t>(datagrams))
            << c.name;
    }
}

// A small tmpfs as the logger's folder: the disk fills up under it.
class SmallDisk {
public:
    SmallDisk(const std::string& dir, const std::string& size) : dir_(dir)
    {
        mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk()
    {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string dir_;
    bool mounted_ = false;
};

TEST_F(Logger, FullDiskIsReportedAndLeavesBothFilesAtTheSameRecord)
{
    struct Case {
        const char* size;    // of the tmpfs
        const char* failed;  // the file whose write failed
    } cases[] = {
        // Two pages: fout needs its second one first.
        {"8k", "fout"},
        // Three: fout has its second page when the times need theirs.
        {"12k", "fout.time"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        TempDir mount_point;
        SmallDisk disk(mount_point.path(), c.size);
        ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
        const std::string config = write_netstack_config(dir.path(), net.interface);
        ProgramOptions o = logger_options(mount_point.path());
        o.env = {{"NETSTACK_CFG", config}};
        // The small disk holds the logger's two files and nothing else.
        ASSERT_EQ(::unlink(mount_point.file("netstack.cfg").c_str()), 0);
        Program logger(o);
        ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
        ASSERT_TRUE(logger.wait_until_waiting_for_input());

        const std::uint64_t started = wall_clock_ns();
        TestBroadcaster sender(net.machine_ns, sender_on_port());
        Bytes sent;
        for (int i = 0; i < 2000 && logger.running(); ++i) {
            Bytes b(16, 0x5A);
            std::memcpy(b.data(), &i, sizeof i);
            sent.insert(sent.end(), b.begin(), b.end());
            sender.send(b);
            if (i % 64 == 63)
                (void)logger.wait_for_output(
                    [&](const std::string& out, const e2e::Screen&) {
                        return e2e::count_of(out, "byte packet") >= static_cast<std::size_t>(i + 1) ||
                               out.find("cannot write file") != std::string::npos;
                    },
                    "the logger catching up");
        }
        ASSERT_TRUE(logger.wait_for_output("cannot write file"));
        EXPECT_EQ(logger.wait_exit(), e2e::ExitStatus::exited(4));
        // What was tried, and the system's reason.
        EXPECT_NE(logger.output().find(std::string("cannot write file\r\nwrite ") + c.failed + " in " +
                                       mount_point.path() + ": No space left on device\r\n"),
                  std::string::npos)
            << logger.output();
        const Bytes kept = e2e::read_bytes(mount_point.file("fout"));
        EXPECT_GT(kept.size(), 0u);
        EXPECT_EQ(kept.size() % 16, 0u);
        ASSERT_LE(kept.size(), sent.size());
        EXPECT_TRUE(std::equal(kept.begin(), kept.end(), sent.begin()));
        // Both end at the same record, each record with its time.
        const std::vector<std::uint64_t> times = times_in(mount_point.file("fout.time"));
        EXPECT_EQ(e2e::read_bytes(mount_point.file("fout.time")).size() % 8, 0u);
        EXPECT_EQ(times.size(), kept.size() / 16);
        EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
        if (!times.empty()) {
            EXPECT_GE(times.front(), started);
        }
    }
}

// The same full disk with the logger's standard error on a terminal that
// takes nothing (a stalled ssh session) and its standard output elsewhere:
// the failure's message waits in the console's queue, never in a write, and
// the logger ends with its status all the same.
TEST_F(Logger, FullDiskEndsWithItsStatusWhileStandardErrorTakesNothing)
{
    TempDir mount_point;
    SmallDisk disk(mount_point.path(), "8k");
    ASSERT_TRUE(disk.mounted()) << std::strerror(errno);
    const std::string config = write_netstack_config(dir.path(), net.interface);
    ProgramOptions o = logger_options(mount_point.path(), ProgramIo::terminal_output_gone);
    o.env = {{"NETSTACK_CFG", config}};
    ASSERT_EQ(::unlink(mount_point.file("netstack.cfg").c_str()), 0);
    Program logger(o);
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    logger.stop_reading();
    ASSERT_TRUE(logger.fill_output());
    TestBroadcaster sender(net.machine_ns, sender_on_port());
    for (int i = 0; i < 2000 && logger.running(); ++i)
        sender.send(Bytes(16, 0x5A));
    EXPECT_EQ(logger.wait_exit(), e2e::ExitStatus::exited(4));
    // Whole records only (none when the first batch's times did not fit), each with its time.
    const Bytes kept = e2e::read_bytes(mount_point.file("fout"));
    EXPECT_EQ(kept.size() % 16, 0u);
    EXPECT_EQ(times_in(mount_point.file("fout.time")).size(), kept.size() / 16);
}

// A write to fout that never returns (a file server that has gone): SIGTERM
// still ends the logger, once its orderly end is overdue, as the signal's
// own default action would, with the terminal as it was found.
TEST_F(Logger, StopSignalEndsTheLoggerWhileAWriteBlocks)
{
    ProgramOptions o = logger_options(dir.path());
    const char* asan = std::getenv("ASAN_OPTIONS");
    o.env.push_back({"LD_PRELOAD", STALLED_LOG_WRITE});
    // A sanitized logger takes a preloaded library after its runtime.
    o.env.push_back({"ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0"});
    Program logger(o);
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    TestBroadcaster sender(net.machine_ns, sender_on_port());
    ASSERT_TRUE(sender.send(Bytes(16, 0x21)));
    // Its time is written first; then the write of its record hangs.
    ASSERT_TRUE(e2e::wait_for_file_size(dir.file("fout.time"), 8));
    logger.signal(SIGTERM);
    EXPECT_EQ(logger.wait_exit(), e2e::ExitStatus::killed_by(SIGTERM));
    EXPECT_TRUE(e2e::same_terminal_settings(logger.termios_before(), logger.termios_after()));
}

// SIGKILL while datagrams pour in: every record in fout has its time; at most
// the times of the one batch being written are ahead, and the next start cuts
// them when it keeps the pair as fout.1 and fout.1.time.
TEST_F(Logger, KilledUnderLoadEveryRecordHasItsTime)
{
    auto logger = start_logger(dir.path());
    TestBroadcaster sender(net.machine_ns, sender_on_port());
    for (int i = 0; i < 4000; ++i) {
        Bytes b(16, 0x33);
        std::memcpy(b.data(), &i, sizeof i);
        ASSERT_TRUE(sender.send(b));
    }
    ASSERT_TRUE(logger->wait_for_output(lines_at_least(1000), "1000 console lines"));
    logger->signal(SIGKILL);
    EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::killed_by(SIGKILL));

    const std::size_t records = e2e::read_bytes(fout()).size() / 16;
    const std::size_t times = times_in(dir.file("fout.time")).size();
    EXPECT_GE(records, 1000u);
    EXPECT_GE(times, records);
    EXPECT_LE(times, records + 64) << "at most one batch of times ahead";

    auto again = start_logger(dir.path());
    EXPECT_TRUE(again->wait_for_output("The previous fout is kept as fout.1"));
    again->send("q");
    EXPECT_EQ(again->wait_exit(), e2e::ExitStatus::exited(0));
    EXPECT_EQ(e2e::read_bytes(dir.file("fout.1")).size() / 16, records);
    EXPECT_EQ(times_in(dir.file("fout.1.time")).size(), records) << "the same count after the next start";
    EXPECT_EQ(e2e::read_bytes(dir.file("fout.1.time")).size(), records * 8);
}

// possend's moving demo for a few seconds, at a bounded rate: one time per
// record, rising, all within the run; the picture posdump draws of it.
TEST_F(Logger, LogsPossendsDemoWithTheTimeOfEachRecord)
{
    auto logger = start_logger(dir.path());
    const std::uint64_t started = wall_clock_ns();
    TempDir sender_dir;
    // Standard input at its end: both start-up waits pass by themselves.
    Program possend(e2e::possend_options({.path = POSSEND_PATH,
                                          .netns = net.machine_ns,
                                          .dir = sender_dir.path(),
                                          .interface = net.interface,
                                          .card = "demo",
                                          .config_extra = "max_rate = 2000\n",
                                          .io = ProgramIo::null_input}));
    ASSERT_TRUE(possend.started());
    // About three seconds at 2000 a second, the demo moving after its first.
    ASSERT_TRUE(logger->wait_for_output(lines_at_least(6000), "6000 console lines", e2e::Timeout{30000}));
    logger->send("q");
    EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0));
    const std::uint64_t ended = wall_clock_ns();
    possend.signal(SIGTERM);
    (void)possend.wait_exit();

    const std::size_t records = e2e::read_bytes(fout()).size() / 16;
    const std::vector<std::uint64_t> times = times_in(dir.file("fout.time"));
    EXPECT_GE(records, 6000u);
    EXPECT_EQ(times.size(), records) << "one time per record";
    EXPECT_EQ(e2e::read_bytes(dir.file("fout.time")).size(), records * 8);
    EXPECT_TRUE(std::is_sorted(times.begin(), times.end())) << "rising";
    ASSERT_FALSE(times.empty());
    EXPECT_GE(times.front(), started);
    EXPECT_LE(times.back(), ended);
    // Bounded by the sender's rate: no more than 2000 a second, give or take its catching up.
    const double seconds = static_cast<double>(times.back() - times.front()) / 1e9;
    EXPECT_GE(seconds, 2.0);

    // The picture of it, kept for the docs.
    const std::string picture = dir.file("demo.png");
    ProgramOptions d;
    d.path = POSDUMP_PATH;
    d.args = {"--plot", picture, "fout"};
    d.working_dir = dir.path();
    d.netns = net.logging_ns;
    d.io = ProgramIo::pipes;
    Program posdump(d);
    EXPECT_EQ(posdump.wait_exit(), e2e::ExitStatus::exited(0)) << posdump.output();
    const Bytes png = e2e::read_bytes(picture);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A}));
    ::mkdir(POSDUMP_ARTIFACTS_DIR, 0755);
    std::ofstream(std::string(POSDUMP_ARTIFACTS_DIR) + "/posdump-demo.png", std::ios::binary)
        .write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
}

// possend's statuses in fout.status, a line each with its arrival; fout's
// records as ever; the next start keeps them aside with the log.
TEST_F(Logger, KeepsEveryStatusHeardBesideTheLog)
{
    auto logger = start_logger(dir.path());
    e2e::StampedReceiver wire(net.logging_ns, 1002);
    e2e::StampedReceiver positions(net.logging_ns, 1001);
    TempDir sender_dir;
    e2e::EncoderFile encoders{sender_dir.file("encoders")};
    std::unique_ptr<Program> possend = e2e::start_possend({.path = POSSEND_PATH,
                                                           .netns = net.machine_ns,
                                                           .dir = sender_dir.path(),
                                                           .interface = net.interface,
                                                           .card = "sim:" + encoders.path(),
                                                           .setup = e2e::plain_setup,
                                                           .config_extra = "max_rate = 200\n"});
    ASSERT_TRUE(possend);
    ASSERT_TRUE(wire.next()) << "no status";
    possend->send("u");
    e2e::Arrival in_mm;
    ASSERT_TRUE(wire.wait_for([](const e2e::Arrival& a) { return a.payload.find("\"unit\":\"mm\"") != std::string::npos; },
                              "in mm", &in_mm));
    // And a position after it, the n-th on the wire: once the logger has
    // logged n, it has the status and a record after it.
    int n = 0;
    ASSERT_TRUE(positions.wait_for([&](const e2e::Arrival& a) { return a.at_ns > in_mm.at_ns; }, "a position after",
                                   nullptr, &n));
    ASSERT_TRUE(logger->wait_for_output(lines_at_least(static_cast<std::size_t>(n)), "a line for each position"));
    logger->send("q");
    EXPECT_EQ(logger->wait_exit(), e2e::ExitStatus::exited(0));
    possend->send("q");
    EXPECT_EQ(possend->wait_exit(), e2e::ExitStatus::exited(0));

    const Bytes statuses = e2e::read_bytes(dir.file("fout.status"));
    std::istringstream lines(std::string(statuses.begin(), statuses.end()));
    std::string line;
    std::vector<SenderStatus> read;
    std::uint64_t before = 0;
    while (std::getline(lines, line)) {
        const std::size_t blank = line.find(' ');
        ASSERT_NE(blank, std::string::npos) << line;
        const std::uint64_t ns = std::stoull(line.substr(0, blank));
        EXPECT_GE(ns, before) << "rising";
        before = ns;
        SenderStatus st;
        EXPECT_EQ(read_status(line.substr(blank + 1), st), "") << line;
        read.push_back(st);
    }
    ASSERT_GE(read.size(), 2u);
    EXPECT_FALSE(read.front().millimetres);
    EXPECT_TRUE(read.back().millimetres);
    for (std::size_t i = 1; i < read.size(); ++i)
        EXPECT_EQ(read[i].sequence, read[i - 1].sequence + 1) << "one line each, none lost";
    // The log's records are positions, as ever, each with its time.
    const std::size_t records = e2e::read_bytes(fout()).size();
    EXPECT_EQ(records % 16, 0u);
    EXPECT_EQ(e2e::read_bytes(dir.file("fout.time")).size(), records / 16 * 8);

    // posdump reads them beside the log: the unit changed once.
    ProgramOptions d;
    d.path = POSDUMP_PATH;
    d.args = {"--summary", "fout"};
    d.working_dir = dir.path();
    d.netns = net.logging_ns;
    d.io = ProgramIo::pipes;
    Program posdump(d);
    EXPECT_EQ(posdump.wait_exit(), e2e::ExitStatus::exited(0)) << posdump.output();
    EXPECT_NE(posdump.output().find("units: in and mm (X, Y, Z; W its own); 1 changes of meaning at the sender"),
              std::string::npos)
        << posdump.output();
    // Its listing names the unit above the records, again where it changed;
    // the CSV keeps its header.
    d.args = {"fout"};
    Program listing(d);
    EXPECT_EQ(listing.wait_exit(), e2e::ExitStatus::exited(0)) << listing.output();
    const std::string listed = listing.output();
    EXPECT_EQ(listed.rfind("  record  time  ", 0), 0u) << listed.substr(0, 200);
    const std::size_t inches = listed.find("        X (in)        Y (in)        Z (in)       W (own)\n");
    EXPECT_NE(inches, std::string::npos) << listed.substr(0, 400);
    EXPECT_NE(listed.find("        X (mm)        Y (mm)        Z (mm)       W (own)\n", inches), std::string::npos)
        << listed;
    d.args = {"--csv", "fout"};
    Program csv(d);
    EXPECT_EQ(csv.wait_exit(), e2e::ExitStatus::exited(0));
    EXPECT_EQ(csv.output().rfind("record,time,x,y,z,w\n", 0), 0u) << csv.output().substr(0, 200);
    EXPECT_EQ(csv.output().find("(in)"), std::string::npos);

    // Started again: the statuses go aside with their log.
    auto again = std::make_unique<Program>(logger_options(dir.path()));
    EXPECT_TRUE(again->wait_for_output("is kept as fout.1"));
    again->send("q");
    EXPECT_EQ(again->wait_exit(), e2e::ExitStatus::exited(0));
    EXPECT_EQ(e2e::read_bytes(dir.file("fout.1.status")), statuses);
    EXPECT_TRUE(e2e::read_bytes(dir.file("fout.status")).empty());
}

TEST_F(Logger, StartUpFailures)
{
    struct Case {
        const char* name;
        std::string config;  // netstack.cfg text; null-like "" means: the default for the namespace
        bool hold_port;      // a program holds port 1001 without sharing it
        bool log_unopenable;
        int status;
        const char* message;
    } cases[] = {
        {"no interface", "# nothing here\n", false, false, 3, "NO PACKET DRIVER FOUND.\n"},
        {"no such interface", "interface = eth9\n", false, false, 3, "NO PACKET DRIVER FOUND.\n"},
        {"not this host's address", "interface = eth0\nmy_ip = 198.18.250.250\n", false, false, 7,
         "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.\r\nCheck your "
         "configuration."},
        {"DHCP", "interface = eth0\nmy_ip = dhcp\n", false, false, 255, "DHCP"},
        {"port taken", "interface = eth0\n", true, false, 2, "Unable to open udp connection\n"},
        {"log cannot be created", "interface = eth0\n", false, true, 1, "cannot open file\n"},
    };
    for (const Case& c : cases) {
        TempDir run;
        {
            std::ofstream cfg(run.file("netstack.cfg"));
            cfg << c.config;
        }
        if (c.log_unopenable) {
            ASSERT_EQ(::mkdir(run.file("fout").c_str(), 0755), 0);
        }
        std::optional<TestBroadcaster> holder;
        if (c.hold_port) {
            holder.emplace(net.logging_ns, holding_port_alone(1001));
            ASSERT_TRUE(holder->ok());
        }
        Program logger(poslog_options({.path = POSLOG_PATH,
                                       .netns = net.logging_ns,
                                       .dir = run.path(),
                                       .netstack_cfg = run.file("netstack.cfg"),
                                       .io = ProgramIo::null_input}));
        EXPECT_EQ(logger.wait_exit(), e2e::ExitStatus::exited(c.status)) << c.name << "\n" << logger.output();
        EXPECT_NE(logger.output().find(c.message), std::string::npos) << c.name << "\n" << logger.output();
    }
}

}  // namespace

namespace {

using namespace e2e;

// One logger a folder: a second one started there is refused with its own
// status before it touches fout, and the first goes on logging into it.
TEST(LoggerFolder, HasOneLogger)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    const std::string config = write_netstack_config(dir.path(), net.interface);
    auto options = [&](ProgramIo io) {
        return poslog_options(
            {.path = POSLOG_PATH, .netns = net.logging_ns, .dir = dir.path(), .netstack_cfg = config, .io = io});
    };
    Program first(options(ProgramIo::terminal));
    ASSERT_TRUE(poslog_listening(first));
    TestBroadcaster sender(net.machine_ns, {.port = 1001, .interface = "eth0", .share_port = true});
    const Bytes one(16, 0x11), two(16, 0x22);
    ASSERT_TRUE(sender.send(one));
    ASSERT_TRUE(first.wait_for_output("got 16 byte packet"));

    Program second(options(ProgramIo::null_input));
    EXPECT_EQ(second.wait_exit(), ExitStatus::exited(5));
    EXPECT_NE(second.output().find("another poslog is logging into fout in " + dir.path()), std::string::npos)
        << second.output();
    EXPECT_NE(access(dir.file("fout.1").c_str(), F_OK), 0) << "the first one's fout was moved";

    ASSERT_TRUE(sender.send(two));
    ASSERT_TRUE(first.wait_for_output(
        [](const std::string& out, const Screen&) { return count_of(out, "got 16 byte packet") >= 2; },
        "the second datagram"));
    first.send("q");
    EXPECT_EQ(first.wait_exit(), ExitStatus::exited(0));
    Bytes both = one;
    both.insert(both.end(), two.begin(), two.end());
    EXPECT_EQ(read_bytes(dir.file("fout")), both);
}

}  // namespace

namespace {

using namespace e2e;

// A UDP datagram to port 1001 of `to` with the checksum field as given, sent
// from a raw socket in the namespace (the kernel puts the IP header on).
::testing::AssertionResult send_with_checksum(const std::string& ns, const std::string& to,
                                              const Bytes& payload, std::uint16_t checksum)
{
    const int fd = socket_in_netns(ns, AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0) return ::testing::AssertionFailure() << "raw socket: " << std::strerror(errno);
    Bytes datagram(8 + payload.size());
    const std::uint16_t fields[4] = {htons(1001), htons(1001),
                                     htons(static_cast<std::uint16_t>(datagram.size())), htons(checksum)};
    std::memcpy(datagram.data(), fields, sizeof fields);
    std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, to.c_str(), &address.sin_addr);
    const ssize_t sent = ::sendto(fd, datagram.data(), datagram.size(), 0,
                                  reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int error = errno;
    ::close(fd);
    if (sent != static_cast<ssize_t>(datagram.size()))
        return ::testing::AssertionFailure() << "sendto: " << std::strerror(error);
    return ::testing::AssertionSuccess();
}

// The kernel drops a datagram whose UDP checksum is wrong before the logger
// can take it (a corrupted position is never logged); the logger counts it
// with the other drops. Its messages go to standard error as well, when that
// is another file than its screen (the journal of a service).
TEST(LoggerDrops, WrongChecksumsAreCountedAndMessagesGoToStandardErrorToo)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    {
        std::ofstream old(dir.file("fout"), std::ios::binary);
        old << "an earlier log..";
    }
    ProgramOptions o;
    o.path = "/bin/sh";
    o.args = {"-c", "exec \"$0\" 2>errors", POSLOG_PATH};
    o.netns = net.logging_ns;
    o.working_dir = dir.path();
    o.env = {{"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
    Program logger(o);
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());

    // All four wait in the receive area (or are dropped) before the logger
    // looks: no datagram taken after a drop can carry its count.
    TestBroadcaster peer(net.machine_ns);
    ASSERT_TRUE(peer.ok());
    DeliveryMark mark(net.logging_ns, net.logging_ip);
    ASSERT_TRUE(mark.ok());
    logger.signal(SIGSTOP);
    const Bytes good(16, 0x47), bad(16, 0x42), last(5, 0x4C);
    ASSERT_TRUE(send_with_checksum(net.machine_ns, net.logging_ip, bad, 0x1234));
    ASSERT_TRUE(send_with_checksum(net.machine_ns, net.logging_ip, good, 0));  // 0: no checksum, taken
    ASSERT_TRUE(send_with_checksum(net.machine_ns, net.logging_ip, bad, 0x4321));
    ASSERT_TRUE(send_with_checksum(net.machine_ns, net.logging_ip, last, 0));
    ASSERT_TRUE(mark.reached(peer));
    logger.signal(SIGCONT);
    ASSERT_TRUE(logger.wait_for_output("got 5 byte packet"));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));

    const std::string out = logger.output();
    EXPECT_NE(out.find("2 datagrams dropped by the kernel in all"), std::string::npos) << out;
    Bytes logged = good;
    logged.insert(logged.end(), last.begin(), last.end());
    logged.insert(logged.end(), 11, 0);
    EXPECT_EQ(read_bytes(dir.file("fout")), logged);

    const Bytes errors = read_bytes(dir.file("errors"));
    const std::string error_text(errors.begin(), errors.end());
    EXPECT_NE(error_text.find("The previous fout is kept as fout.1\n"), std::string::npos) << error_text;
    EXPECT_NE(error_text.find("2 datagrams dropped by the kernel\n"), std::string::npos) << error_text;
    EXPECT_NE(error_text.find("2 datagrams dropped by the kernel in all\n"), std::string::npos) << error_text;
    EXPECT_EQ(error_text.find("byte packet"), std::string::npos)
        << "the per-datagram lines stay on the screen";
    EXPECT_NE(out.find("The previous fout is kept as fout.1"), std::string::npos) << out;
}

}  // namespace

namespace {

using namespace e2e;

// A datagram from outside the logging interface's subnet (a source two
// routers away, as its address says) is logged like every other, and the
// console says how many came from outside: at once, and in all at the end.
TEST(LoggerOutside, DatagramsFromOutsideTheSubnetAreLoggedAndCounted)
{
    TestNet net = TestNet::pair();
    const std::string routed = "198.51.100.2";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + routed + "/32 dev eth0"), 0);
    TempDir dir;
    Program logger(poslog_options(
        {.path = POSLOG_PATH, .netns = net.logging_ns, .dir = dir.path(), .interface = net.interface}));
    ASSERT_TRUE(poslog_listening(logger));

    TestBroadcaster machine(net.machine_ns, {.address = net.machine_ip});
    TestBroadcaster outside(net.machine_ns, {.address = routed});
    const Bytes ours(16, 0x11), theirs(16, 0x77);
    ASSERT_TRUE(machine.send(ours, net.logging_ip));
    ASSERT_TRUE(outside.send(theirs, net.logging_ip));
    ASSERT_TRUE(outside.send(theirs, net.logging_ip));
    ASSERT_TRUE(logger.wait_for_output(
        [](const std::string& out, const Screen&) { return count_of(out, "got 16 byte packet") >= 3; },
        "the three datagrams"));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));

    const std::string out = logger.output();
    const std::string subnet = net.logging_ip.substr(0, net.logging_ip.rfind('.') + 1) + "0/24";
    EXPECT_NE(out.find(" from outside " + subnet + " (the latest from " + routed + ")"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("2 datagrams from outside the subnet in all"), std::string::npos) << out;
    Bytes logged = ours;
    logged.insert(logged.end(), theirs.begin(), theirs.end());
    logged.insert(logged.end(), theirs.begin(), theirs.end());
    EXPECT_EQ(read_bytes(dir.file("fout")), logged);
}

}  // namespace
