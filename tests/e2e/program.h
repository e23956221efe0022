// SPDX-License-Identifier: MIT
// The programs under test, started as a user would start them: on a
// pseudo-terminal (or pipes), in a network namespace of the test, with the
// test's own environment less the card and stack settings. A program is read
// all the time, so it never blocks on its output, and never outlives its test.
#pragma once

#include "tests/e2e/screen.h"
#include "tests/e2e/timeouts.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

// How a program's exit looked to its parent.
struct ExitStatus {
    int code = -1;           // exit status, or -1 when a signal ended it
    int signal = 0;          // the signal that ended it, or 0
    bool timed_out = false;  // the harness killed it at the deadline
    static ExitStatus exited(int code) { return ExitStatus{code, 0, false}; }
    static ExitStatus killed_by(int sig) { return ExitStatus{-1, sig, false}; }
    bool operator==(const ExitStatus&) const = default;
};
std::ostream& operator<<(std::ostream& out, const ExitStatus& status);

enum class ProgramIo {
    terminal,    // stdin, stdout and stderr on a new pseudo-terminal, 80 x 25
    pipes,       // stdin from a pipe (send() writes it), stdout and stderr into one pipe
    null_input,  // stdin from /dev/null, stdout and stderr into one pipe
    // stdin and stderr on a new pseudo-terminal, stdout into a pipe whose
    // reader has gone before the start (as `program | head` once head has
    // ended): every write to stdout fails with EPIPE.
    terminal_output_gone,
    // stdin from ProgramOptions::input_file (or /dev/null), stdout and stderr
    // into pipes of their own: output() and error_output() apart.
    apart,
};

struct ProgramOptions {
    std::string path;
    std::vector<std::string> args;  // argv[1] ...
    // Added to (or replacing in) the test's own environment. COUNTER_CARD is
    // set to "none" unless given here, so that no program ever reaches for real
    // I/O ports.
    std::vector<std::pair<std::string, std::string>> env;
    std::string working_dir;  // empty: the test's own
    // The network namespace (under /run/netns) the program runs in. The
    // position programs (possend, poslog, posview) are refused without one.
    std::string netns;
    ProgramIo io = ProgramIo::terminal;
    std::string input_file;  // ProgramIo::apart: standard input from this file; empty: /dev/null
};

// A running program. Its output is read all the time by a thread of the
// harness, so the program never blocks on a full terminal. The destructor
// kills and reaps it: no program outlives its test.
class Program {
public:
    explicit Program(ProgramOptions options);
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    // False when the program could not be started (a test failure was added).
    bool started() const { return started_; }
    pid_t pid() const { return pid_; }

    // Writes bytes to the program's terminal (as typed keys) or its input pipe.
    void send(std::string_view bytes);
    // Closes the input pipe (ProgramIo::pipes): the program sees end of input.
    void close_input();
    void signal(int sig);

    // The test stops reading the program's output (a terminal window that
    // hangs, a stalled ssh link, a pipe whose reader is busy), and takes it up
    // again: what came meanwhile is read then.
    void stop_reading();
    void resume_reading();
    // With reading stopped: fills the terminal's (or the pipe's) buffer, so
    // that the program's next write to its output would wait.
    ::testing::AssertionResult fill_output();

    // Waits until `text` appears in the output at or after byte offset `from`.
    ::testing::AssertionResult wait_for_output(std::string_view text, Timeout timeout = default_timeout,
                                               std::size_t from = 0);
    // Waits until done(output so far, screen) holds; `what` names it in the
    // failure message, which also shows the output so far.
    ::testing::AssertionResult wait_for_output(
        const std::function<bool(const std::string& output, const Screen& screen)>& done,
        std::string_view what, Timeout timeout = default_timeout);
    // Waits until the screen shows `text` at column, row.
    ::testing::AssertionResult wait_for_text_at(int column, int row, std::string_view text,
                                                Timeout timeout = default_timeout);
    // Waits until the program sleeps in a wait for input (a read of standard
    // input, or poll / select / a signal wait): the state of a program that
    // waits for a key, as opposed to one that runs.
    ::testing::AssertionResult wait_until_waiting_for_input(Timeout timeout = default_timeout);
    // The same for the program's child (a job of a shell), once there is one;
    // *child, when given, is set to its process id.
    ::testing::AssertionResult wait_until_child_waiting_for_input(pid_t* child = nullptr,
                                                                  Timeout timeout = default_timeout);

    // All output bytes so far, and the screen they make.
    std::string output() const;
    // ProgramIo::apart: what came on standard error (output() is then standard output alone).
    std::string error_output() const;
    std::size_t output_size() const;
    Screen screen() const;

    // Waits for the program to end; at the deadline it is killed with SIGKILL
    // and the status says timed_out.
    ExitStatus wait_exit(Timeout timeout = default_timeout);
    bool running() const;

    // Terminal settings of the pseudo-terminal as the test saw them before the
    // start and after the exit (only valid after wait_exit, terminal only).
    const termios& termios_before() const { return termios_before_; }
    const termios& termios_after() const { return termios_after_; }
    // The terminal's file status flags (fcntl F_GETFL) after the exit; the
    // program shares this open file description as its standard input.
    int terminal_flags_after() const { return flags_after_; }
    // The same while the program runs (or is stopped).
    int terminal_flags_now() const;

private:
    struct Launch;  // what the child is given, made before the fork

    bool on_terminal() const { return io_ == ProgramIo::terminal || io_ == ProgramIo::terminal_output_gone; }
    void start(const ProgramOptions& options);
    bool open_terminal(Launch& launch);
    bool open_pipes(Launch& launch, const std::string& input_file);
    bool spawn(Launch& launch, const std::string& path);
    void begin_reading();
    void reader_loop();
    // True once the program has ended and its end is noted (after the output
    // it left, when the output is still open).
    bool reap(bool wait, bool output_open);
    void take_output(int fd);  // reads what is there without waiting; closes nothing
    void note_exit(int wait_status);
    // Looks at the program's state every few ms until `look` holds (true), the
    // program ends or the time is up (false).
    bool look_until(const std::function<bool()>& look, Timeout timeout);
    std::string failure_context() const;  // under mutex_

    bool started_ = false;
    pid_t pid_ = -1;
    ProgramIo io_ = ProgramIo::terminal;
    int master_ = -1;     // terminal: the master side
    int slave_ = -1;      // terminal: kept open to read its settings after the exit
    int input_fd_ = -1;   // pipes: the write end of the program's stdin
    int output_fd_ = -1;  // the read end of the program's output (master_ or a pipe)
    int error_fd_ = -1;   // apart: the read end of its standard error
    int pidfd_ = -1;
    int stop_pipe_[2] = {-1, -1};  // 1: the reader ends; 2: reading stopped or taken up
    std::atomic<bool> paused_{false};
    void set_reading(bool on);
    termios termios_before_{};
    termios termios_after_{};
    int flags_after_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    std::string error_output_;
    Screen screen_;
    bool exited_ = false;
    ExitStatus status_;
    std::thread reader_;
};

// Compares the settings that decide how a terminal behaves (modes and control
// characters); the message names what differs.
::testing::AssertionResult same_terminal_settings(const termios& expected, const termios& actual);

}  // namespace e2e
