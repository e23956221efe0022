// End-to-end test harness: the built programs in a pseudo-terminal (or on
// pipes), a small terminal-screen interpreter to read what they show, the
// simulated encoder input, and a receiver for the position datagrams.
//
// Every wait here is for an event (output on the terminal, a datagram, a
// process exit) and carries a deadline only as a safeguard against a hang.
#pragma once

#include "tests/support/temp_dir.h"
#include "tests/support/test_broadcaster.h"
#include "tests/support/test_netns.h"

#include <gtest/gtest.h>

#include <sys/types.h>
#include <termios.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace e2e {

using Timeout = std::chrono::milliseconds;
// Long enough for a loaded CI machine; a passing test never waits this long.
inline constexpr Timeout default_timeout{10000};

// ---- Screen -----------------------------------------------------------------

// A tiny VT100/ANSI interpreter over an 80 x 25 grid. Understands printable
// text, CR, LF (a pure line feed, scrolling at the bottom), BS, TAB, BEL
// (ignored), ESC [ row ; col H and f, ESC [ J / K with 0, 1, 2, cursor moves
// (A B C D G d), ESC [ ... m (ignored), ESC [ ? 25 h / l (cursor shown), ESC 7 / 8
// and ESC [ s / u (save / restore the cursor). Any other sequence is skipped.
class Screen {
public:
    static constexpr int columns = 80;
    static constexpr int rows = 25;

    Screen();

    // Interprets the bytes as a terminal would display them.
    void feed(std::string_view bytes);

    // The text of `length` cells starting at column, row (counted from 1);
    // cells outside the grid are left out.
    std::string text_at(int column, int row, int length) const;
    // One whole row, trailing blanks removed.
    std::string row_text(int row) const;
    // The first row (from 1) whose text, trailing blanks removed, equals
    // `text`; 0 when there is none.
    int find_row(std::string_view text) const;
    // True when `text` appears anywhere within one row.
    bool contains(std::string_view text) const;
    bool blank() const;
    // Every row that is not blank, numbered, for failure messages.
    std::string dump() const;

    int cursor_column() const { return column_ + 1; }
    int cursor_row() const { return row_ + 1; }
    bool cursor_visible() const { return cursor_visible_; }
    // How many times the whole screen was erased (ESC [ 2J or 3J).
    int clears() const { return clears_; }

private:
    enum class State { ground, escape, escape_intermediate, csi, string };
    void put(char c);
    void line_feed();
    void scroll_up();
    void erase(int from_row, int from_col, int to_row, int to_col);  // inclusive, 0-based
    void csi_dispatch(char final_byte);
    int param(std::size_t i, int fallback) const;

    std::vector<std::string> grid_;
    int row_ = 0, column_ = 0;  // 0-based
    bool wrap_pending_ = false;
    bool cursor_visible_ = true;
    int saved_row_ = 0, saved_column_ = 0;
    int clears_ = 0;
    State state_ = State::ground;
    std::vector<int> params_;  // of the sequence being dispatched; -1 where one was left out
    std::string csi_;  // parameter and intermediate bytes of the sequence being read
    bool string_escape_ = false;
};

// ---- Program ----------------------------------------------------------------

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

    // Waits until `text` appears in the output at or after byte offset `from`.
    ::testing::AssertionResult wait_for_output(std::string_view text,
                                               Timeout timeout = default_timeout,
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
    bool on_terminal() const { return io_ == ProgramIo::terminal || io_ == ProgramIo::terminal_output_gone; }
    void start(const ProgramOptions& options);
    void reader_loop();
    void take_output(int fd);  // reads what is there without waiting; closes nothing
    void note_exit(int wait_status);
    std::string failure_context() const;  // under mutex_

    bool started_ = false;
    pid_t pid_ = -1;
    ProgramIo io_ = ProgramIo::terminal;
    int master_ = -1;     // terminal: the master side
    int slave_ = -1;      // terminal: kept open to read its settings after the exit
    int input_fd_ = -1;   // pipes: the write end of the program's stdin
    int output_fd_ = -1;  // the read end of the program's output (master_ or a pipe)
    int pidfd_ = -1;
    int stop_pipe_[2] = {-1, -1};
    termios termios_before_{};
    termios termios_after_{};
    int flags_after_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::string output_;
    Screen screen_;
    bool exited_ = false;
    ExitStatus status_;
    std::thread reader_;
};

// Compares the settings that decide how a terminal behaves (modes and control
// characters); the message names what differs.
::testing::AssertionResult same_terminal_settings(const termios& expected, const termios& actual);

// ---- Simulated encoders -----------------------------------------------------

// The live input file of COUNTER_CARD=sim:PATH: four little-endian int32 edge
// counts (channels 1 to 4). Changed in place while the sender runs.
class EncoderFile {
public:
    explicit EncoderFile(std::string path, std::int32_t x = 0, std::int32_t y = 0,
                         std::int32_t z = 0, std::int32_t w = 0);
    ~EncoderFile();
    EncoderFile(const EncoderFile&) = delete;
    EncoderFile& operator=(const EncoderFile&) = delete;

    void set_counts(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// ---- Position datagrams -----------------------------------------------------

// One datagram as it arrived.
struct Positions {
    float x = 0, y = 0, z = 0, w = 0;  // decoded from little-endian bytes; 0 unless 16 bytes came
    std::array<unsigned char, 16> bytes{};
    std::size_t length = 0;          // payload length on the wire
    std::uint32_t source = 0;        // host byte order
    std::uint16_t source_port = 0;
};
std::ostream& operator<<(std::ostream& out, const Positions& p);

// Decodes an IEEE-754 single from four little-endian bytes.
float float_from_le(const unsigned char* bytes);

// A UDP socket on port 1001 inside a test namespace, bound to INADDR_ANY with
// SO_REUSEADDR, so that it takes the sender's broadcasts.
class PositionReceiver {
public:
    explicit PositionReceiver(const std::string& netns);
    ~PositionReceiver();
    PositionReceiver(const PositionReceiver&) = delete;
    PositionReceiver& operator=(const PositionReceiver&) = delete;

    bool ok() const { return fd_ >= 0; }

    // The oldest datagram waiting, or the next to arrive.
    std::optional<Positions> next(Timeout timeout = default_timeout);
    // Takes everything waiting and returns the newest; waits for one when none waits.
    std::optional<Positions> latest(Timeout timeout = default_timeout);
    // Takes datagrams, oldest first, until one satisfies `done`; stores it in
    // *found. The failure message shows the last one seen.
    ::testing::AssertionResult wait_for(const std::function<bool(const Positions&)>& done,
                                        std::string_view what, Positions* found = nullptr,
                                        Timeout timeout = default_timeout);
    // True when nothing is waiting and nothing arrives within the window. Only
    // for showing that a sender sends nothing at all.
    bool nothing_within(Timeout window);
    // Datagrams waiting now, taken and counted.
    std::size_t discard_waiting();

    std::size_t received() const { return received_; }
    const std::optional<Positions>& last() const { return last_; }

private:
    std::optional<Positions> take(int wait_ms);  // -1 waits without end

    int fd_ = -1;
    std::size_t received_ = 0;
    std::optional<Positions> last_;
};

// True when a and b differ by at most a few units in the last place of a float.
bool float_near(float a, float b);

// ---- Files and ports ----------------------------------------------------------

// The whole file as bytes (empty when it cannot be read).
std::vector<unsigned char> read_bytes(const std::string& path);

// Waits until the file at path holds at least `size` bytes, woken by the
// kernel's notice of every change in its folder (inotify).
::testing::AssertionResult wait_for_file_size(const std::string& path, std::size_t size,
                                              Timeout timeout = default_timeout);

}  // namespace e2e
