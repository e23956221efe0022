// SPDX-License-Identifier: MIT
// Waiting for what a program under test does: output, text on its screen, a
// wait for input; and what a failed wait shows of it.
#include "tests/e2e/program.h"

#include <sys/syscall.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace e2e {

namespace {

// Output bytes as readable text for a failure message: escapes shown, the
// last few thousand bytes only.
std::string printable(const std::string& bytes)
{
    constexpr std::size_t keep = 4000;
    std::string out;
    // Only the tail is shown, since a failure is usually explained by the latest output: of 4100
    // bytes, start is 100 and the text opens with "[... 100 bytes before]".
    std::size_t start = bytes.size() > keep ? bytes.size() - keep : 0;
    if (start) out += "[... " + std::to_string(start) + " bytes before]";
    for (std::size_t i = start; i < bytes.size(); ++i) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and would
        // land in the control character branch below; as it is, UTF-8 passes through unchanged.
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            // The escape is followed by a real line break, so the message keeps the line structure
            // of the output.
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The system calls in which a program that waits for a key sleeps.
bool is_input_wait(long nr, unsigned long first_arg)
{
    // A read counts only on descriptor 0. The calls below count whatever descriptors they watch,
    // because their first argument does not tell.
    if (nr == SYS_read) return first_arg == 0;
    // Some architectures lack the older calls (arm64 has no poll or select number), hence a guard
    // around each of them.
    const long waits[] = {
#ifdef SYS_poll
        SYS_poll,
#endif
#ifdef SYS_select
        SYS_select,
#endif
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_pause
        SYS_pause,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
        SYS_ppoll,        SYS_pselect6, SYS_epoll_pwait, SYS_rt_sigsuspend, SYS_rt_sigtimedwait,
    };
    return std::find(std::begin(waits), std::end(waits), nr) != std::end(waits);
}

// True when the process sleeps in one of those calls.
bool sleeps_waiting_for_input(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The name in parentheses may itself hold spaces or a ')', so the last ')' is the one that
    // ends it. In "42 (a) b) S 1" the state letter is two places after that one; S is an
    // interruptible sleep.
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S') return false;
    std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr_text, arg_text;
    // A process that is running again by now gives the single word "running", so reading the
    // second field fails and the answer is false.
    if (!(sys >> nr_text >> arg_text)) return false;
    char* end = nullptr;
    long nr = std::strtol(nr_text.c_str(), &end, 10);
    // The number is -1 when the process is blocked outside a system call.
    if (end == nr_text.c_str() || nr < 0) return false;
    return is_input_wait(nr, std::strtoul(arg_text.c_str(), nullptr, 16));
}

// The first child of the process, or -1.
pid_t first_child_of(pid_t pid)
{
    std::ifstream list("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    pid_t first = -1;
    // With no child, or no such process, nothing is extracted and first stays -1.
    list >> first;
    return first;
}

}  // namespace

// Reads the shared state without locking: the caller already holds mutex_, which is not recursive.
std::string Program::failure_context() const
{
    std::string text = "\n--- output so far (" + std::to_string(output_.size()) + " bytes) ---\n" +
                       printable(output_) + "\n--- screen ---\n" + screen_.dump();
    if (exited_) {
        std::ostringstream status;
        status << status_;
        text += "\n--- the program has ended: " + status.str() + " ---";
    }
    return text;
}

::testing::AssertionResult Program::wait_for_output(
    const std::function<bool(const std::string&, const Screen&)>& done, std::string_view what,
    Timeout timeout)
{
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition is tested before the first sleep, so output that is already there succeeds at
    // once. The program's end also stops the wait, rather than letting it run to the deadline.
    // `done` runs with mutex_ held and must not lock it again.
    bool seen = changed_.wait_until(lock, deadline, [&] { return done(output_, screen_) || exited_; });
    // `seen` may be true only because the program ended, so `done` is asked again; output that
    // came before the end still counts.
    if (seen && done(output_, screen_)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (exited_)
        failure << "the program ended before " << what;
    else
        failure << "no " << what << " within " << timeout.count() << " ms";
    return failure << failure_context();
}

::testing::AssertionResult Program::wait_for_output(std::string_view text, Timeout timeout, std::size_t from)
{
    std::string wanted(text);
    return wait_for_output(
        [&](const std::string& out, const Screen&) {
            // A match must begin at `from` or later: with `from` 10, a text that starts at byte 6
            // is not found, even if it reaches past byte 10.
            return out.size() >= from && out.find(wanted, from) != std::string::npos;
        },
        "output \"" + printable(wanted) + "\"", timeout);
}

::testing::AssertionResult Program::wait_for_text_at(int column, int row, std::string_view text,
                                                     Timeout timeout)
{
    std::string wanted(text);
    // Counts bytes, so a two-byte UTF-8 character counts as two.
    int length = static_cast<int>(wanted.size());
    return wait_for_output(
        [&](const std::string&, const Screen& screen) {
            return screen.text_at(column, row, length) == wanted;
        },
        "\"" + wanted + "\" at column " + std::to_string(column) + " of row " + std::to_string(row), timeout);
}

bool Program::look_until(const std::function<bool()>& look, Timeout timeout)
{
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // A process going to sleep raises no event; look at its state every few ms.
    while (!exited_) {
        // `look` reads files under /proc, so it runs unlocked and the output can be taken in
        // meanwhile.
        lock.unlock();
        const bool seen = look();
        lock.lock();
        // If the end was noted during the look, what was seen no longer describes a live program
        // and does not count.
        if (seen && !exited_) return true;
        // Tested after the look, so even a zero timeout gets one look at a running program.
        if (std::chrono::steady_clock::now() >= deadline) break;
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return false;
}

::testing::AssertionResult Program::wait_until_waiting_for_input(Timeout timeout)
{
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    if (look_until([&] { return sleeps_waiting_for_input(pid_); }, timeout))
        return ::testing::AssertionSuccess();
    // look_until gave up the lock on return; exited_ tells here which of its two reasons for false
    // applied.
    std::lock_guard lock(mutex_);
    auto failure = ::testing::AssertionFailure();
    if (exited_)
        failure << "the program ended instead of waiting for input";
    else
        failure << "the program did not wait for input within " << timeout.count() << " ms";
    return failure << failure_context();
}

::testing::AssertionResult Program::wait_until_child_waiting_for_input(pid_t* child, Timeout timeout)
{
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    pid_t first = -1;
    if (look_until(
            [&] {
                // Looked up afresh on each pass, as the child may not exist yet or may have given
                // way to another.
                first = first_child_of(pid_);
                return first > 0 && sleeps_waiting_for_input(first);
            },
            timeout)) {
        // Written only on success; after a failure the caller's variable is unchanged.
        if (child) *child = first;
        return ::testing::AssertionSuccess();
    }
    std::lock_guard lock(mutex_);
    return ::testing::AssertionFailure() << "no child of the program waited for input within "
                                         << timeout.count() << " ms" << failure_context();
}

::testing::AssertionResult same_terminal_settings(const termios& expected, const termios& actual)
{
    std::ostringstream diff;
    auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
        // std::hex stays in force on the stream, so std::dec is restored for the decimal numbers
        // written below.
        if (a != b) diff << " " << name << " 0x" << std::hex << a << " became 0x" << b << std::dec << ";";
    };
    flag("c_iflag", expected.c_iflag, actual.c_iflag);
    flag("c_oflag", expected.c_oflag, actual.c_oflag);
    flag("c_cflag", expected.c_cflag, actual.c_cflag);
    flag("c_lflag", expected.c_lflag, actual.c_lflag);
    // Control characters are printed as int, because cc_t is a character type and would come out
    // as a raw byte: Ctrl-C shows as 3.
    for (int i = 0; i < NCCS; ++i)
        if (expected.c_cc[i] != actual.c_cc[i])
            diff << " c_cc[" << i << "] " << int(expected.c_cc[i]) << " became " << int(actual.c_cc[i])
                 << ";";
    if (cfgetispeed(&expected) != cfgetispeed(&actual) || cfgetospeed(&expected) != cfgetospeed(&actual))
        diff << " speed changed;";
    // Each difference adds text, so an empty string means that everything compared was equal.
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "terminal settings not restored:" << diff.str();
}

}  // namespace e2e
