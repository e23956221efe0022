// The text console: standard output for messages and screen writes, standard
// input for keys, and the break signals (Ctrl-C, SIGTERM, SIGHUP, SIGQUIT).
#pragma once

#include <string_view>

// read_key() result for a function, cursor or editing key (one escape sequence
// on a terminal, or ESC followed by a character): one keystroke that matches no
// plain character.
inline constexpr int key_extended = 0x100;
// read_key() result when standard input has ended: no key will ever come.
inline constexpr int key_end_of_input = -1;

class Console {
public:
    // Takes over the console for the run: when standard input is a terminal it
    // goes into a mode without line editing and echo (Ctrl-C still raises a
    // signal); the break signals are caught; the restore is registered so that
    // every way out of the program (return from main, exit(), a break) puts the
    // terminal back as it was found. Call once, first thing in main.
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

    // Puts the terminal back as it was found. Safe to call more than once.
    void restore();

    // File descriptors that become readable when a key or a break signal arrives,
    // for a caller that waits in poll() on other things too. Entries of -1 are
    // not to be waited on (standard input at its end, or one that poll cannot watch).
    int input_wait_fd() const;
    int break_wait_fd() const;

    // Called just before the program ends on a break signal, to save what must
    // not be lost (the logger's buffered records).
    void set_break_hook(void (*hook)(void*), void* context);

    // True once a break signal has arrived.
    bool break_requested() const;

    // Prints "\a\r\nTerminating program" and a line break, runs the break hook,
    // restores the terminal and ends the program with status 0.
    [[noreturn]] void end_on_break();
};
