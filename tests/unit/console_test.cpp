// SPDX-License-Identifier: MIT
// The console: key decoding as a table of byte strings, and the Console end to
// end in child processes whose standard input is a pseudo-terminal, a pipe,
// /dev/null, a regular file or nothing at all. The Console's state is
// process-wide, so it is only ever started in a child.
#include "platform/console.h"

#include <gtest/gtest.h>

#include "tests/support/case_names.h"

#include <cctype>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int E = key_extended;

// ---------------------------------------------------------------------------
// Key decoding

// Bytes arriving at a time; after each chunk the decoder is asked whether an
// unfinished sequence has timed out, as the console does after every look.
struct Chunk {
    std::uint64_t at_us;
    std::string bytes;
};

struct DecodeCase {
    const char* name;
    std::vector<Chunk> chunks;
    bool input_ends;
    std::vector<int> keys;
};

std::string bytes_of(const char* text, std::size_t size) { return std::string(text, size); }

// The escape timeout, and the time within which a timed-out sequence's rest
// may still come.
constexpr std::uint64_t T = KeyDecoder::escape_timeout_us;
constexpr std::uint64_t late = KeyDecoder::late_rest_us;

// clang-format off
const DecodeCase decode_cases[] = {
    {"plain key", {{0, "q"}}, false, {'q'}},
    {"several keys in one read", {{0, "xyz"}}, false, {'x', 'y', 'z'}},
    {"NUL and control bytes", {{0, bytes_of("\0\x01\x13\x7f\xff", 5)}}, false, {0, 1, 0x13, 0x7f, 0xff}},
    {"cursor keys", {{0, "\x1b[A\x1b[B\x1b[C\x1b[D"}}, false, {E, E, E, E}},
    {"Page Down", {{0, "\x1b[6~"}}, false, {E}},
    {"Shift-F5", {{0, "\x1b[15;2~"}}, false, {E}},
    {"F10", {{0, "\x1b[21~"}}, false, {E}},
    {"Ctrl-Right", {{0, "\x1b[1;5C"}}, false, {E}},
    {"F1 as ESC O P", {{0, "\x1bOP"}}, false, {E}},
    {"Shift-F2 as ESC O 2 Q", {{0, "\x1bO2Q"}}, false, {E}},
    {"Linux console F1", {{0, "\x1b[[A"}}, false, {E}},
    {"Linux console F5 then a key", {{0, "\x1b[[Eq"}}, false, {E, 'q'}},
    {"Alt+q is not q", {{0, "\x1bq"}}, false, {E}},
    {"a plain key after an extended one", {{0, "\x1b[6~q"}}, false, {E, 'q'}},
    {"a sequence split across two reads", {{0, "\x1b[1"}, {1000, "5;2~x"}}, false, {E, 'x'}},
    {"ESC alone in one read, the rest just in time", {{0, "\x1b"}, {T - 1000, "[A"}}, false, {E}},
    // A slow link (ssh): the rest of Left 50 ms after its ESC; D would be the diameter key.
    {"Left split over a slow link", {{0, "\x1b"}, {50000, "[D"}}, false, {E}},
    {"lone ESC after the timeout", {{0, "\x1b"}, {T, ""}}, false, {E}},
    {"lone ESC, then a key after the timeout", {{0, "\x1b"}, {T, ""}, {T + 10000, "q"}}, false, {E, 'q'}},
    {"the timeout counts from the last byte", {{0, "\x1b"}, {T - 10000, "["}, {T + 10000, ""}}, false, {}},
    {"unfinished ESC [ 1 times out as one key", {{0, "\x1b[1"}, {T, ""}}, false, {E}},
    {"lone ESC at the end of input", {{0, "\x1b"}}, true, {E}},
    {"ESC ESC is the Escape key twice", {{0, "\x1b\x1b"}, {T, ""}}, false, {E, E}},
    {"Escape key, then a cursor key", {{0, "\x1b\x1b[A"}}, false, {E, E}},
    {"a control byte ends a sequence and is a key", {{0, "\x1b[\x01"}}, false, {E, 1}},
    {"ESC ends an unfinished sequence and starts one", {{0, "\x1b[2\x1b[B"}}, false, {E, E}},
    // The rest of a key that came after the timeout: no part of it is a command.
    {"Left: [D after a timed-out ESC gives no key", {{0, "\x1b"}, {T, ""}, {T + 300000, "[D"}, {late * 2, "x"}},
     false, {E, 'x'}},
    {"F2: O Q after a timed-out ESC gives no key", {{0, "\x1b"}, {T, ""}, {late - 1, "OQ"}}, false, {E}},
    {"F2: Q after a timed-out ESC O gives no key", {{0, "\x1bO"}, {T, ""}, {T + 5000, "Q"}}, false, {E}},
    {"Shift-F5: 5;2~ after a timed-out ESC [ 1", {{0, "\x1b[1"}, {T, ""}, {T + 1000, "5;2~q"}}, false, {E, 'q'}},
    {"Linux F4: D after a timed-out ESC [ [", {{0, "\x1b[["}, {T, ""}, {T + 1000, "D"}}, false, {E}},
    {"a rest in pieces, each late", {{0, "\x1b"}, {T, ""}, {500000, "["}, {500000 + T, ""}, {900000, "1~"}},
     false, {E}},
    {"[ a second after a timed-out ESC is a key", {{0, "\x1b"}, {T, ""}, {late, "[D"}}, false, {E, '[', 'D'}},
    {"a plain key after a timed-out ESC is a key", {{0, "\x1b"}, {T, ""}, {T + 1, "d"}}, false, {E, 'd'}},
    {"the late rest ends at a byte that cannot continue it", {{0, "\x1b"}, {T, ""}, {T + 1, "[\x01"}}, false,
     {E, 1}},
    {"a timed-out ESC [ then a key a second later", {{0, "\x1b["}, {T, ""}, {late + 1, "d"}}, false, {E, 'd'}},
    // 8-bit controls: CSI and SS3 raw and UTF-8 encoded start a sequence as ESC [ and ESC O do.
    {"8-bit CSI cursor left is no D", {{0, "\x9b" "D"}}, false, {E}},
    {"8-bit SS3 cursor left is no D", {{0, "\x8f" "D"}}, false, {E}},
    {"UTF-8 CSI cursor left is no D", {{0, "\xc2\x9b" "D"}}, false, {E}},
    {"UTF-8 SS3 cursor left is no D", {{0, "\xc2\x8f" "D"}}, false, {E}},
    {"8-bit CSI Page Down is no Q", {{0, "\x9b" "6~q"}}, false, {E, 'q'}},
    {"UTF-8 CSI Shift-F5 split over two reads", {{0, "\xc2"}, {1000, "\x9b" "15;2~x"}}, false, {E, 'x'}},
    {"8-bit SS3 F1", {{0, "\x8f" "P"}}, false, {E}},
    {"UTF-8 CSI rest late after a timeout gives no key", {{0, "\xc2\x9b"}, {T, ""}, {T + 1000, "D"}}, false, {E}},
    {"C2 before another byte is a plain byte", {{0, "\xc2\xb0" "d"}}, false, {0xc2, 0xb0, 'd'}},
    {"C2 alone after the timeout is a plain byte", {{0, "\xc2"}, {T, ""}}, false, {0xc2}},
    {"C2 alone at the end of input is a plain byte", {{0, "\xc2"}}, true, {0xc2}},
    {"C2 then ESC starts a sequence", {{0, "\xc2\x1b[D"}}, false, {0xc2, E}},
};
// clang-format on

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class KeyDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(KeyDecoding, GivesTheKeys)
{
    const DecodeCase& c = GetParam();
    KeyDecoder decoder;
    std::vector<int> keys;
    for (const Chunk& chunk : c.chunks) {
        for (char byte : chunk.bytes)
            decoder.feed(static_cast<unsigned char>(byte), chunk.at_us);
        decoder.expire(chunk.at_us);
        while (decoder.key_ready())
            keys.push_back(decoder.take_key());
    }
    if (c.input_ends) decoder.finish();
    while (decoder.key_ready())
        keys.push_back(decoder.take_key());
    EXPECT_EQ(keys, c.keys);
}

INSTANTIATE_TEST_SUITE_P(Table, KeyDecoding, ::testing::ValuesIn(decode_cases), NamedAfterCase());

TEST(KeyDecoder, KeysWaitUntilTakenAndAnEmptyQueueGivesEndOfInput)
{
    KeyDecoder decoder;
    EXPECT_FALSE(decoder.key_ready());
    EXPECT_EQ(decoder.take_key(), key_end_of_input);
    decoder.feed('a', 0);
    decoder.feed('b', 0);
    EXPECT_TRUE(decoder.key_ready());
    EXPECT_EQ(decoder.take_key(), 'a');
    EXPECT_EQ(decoder.take_key(), 'b');
    EXPECT_EQ(decoder.take_key(), key_end_of_input);
}

TEST(KeyDecoder, TellsHowLongAnUnfinishedSequenceStillWaits)
{
    KeyDecoder decoder;
    EXPECT_EQ(decoder.time_left(0), 0u);
    decoder.feed(0x1b, 1000);
    EXPECT_TRUE(decoder.incomplete());
    EXPECT_EQ(decoder.time_left(11000), KeyDecoder::escape_timeout_us - 10000);
    EXPECT_FALSE(decoder.expire(11000));
    EXPECT_EQ(decoder.time_left(1000 + KeyDecoder::escape_timeout_us), 0u);
}

// ---------------------------------------------------------------------------
// Child processes

using Clock = std::chrono::steady_clock;
// A safeguard only: every wait ends as soon as what it waits for happens.
constexpr auto patience = std::chrono::seconds(10);

// Waits until one of the descriptors is readable or hung up; false when the
// deadline came first.
bool wait_readable(pollfd* fds, int count, Clock::time_point deadline)
{
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left < 0) return false;
        const int ready = poll(fds, count, static_cast<int>(left) + 1);
        if (ready > 0) return true;
        if (ready == 0 || errno != EINTR) return false;
    }
}

// A forked child running one of the bodies below, with its standard input
// and output given by the test. Not e2e::Program: what runs here is no built
// program but a function of this test over the console library, in a process
// of its own so that its terminal, its exit and its signals are its own.
class Child {
public:
    // child_stdin -1: the child runs with fd 0 closed. controlling_terminal:
    // child_stdin is a pty slave that becomes the child's controlling terminal.
    Child(int (*body)(), int child_stdin, int child_stdout, int input_fd, int output_fd,
          bool controlling_terminal)
        : input_fd_(input_fd), output_fd_(output_fd)
    {
        int exit_pipe[2];
        if (pipe(exit_pipe) != 0) std::abort();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setsid();
            if (controlling_terminal) ioctl(child_stdin, TIOCSCTTY, 0);
            if (child_stdin >= 0)
                dup2(child_stdin, 0);
            else
                close(0);
            dup2(child_stdout, 1);
            // Only the exit pipe stays: the end of a pipe the test closes
            // must end the child's input.
            for (int fd = 3; fd < 1024; ++fd)
                if (fd != exit_pipe[1]) close(fd);
            std::exit(body());
        }
        close(exit_pipe[1]);
        exit_fd_ = exit_pipe[0];
    }

    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(exit_fd_);
        close(output_fd_);
        if (input_fd_ >= 0) close(input_fd_);
    }

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    const std::string& output() const { return output_; }

    void send(const std::string& bytes)
    {
        ASSERT_EQ(::write(input_fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }

    void close_input()
    {
        close(input_fd_);
        input_fd_ = -1;
    }

    // Reads the child's output until text appears after what earlier calls
    // found; false at the end of the output or the deadline.
    bool read_until(const std::string& text)
    {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            const auto found = output_.find(text, seen_);
            if (found != std::string::npos) {
                seen_ = found + text.size();
                return true;
            }
            pollfd out{output_fd_, POLLIN, 0};
            if (!wait_readable(&out, 1, deadline) || !read_some()) return false;
        }
    }

    // Reads until the output holds at least size bytes (a pseudo-terminal
    // passes bytes on a little after the writer has gone).
    void read_at_least(std::size_t size)
    {
        const auto deadline = Clock::now() + patience;
        while (output_.size() < size) {
            pollfd out{output_fd_, POLLIN, 0};
            if (!wait_readable(&out, 1, deadline) || !read_some()) return;
        }
    }

    // Waits for the child to end, reading its output meanwhile; its wait
    // status, or -1 when it had to be killed.
    int wait_exit()
    {
        const auto deadline = Clock::now() + patience;
        for (;;) {
            pollfd fds[2] = {{exit_fd_, POLLIN, 0}, {output_fd_, POLLIN, 0}};
            if (!wait_readable(fds, 2, deadline)) {
                ADD_FAILURE() << "the child did not end; its output so far: " << output_;
                return -1;
            }
            if (fds[1].revents & POLLIN) read_some();
            if (fds[0].revents != 0) break;
        }
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    bool read_some()
    {
        char bytes[512];
        const ssize_t got = ::read(output_fd_, bytes, sizeof bytes);
        if (got <= 0) return false;
        output_.append(bytes, static_cast<std::size_t>(got));
        return true;
    }

    pid_t pid_ = -1;
    int input_fd_;
    int output_fd_;
    int exit_fd_ = -1;
    std::string output_;
    std::size_t seen_ = 0;
};

::testing::AssertionResult exited_with(int status, int expected)
{
    if (WIFEXITED(status) && WEXITSTATUS(status) == expected) return ::testing::AssertionSuccess();
    if (WIFSIGNALED(status)) return ::testing::AssertionFailure() << "killed by signal " << WTERMSIG(status);
    return ::testing::AssertionFailure() << "wait status " << status;
}

::testing::AssertionResult same_mode(const termios& a, const termios& b)
{
    if (a.c_iflag != b.c_iflag || a.c_oflag != b.c_oflag || a.c_cflag != b.c_cflag ||
        a.c_lflag != b.c_lflag || std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) != 0 ||
        cfgetispeed(&a) != cfgetispeed(&b) || cfgetospeed(&a) != cfgetospeed(&b))
        return ::testing::AssertionFailure()
               << "terminal mode differs: lflag " << std::hex << a.c_lflag << " vs " << b.c_lflag
               << ", iflag " << a.c_iflag << " vs " << b.c_iflag;
    return ::testing::AssertionSuccess();
}

// ---------------------------------------------------------------------------
// Bodies run by the children. They report on standard output.

void say(const char* format, int a = 0, int b = 0, int c = 0)
{
    std::printf(format, a, b, c);
    std::fflush(stdout);
}

// Left in the stdio buffer on purpose: it must still come out before the
// break message.
void break_hook(void*) { std::printf("hook ran\n"); }

// Waits for keys in read_key(); q returns from "main", e exits with 3.
int wait_for_keys()
{
    TerminalConsole console;
    console.start();
    console.set_break_hook(break_hook, nullptr);
    say("ready\n");
    for (;;) {
        const int key = console.read_key();
        say("key=%d\n", key);
        if (key == 'q' || key == key_end_of_input) return 0;
        if (key == 'e') std::exit(3);
    }
}

// Checks for keys in a busy loop, as the readout loop does.
int check_keys_in_a_loop()
{
    TerminalConsole console;
    console.start();
    console.set_break_hook(break_hook, nullptr);
    say("ready\n");
    for (;;) {
        if (console.key_waiting()) {
            const int key = console.read_key();
            say("key=%d\n", key);
            if (key == 'q') return 0;
        } else if (console.input_wait_fd() < 0) {
            say("end of input\n");
            return 0;
        }
    }
}

// Waits in its own poll() on the two wait descriptors, as a caller with other
// things to wait for does.
int poll_the_wait_fds()
{
    TerminalConsole console;
    console.start();
    console.set_break_hook(break_hook, nullptr);
    say("ready\n");
    for (;;) {
        pollfd fds[2] = {{console.input_wait_fd(), POLLIN, 0}, {console.break_wait_fd(), POLLIN, 0}};
        int ready;
        do
            ready = poll(fds, 2, -1);
        while (ready < 0 && errno == EINTR);
        say("woke input=%d break=%d requested=%d\n", fds[0].revents != 0, fds[1].revents != 0,
            console.break_requested());
        if (console.key_waiting()) {
            const int key = console.read_key();
            say("key=%d\n", key);
            if (key == 'q') return 0;
        }
    }
}

// Takes every key to the end of the input, looking twice before the first.
int drain_the_input()
{
    TerminalConsole console;
    console.start();
    const int first_look = console.key_waiting();
    const int second_look = console.key_waiting();
    say("waiting=%d %d wait_fd=%d\n", first_look, second_look, console.input_wait_fd());
    int key;
    do {
        key = console.read_key();
        say("key=%d\n", key);
    } while (key != key_end_of_input);
    const int waiting = console.key_waiting();
    const int again = console.read_key();
    say("waiting=%d key=%d wait_fd=%d\n", waiting, again, console.input_wait_fd());
    return 0;
}

int draw_and_end_screen()
{
    TerminalConsole console;
    console.start();
    std::printf("before ");
    console.clear_screen();
    console.write_at(43, 22, "Y-axis in diameter mode");
    std::printf("mid ");
    console.write("tail");
    console.write_at(13, 22, std::string(300, 'a'));
    console.end_screen();
    return 0;
}

int draw_and_fail()
{
    TerminalConsole console;
    console.start();
    console.clear_screen();
    std::exit(3);
}

volatile sig_atomic_t trapped_calls = 0;
extern "C" void count_trapped_call(int) { trapped_calls = trapped_calls + 1; }

void report(const char* text)
{
    const ssize_t written = ::write(1, text, std::strlen(text));
    (void)written;
}

// Counts the system calls made by many key checks with nothing arriving: every
// call but write and the exit ones traps into a counting handler.
int count_system_calls_of_key_checks()
{
    TerminalConsole console;
    console.start();
    console.key_waiting();  // the look that start() asks for

    struct sigaction action {};
    action.sa_handler = count_trapped_call;
    sigaction(SIGSYS, &action, nullptr);
    sock_filter rules[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_write, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_rt_sigreturn, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_exit_group, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(sizeof rules / sizeof rules[0]), rules};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        report("no seccomp\n");
        _exit(0);
    }

    int keys = 0;
    for (int i = 0; i < 100000; ++i)
        keys += console.key_waiting();
    const int in_loop = trapped_calls;
    getppid();  // shows that a system call is counted
    char line[64];
    std::snprintf(line, sizeof line, "keys=%d calls=%d control=%d\n", keys, in_loop,
                  static_cast<int>(trapped_calls));
    report(line);
    // Straight to the kernel: the restore at exit would only trap, and so would a
    // sanitizer's leak check hooked into _exit.
    syscall(SYS_exit_group, 0);
    return 0;
}

// ---------------------------------------------------------------------------
// On a pseudo-terminal

struct Step {
    std::string input;  // bytes typed on the terminal
    int signal;         // or a signal sent to the child
    std::string shows;  // what the child then shows
};

struct TerminalCase {
    const char* name;
    int (*body)();
    std::vector<Step> steps;
    int exit_status;
    std::string output;  // all of it, as the terminal passes it on
};

std::string repeated(const std::string& text, int times)
{
    std::string all;
    for (int i = 0; i < times; ++i)
        all += text;
    return all;
}

const std::string breaks = "hook ran\r\n\a\r\r\nTerminating program\r\n\x1b[0m\x1b[?25h";

// clang-format off
const TerminalCase terminal_cases[] = {
    {"KeysWithoutEnterThenQuit", wait_for_keys,
     {{"x", 0, "key=120\r\n"}, {"\x1b", 0, "key=256\r\n"}, {"\x1b[6~", 0, "key=256\r\n"}, {"q", 0, "key=113\r\n"}},
     0, "ready\r\nkey=120\r\nkey=256\r\nkey=256\r\nkey=113\r\n"},
    {"ExitAfterAFailure", wait_for_keys, {{"e", 0, "key=101\r\n"}}, 3, "ready\r\nkey=101\r\n"},
    {"SigtermWhileWaiting", wait_for_keys, {{"", SIGTERM, ""}}, 0, "ready\r\n" + breaks},
    {"CtrlCWhileWaiting", wait_for_keys, {{"\x03", 0, ""}}, 0, "ready\r\n" + breaks},
    {"CtrlBackslashWhileWaiting", wait_for_keys, {{"\x1c", 0, ""}}, 0, "ready\r\n" + breaks},
    {"BusyLoopSeesKeysTypedLater", check_keys_in_a_loop,
     {{"x", 0, "key=120\r\n"}, {"\x1b", 0, "key=256\r\n"}, {"q", 0, "key=113\r\n"}},
     0, "ready\r\nkey=120\r\nkey=256\r\nkey=113\r\n"},
    // More than one read takes: the rest must not wait for another signal.
    {"BusyLoopTakesALongBurst", check_keys_in_a_loop, {{std::string(40, 'x') + "q", 0, "key=113\r\n"}}, 0,
     "ready\r\n" + repeated("key=120\r\n", 40) + "key=113\r\n"},
    {"CtrlCInBusyLoop", check_keys_in_a_loop, {{"\x03", 0, ""}}, 0, "ready\r\n" + breaks},
    {"SighupInBusyLoop", check_keys_in_a_loop, {{"", SIGHUP, ""}}, 0, "ready\r\n" + breaks},
    {"WaitFdsWakeForKeyAndBreak", poll_the_wait_fds,
     {{"x", 0, "key=120\r\n"}, {"", SIGTERM, ""}}, 0,
     "ready\r\nwoke input=1 break=0 requested=0\r\nkey=120\r\nwoke input=0 break=1 requested=1\r\n" + breaks},
};
// clang-format on

void PrintTo(const TerminalCase& c, std::ostream* os) { *os << c.name; }

class OnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(OnATerminal, RawWhileRunningRestoredAfter)
{
    const TerminalCase& c = GetParam();
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_TRUE(before.c_lflag & ICANON);
    const int flags_before = fcntl(slave, F_GETFL);
    const int owner_before = fcntl(slave, F_GETOWN);

    {
        Child child(c.body, slave, slave, dup(master), master, true);
        ASSERT_TRUE(child.read_until("ready\r\n")) << child.output();

        // The slave fd held here shares the file description with the child's stdin.
        termios running{};
        ASSERT_EQ(tcgetattr(slave, &running), 0);
        EXPECT_FALSE(running.c_lflag & (ICANON | ECHO | IEXTEN));
        EXPECT_FALSE(running.c_iflag & IXON);
        EXPECT_TRUE(running.c_lflag & ISIG);
        EXPECT_TRUE(running.c_oflag & OPOST);
        EXPECT_EQ(running.c_cc[VMIN], 1);
        EXPECT_EQ(running.c_cc[VTIME], 0);
        EXPECT_TRUE(fcntl(slave, F_GETFL) & O_ASYNC);
        EXPECT_EQ(fcntl(slave, F_GETOWN), child.pid()) << "SIGIO must go to the program alone";

        for (const Step& step : c.steps) {
            if (step.signal != 0)
                kill(child.pid(), step.signal);
            else
                child.send(step.input);
            if (!step.shows.empty()) {
                ASSERT_TRUE(child.read_until(step.shows)) << child.output();
            }
        }
        EXPECT_TRUE(exited_with(child.wait_exit(), c.exit_status));
        child.read_at_least(c.output.size());
        EXPECT_EQ(child.output(), c.output);

        // Checked while the master is open: closing it hangs the slave up.
        termios after{};
        ASSERT_EQ(tcgetattr(slave, &after), 0);
        EXPECT_TRUE(same_mode(after, before));
        EXPECT_EQ(fcntl(slave, F_GETFL), flags_before);
        EXPECT_FALSE(fcntl(slave, F_GETFL) & O_ASYNC);
        EXPECT_EQ(fcntl(slave, F_GETOWN), owner_before);
    }
    close(slave);
}

INSTANTIATE_TEST_SUITE_P(Table, OnATerminal, ::testing::ValuesIn(terminal_cases),
                         [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

TEST(OnATerminal, KeyChecksWithNothingArrivingMakeNoSystemCall)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    // Output to a pipe: writes to the terminal could raise SIGIO themselves.
    Child child(count_system_calls_of_key_checks, slave, out[1], master, out[0], true);
    close(out[1]);
    close(slave);
    EXPECT_TRUE(exited_with(child.wait_exit(), 0));
    child.read_until("\n");
    if (child.output() == "no seccomp\n") {
        GTEST_SKIP() << "seccomp filters are not allowed here";
    }
    EXPECT_EQ(child.output(), "keys=0 calls=0 control=1\n");
}

// ---------------------------------------------------------------------------
// Without a terminal

struct PipeCase {
    const char* name;
    int (*body)();
    std::vector<Step> steps;  // an empty step with no signal closes the pipe
    int exit_status;
    std::string output;
};

// clang-format off
const PipeCase pipe_cases[] = {
    {"BusyLoopSeesKeysAndTheEnd", check_keys_in_a_loop, {{"x", 0, "key=120\n"}, {"", 0, "end of input\n"}}, 0,
     "ready\nkey=120\nend of input\n"},
    {"ReadKeyGivesEndOfInputOnClose", wait_for_keys, {{"x", 0, "key=120\n"}, {"", 0, "key=-1\n"}}, 0,
     "ready\nkey=120\nkey=-1\n"},
    // Standard output is no terminal: no colour and cursor reset.
    {"SigtermWhileWaiting", wait_for_keys, {{"", SIGTERM, ""}}, 0,
     "ready\nhook ran\n\a\r\nTerminating program\n"},
};
// clang-format on

void PrintTo(const PipeCase& c, std::ostream* os) { *os << c.name; }

class ThroughAPipe : public ::testing::TestWithParam<PipeCase> {};

TEST_P(ThroughAPipe, KeysEndAndBreak)
{
    const PipeCase& c = GetParam();
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    Child child(c.body, in[0], out[1], in[1], out[0], false);
    close(in[0]);
    close(out[1]);
    ASSERT_TRUE(child.read_until("ready\n")) << child.output();
    for (const Step& step : c.steps) {
        if (step.signal != 0)
            kill(child.pid(), step.signal);
        else if (step.input.empty())
            child.close_input();
        else
            child.send(step.input);
        if (!step.shows.empty()) {
            ASSERT_TRUE(child.read_until(step.shows)) << child.output();
        }
    }
    EXPECT_TRUE(exited_with(child.wait_exit(), c.exit_status));
    child.read_at_least(c.output.size());
    EXPECT_EQ(child.output(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Table, ThroughAPipe, ::testing::ValuesIn(pipe_cases),
                         [](const ::testing::TestParamInfo<PipeCase>& info) { return info.param.name; });

// Standard input that holds all its bytes (or none) before the program starts.
enum class Input { pipe_written_before, regular_file, dev_null, closed };

struct InputCase {
    const char* name;
    Input input;
    std::string output;
};

// clang-format off
const InputCase input_cases[] = {
    {"PipeWrittenBeforeStart", Input::pipe_written_before,
     "waiting=1 1 wait_fd=0\nkey=120\nkey=256\nkey=113\nkey=256\nkey=-1\nwaiting=0 key=-1 wait_fd=-1\n"},
    {"RegularFile", Input::regular_file,
     "waiting=1 1 wait_fd=-1\nkey=120\nkey=256\nkey=113\nkey=256\nkey=-1\nwaiting=0 key=-1 wait_fd=-1\n"},
    {"DevNull", Input::dev_null, "waiting=0 0 wait_fd=-1\nkey=-1\nwaiting=0 key=-1 wait_fd=-1\n"},
    {"Closed", Input::closed, "waiting=0 0 wait_fd=-1\nkey=-1\nwaiting=0 key=-1 wait_fd=-1\n"},
};
// clang-format on

void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class FromStandardInput : public ::testing::TestWithParam<InputCase> {};

TEST_P(FromStandardInput, EveryKeyThenEndOfInputAtOnce)
{
    const InputCase& c = GetParam();
    // x, Page Down, q, and a lone ESC cut off by the end.
    const std::string typed = "x\x1b[6~q\x1b";
    int child_stdin = -1;
    int in[2] = {-1, -1};
    switch (c.input) {
    case Input::pipe_written_before:
        ASSERT_EQ(pipe(in), 0);
        ASSERT_EQ(::write(in[1], typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        child_stdin = in[0];
        break;
    case Input::regular_file: {
        char path[] = "/tmp/console_test_XXXXXX";
        child_stdin = mkstemp(path);
        ASSERT_GE(child_stdin, 0);
        unlink(path);
        ASSERT_EQ(::write(child_stdin, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
        lseek(child_stdin, 0, SEEK_SET);
        break;
    }
    case Input::dev_null:
        child_stdin = open("/dev/null", O_RDONLY);
        ASSERT_GE(child_stdin, 0);
        break;
    case Input::closed:
        break;
    }
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Child child(drain_the_input, child_stdin, out[1], in[1], out[0], false);
    if (child_stdin >= 0) close(child_stdin);
    close(out[1]);
    child.close_input();  // the pipe ends: the child sees its bytes, then the end
    EXPECT_TRUE(exited_with(child.wait_exit(), 0));
    child.read_at_least(c.output.size());
    EXPECT_EQ(child.output(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Table, FromStandardInput, ::testing::ValuesIn(input_cases),
                         [](const ::testing::TestParamInfo<InputCase>& info) { return info.param.name; });

// Screen writes come after text the program printed, in the bytes a terminal
// understands.
struct ScreenCase {
    const char* name;
    int (*body)();
    int exit_status;
    std::string output;
};

// clang-format off
const ScreenCase screen_cases[] = {
    {"DrawThenEndScreen", draw_and_end_screen, 0,
     "before \x1b[H\x1b[2J\x1b[22;43HY-axis in diameter mode"
     "mid tail\x1b[22;13H" + std::string(300, 'a') + "\x1b[0m\x1b[?25h\x1b[2J\x1b[H"},
    // Any other way out puts colours and cursor back, without clearing.
    {"DrawThenFail", draw_and_fail, 3, "\x1b[H\x1b[2J\x1b[0m\x1b[?25h"},
};
// clang-format on

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.name; }

class ScreenOutput : public ::testing::TestWithParam<ScreenCase> {};

TEST_P(ScreenOutput, GivesTheBytes)
{
    const ScreenCase& c = GetParam();
    const int null_input = open("/dev/null", O_RDONLY);
    ASSERT_GE(null_input, 0);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    Child child(c.body, null_input, out[1], -1, out[0], false);
    close(null_input);
    close(out[1]);
    EXPECT_TRUE(exited_with(child.wait_exit(), c.exit_status));
    child.read_at_least(c.output.size());
    EXPECT_EQ(child.output(), c.output);
}

INSTANTIATE_TEST_SUITE_P(Table, ScreenOutput, ::testing::ValuesIn(screen_cases),
                         [](const ::testing::TestParamInfo<ScreenCase>& info) { return info.param.name; });

}  // namespace

// ---------------------------------------------------------------------------
// Terminal size

TEST(TerminalSize, ChangesAreSeenOnceEach)
{
    TerminalConsole console;
    int columns = 0, rows = 0;
    console.size(columns, rows);  // the test's own output: a terminal or not
    EXPECT_GT(columns, 0);
    EXPECT_GT(rows, 0);

    EXPECT_FALSE(console.size_changed()) << "nothing is watched yet";
    console.watch_size();
    EXPECT_TRUE(console.size_changed()) << "the first look";
    EXPECT_FALSE(console.size_changed());
    ASSERT_EQ(raise(SIGWINCH), 0);
    EXPECT_TRUE(console.size_changed());
    EXPECT_FALSE(console.size_changed());
}
