// The text console: standard output for messages and screen writes, standard
// input for keys, and the break signals (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT).
#pragma once

#include <cstdint>
#include <string_view>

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
//   ESC <any other byte>               Alt with that key; the byte goes with it
//   ESC alone                          nothing follows within escape_timeout_us,
//                                      or the input ends
// ESC ESC is the Escape key pressed on its own (one key_extended), and the
// second ESC starts a new sequence: every Escape keystroke counts once.
// A byte that cannot continue a sequence (a control byte after ESC [, say)
// ends the sequence as one key_extended and is then taken as a key of its own.
class KeyDecoder {
public:
    // How long an unfinished escape sequence waits for its next byte.
    static constexpr std::uint64_t escape_timeout_us = 40000;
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
    enum class State { ground, escape, csi_start, csi, csi_linux, ss3 };

    void push(int key);
    void ground_byte(unsigned char byte, std::uint64_t now_us);

    State state_ = State::ground;
    std::uint64_t last_byte_us_ = 0;
    int keys_[queue_capacity] = {};
    int first_ = 0;
    int count_ = 0;
};

class Console {
public:
    // Takes over the console for the run: when standard input is a terminal it
    // goes into a mode without line editing and echo (Ctrl-C still raises a
    // signal); the break signals are caught; the restore is registered so that
    // every way out of the program (return from main, exit(), a break) puts the
    // terminal back as it was found. Call once, first thing in main.
    // Standard input (a terminal, pipe or socket) is switched to signal-driven
    // input: the process takes SIGIO, whose handler only notes that input may
    // be waiting. Failures to set the terminal mode are reported as one line
    // on standard output; the program goes on with the mode as it was.
    void start();

    // True when a key is waiting; the key is not taken. Never blocks, and makes
    // no system call unless input has been signalled since the last look.
    // After a break signal it does not return: see end_on_break().
    bool key_waiting();

    // Takes one key, waiting for it if none is waiting: a byte 0..255,
    // key_extended, or key_end_of_input once standard input has ended (at once,
    // every time, from then on). A break signal while waiting ends the program.
    int read_key();

    // Screen output on standard output, flushed at once.
    void clear_screen();
    // Writes text with its first character at the given column and row, counted from 1.
    void write_at(int column, int row, std::string_view text);
    // Writes text at the cursor.
    void write(std::string_view text);

    // The normal end of a full-screen program: colours reset, cursor shown,
    // screen cleared with the cursor at the top left, terminal mode restored.
    void end_screen();

    // Puts the terminal back as it was found: terminal mode, file status flags
    // and owner of standard input, and colours and cursor when the screen has
    // been written to. Safe to call more than once; key_waiting() and
    // read_key() go on working afterwards (looking at the input every time).
    void restore();

    // File descriptors that become readable when a key or a break signal arrives,
    // for a caller that waits in poll() on other things too. Entries of -1 are
    // not to be waited on (standard input at its end, or one that poll cannot watch).
    int input_wait_fd() const;
    int break_wait_fd() const;

    // Called just before the program ends on a break signal, to save what must
    // not be lost (the logger's buffered records).
    void set_break_hook(void (*hook)(void*), void* context);

    // The terminal's size on standard output; 80 x 24 when it is no terminal.
    void size(int& columns, int& rows) const;

    // Starts watching the terminal's size (SIGWINCH): a change wakes a wait on
    // break_wait_fd(). A caller that watches calls size_changed() in every pass.
    void watch_size();
    // True after watch_size() and after a change of size, once for each.
    bool size_changed();

    // True once a break signal has arrived.
    bool break_requested() const;

    // Runs the break hook, prints "\a\r\nTerminating program" and a line break,
    // resets colours and cursor (when standard output is a terminal), restores
    // the terminal mode and ends the program through exit(0), so that the
    // atexit handlers run and the standard streams are flushed.
    [[noreturn]] void end_on_break();
};
