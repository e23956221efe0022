// SPDX-License-Identifier: MIT
// The text console: standard output for messages and screen writes, standard
// input for keys, and the break signals (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT).
//
// Program logic talks to the Console interface; TerminalConsole is the one
// that drives a real terminal (and pipes and files in its place). The
// interface is abstract so that tests can put a recording console in its
// place (tests/support/recording_console.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <termios.h>

// read_key() result for a function, cursor or editing key (one escape sequence
// on a terminal, or ESC followed by a character): one keystroke that matches no
// plain character.
inline constexpr int key_extended = 0x100;
// read_key() result when standard input has ended: no key will ever come.
inline constexpr int key_end_of_input = -1;

// Turns the bytes read from the keyboard into keys, one byte at a time, so that
// a busy loop can feed whatever has arrived and never wait for the rest.
//
// Every byte 0..255 is one key, except that ESC starts an escape sequence that
// makes one key_extended in all:
//   ESC [ <parameter bytes 0x30-0x3F> <intermediate bytes 0x20-0x2F> <final 0x40-0x7E>
//         (ESC [ A cursor up, ESC [ 6 ~ Page Down, ESC [ 15 ; 2 ~ Shift-F5, ESC [ 1 ; 5 C)
//   ESC [ [ <byte>                     the Linux console's F1-F5 (ESC [ [ A .. ESC [ [ E)
//   ESC O <parameter bytes> <final>    ESC O P = F1, ESC O 2 Q
// The 8-bit controls CSI (0x9B) and SS3 (0x8F), sent as they are or in their
// UTF-8 form (C2 9B, C2 8F), stand for ESC [ and ESC O: 0x9B D is cursor left
// and one key_extended like ESC [ D. A C2 followed by anything else is a
// plain byte (the key C2), and so is a C2 that nothing follows.
//   ESC <any other byte>               Alt with that key; the byte goes with it
//   ESC alone                          nothing follows within escape_timeout_us,
//                                      or the input ends
// A sequence that timed out unfinished may still get its rest late: a `[` or
// `O` after a lone ESC, or the bytes that continue an unfinished ESC [ or
// ESC O sequence, arriving within late_rest_us of the sequence's last byte,
// are decoded as that sequence's rest and give no key at all (the timeout
// gave the key already).
// ESC ESC is the Escape key pressed on its own (one key_extended), and the
// second ESC starts a new sequence: every Escape keystroke counts once.
// A byte that cannot continue a sequence (a control byte after ESC [, say)
// ends the sequence as one key_extended and is then taken as a key of its own.
class KeyDecoder {
public:
    // How long an unfinished escape sequence waits for its next byte: long
    // enough for a key's bytes split over a slow link (vim waits as long).
    static constexpr std::uint64_t escape_timeout_us = 100000;
    // After a sequence timed out unfinished, bytes that could continue it and
    // come within this time are taken as its rest and make no key: the rest of
    // a cursor or function key that came late never acts as a command.
    static constexpr std::uint64_t late_rest_us = 1000000;
    // Keys held at most; feeding more before taking any drops the newest.
    // Two keys per byte fed at most, so a read of up to 32 bytes into an
    // empty queue always fits.
    static constexpr int queue_capacity = 64;

    // Takes one byte that arrived at now_us (monotonic microseconds).
    void feed(unsigned char byte, std::uint64_t now_us);

    // Ends an unfinished sequence as one key when no byte has come for
    // escape_timeout_us up to now_us. Returns true if that made a key.
    bool expire(std::uint64_t now_us);

    // The input has ended: an unfinished sequence becomes one key.
    void finish();

    // True while an unfinished escape sequence is held.
    bool incomplete() const { return state_ != State::ground; }

    // Microseconds from now_us until the unfinished sequence times out; 0 when
    // it has timed out already or none is held.
    std::uint64_t time_left(std::uint64_t now_us) const;

    bool key_ready() const { return count_ > 0; }

    // Takes the oldest decoded key; key_end_of_input when none is ready.
    int take_key();

private:
    enum class State { ground, escape, csi_start, csi, csi_linux, ss3, c1_lead };

    void push(int key);
    void ground_byte(unsigned char byte, std::uint64_t now_us);
    void end_sequence();
    void end_c1_lead();

    State state_ = State::ground;
    // The sequence being decoded is the late rest of one that timed out: it
    // makes no key of its own.
    bool silent_ = false;
    // The state of the latest sequence that timed out unfinished, and the time
    // of its last byte; State::ground when there is none.
    State timed_out_ = State::ground;
    std::uint64_t timed_out_us_ = 0;
    std::uint64_t last_byte_us_ = 0;
    int keys_[queue_capacity] = {};
    int first_ = 0;
    int count_ = 0;
};

// What program logic asks of the console.
class Console {
public:
    virtual ~Console() = default;

    // True when a key is waiting; the key is not taken. Never blocks. After a
    // break signal it may not return (the terminal console ends the program).
    virtual bool key_waiting() = 0;

    // Takes one key, waiting for it if none is waiting: a byte 0..255,
    // key_extended, or key_end_of_input once standard input has ended (at once,
    // every time, from then on).
    virtual int read_key() = 0;

    // Screen output. None of these waits for the terminal: what it has not
    // taken yet waits in the console's queue, in order.
    virtual void clear_screen() = 0;
    // Writes text with its first character at the given column and row,
    // counted from 1. A text for the same place that still waits is dropped:
    // the terminal gets the newest.
    virtual void write_at(int column, int row, std::string_view text) = 0;
    // Writes text at the cursor, when the queue has room for it; returns false
    // when it had none and the text was left out (a terminal that does not
    // keep up).
    virtual bool write(std::string_view text) = 0;
    // Writes a message at the cursor, never left out, and also to standard
    // error when that is another file than standard output (the journal of a
    // service): drop counts, warnings, what was done with old files.
    virtual void write_message(std::string_view text) = 0;
    // At the end: gives the terminal a moment (a tenth of a second) to take
    // what waits, then drops what was written with write() and still waits
    // (whole lines: one the terminal has begun is finished), so that the
    // messages written next come at once. Returns how many lines went.
    virtual std::uint64_t drop_waiting_lines() = 0;
    // True while some of what was written has not been taken by the terminal.
    virtual bool output_pending() const = 0;
    // True while the terminal keeps up: the queue is at most a quarter full.
    virtual bool output_keeping_up() const = 0;

    // True when the output goes to a terminal, which understands cursor codes;
    // false for a pipe, a file or a console that has gone away.
    virtual bool is_terminal() const = 0;

    // The normal end of a full-screen program: colours reset, cursor shown,
    // screen cleared with the cursor at the top left, terminal mode restored.
    virtual void end_screen() = 0;

    // File descriptors that become readable when a key or a break signal
    // arrives, for a caller that waits in poll() on other things too. Entries of
    // -1 are not to be waited on. Such a caller looks at key_waiting() after
    // every wake-up, and waits at most wait_limit_ms() (-1: no limit).
    virtual int input_wait_fd() const = 0;
    virtual int break_wait_fd() const = 0;
    // How long a wait on the descriptors above may last before the console
    // must be looked at again (an unfinished escape sequence times out), in
    // milliseconds; -1 when nothing is pending and the wait needs no limit.
    virtual int wait_limit_ms() const = 0;

    // Called just before the program ends on a break signal, to save what must
    // not be lost (the logger's buffered records).
    virtual void set_break_hook(void (*hook)(void*), void* context) = 0;

    // The terminal's size; 80 x 24 when it is no terminal.
    virtual void size(int& columns, int& rows) const = 0;

    // Starts watching the terminal's size: a change wakes a wait on
    // break_wait_fd(). A caller that watches calls size_changed() in every pass.
    virtual void watch_size() = 0;
    // True once after watch_size(), after each change of size, and after the
    // program was stopped (Ctrl-Z) and continued: the screen must be drawn
    // anew, whole.
    virtual bool size_changed() = 0;

    // True once a break signal has arrived.
    virtual bool break_requested() const = 0;
};

// The console on standard input and output: a terminal, or whatever stands in
// its place (a pipe, a file, /dev/null, nothing at all).
//
// The terminal's state is process-wide (the terminal, the signal handlers and
// the restore at exit are): one TerminalConsole of a program is started, and it
// owns that state for the run.
//
// Job control: Ctrl-Z (SIGTSTP) puts the terminal back as it was found and
// stops the program, at its next look at the keys; when it is continued
// (fg, SIGCONT) the keyboard mode and the input signalling are taken up again
// and size_changed() tells the program to draw its screen anew. Continued (or
// started) in the background, it leaves the terminal alone and looks at no
// key until it is in the foreground again, which it looks at four times a
// second (fg of a job that runs sends no signal).
//
// A crash (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT) puts the terminal back
// and the program dies of the same signal. A break signal's orderly end that
// has not ended the program within 2 seconds (a write that never returns)
// does the same with the break signal.
//
// Output never holds the program back: the screen writes, and whatever the
// program prints on standard output (start() points stdout at the same
// queue), wait in one queue that a thread of the console writes to the
// terminal (console_output.h); standard error (what the program prints there,
// a failure's message) waits in a queue of its own when it is another file,
// in standard output's when it is the same. Nothing shared is made
// non-blocking. At the end the terminal is given OutputQueue::end_drain_us in
// all, over both queues, to take what waits (and as long at a stop); the
// terminal mode is set back at once (TCSANOW), never waiting for a terminal
// that takes nothing.
//
// A console that has gone away (a closed pipe: `poslog | head`) is never
// written again once a write failed with EPIPE; SIGPIPE is ignored, so the
// program goes on with its main job.
class TerminalConsole final : public Console {
public:
    // Takes over the console for the run: when standard input is a terminal
    // and the program is in its foreground, it goes into a mode without line
    // editing and echo (Ctrl-C still raises a signal, Ctrl-Z still stops); the
    // break signals, the job-control stop and continue and the fatal signals
    // are caught; SIGPIPE is ignored; the restore is registered so
    // that every way out of the program (return from main, exit(), a break)
    // puts the terminal back as it was found. Call once, first thing in main.
    // Standard input (a terminal, pipe or socket) is switched to signal-driven
    // input: the process takes SIGIO, whose handler only notes that input may
    // be waiting. Failures to set the terminal mode are reported as one line
    // on standard output; the program goes on with the mode as it was.
    void start();

    // Makes no system call unless input or a signal has arrived since the
    // last look. A break signal ends the program (end_on_break()); a stop
    // signal stops it here (see above).
    bool key_waiting() override;

    // A break signal while waiting ends the program.
    int read_key() override;

    void clear_screen() override;
    void write_at(int column, int row, std::string_view text) override;
    bool write(std::string_view text) override;
    void write_message(std::string_view text) override;
    std::uint64_t drop_waiting_lines() override;
    bool output_pending() const override;
    bool output_keeping_up() const override;
    bool is_terminal() const override;
    void end_screen() override;

    // Puts the terminal back as it was found: terminal mode, file status flags
    // and owner of standard input, and colours and cursor when the screen has
    // been written to. Safe to call more than once; key_waiting() and
    // read_key() go on working afterwards (looking at the input every time).
    void restore();

    int input_wait_fd() const override;
    int break_wait_fd() const override;
    int wait_limit_ms() const override;
    void set_break_hook(void (*hook)(void*), void* context) override;
    void size(int& columns, int& rows) const override;
    void watch_size() override;
    bool size_changed() override;
    bool break_requested() const override;

    ~TerminalConsole() override;

    // Runs the break hook, prints "\a\r\nTerminating program" and a line break,
    // resets colours and cursor (when standard output is a terminal), restores
    // the terminal mode and ends the program through exit(0), so that the
    // atexit handlers run and the standard streams are flushed.
    [[noreturn]] void end_on_break();

private:
    void write_out(const char* data, std::size_t size);
    void write_out(std::string_view text) { write_out(text.data(), text.size()); }
    void read_input();
    void end_input();
    void enter_key_mode();
    // Gives the terminal until drain_deadline_us (monotonic) to take what waits.
    void leave_key_mode(std::uint64_t drain_deadline_us);
    bool in_background() const;
    void look_at_foreground();
    void take_job_control();
    void stop_here();
    void resume();

    bool started_ = false;
    // start() was called and restore() was not: a continue takes up the
    // keyboard mode again.
    bool key_mode_wanted_ = false;

    bool have_original_mode_ = false;
    termios original_mode_{};
    bool raw_mode_on_ = false;

    // Standard input is a terminal, FIFO or socket: poll() can watch it and
    // it can signal input.
    bool input_watchable_ = false;
    int original_flags_ = 0;
    bool have_original_owner_ = false;
    f_owner_ex original_owner_{};
    bool signal_driven_ = false;
    // Without signal-driven input (a regular file, /dev/null, before start(),
    // after restore()) the input is looked at in every key check until it ends.
    bool look_every_time_ = true;
    bool input_ended_ = false;
    // Continued in the background of its terminal: no key is looked at (a read
    // would stop the program) until it is in the foreground again.
    bool in_background_ = false;
    // In the background, whether it is in the foreground now is looked at
    // this often (in the key checks, and in the wait limit).
    static constexpr std::uint64_t background_look_us = 250'000;
    std::uint64_t background_looked_us_ = 0;

    KeyDecoder decoder_;

    bool output_terminal_ = false;
    // Standard error is another file than standard output.
    bool errors_elsewhere_ = false;
    bool screen_written_ = false;
    bool size_watched_ = false;
    bool ending_ = false;
    void (*break_hook_)(void*) = nullptr;
    void* break_context_ = nullptr;
};
