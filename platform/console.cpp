// SPDX-License-Identifier: MIT
// The text console on a Linux terminal: raw keyboard mode, screen writes and
// the break signals (the key decoder is in key_decoder.cpp).
//
// Past 400 lines for a reason: the terminal's mode, the input signalling, job
// control, the break signals and the restore share one state, and every way
// out of the program must take the same restore; apart, they would each need
// the others' insides.
//
// The terminal's state lives in the TerminalConsole that was started; only what
// the signal handlers touch (flags and the wake-up pipe) lives in this file.
//
// Cheap key checks: the readout loop asks for a key many thousand times a
// second. Standard input is switched to signal-driven input (O_ASYNC), and the
// SIGIO handler only raises a flag; key_waiting() looks at the input (poll,
// then read) only when that flag is up. Standard input is never made
// non-blocking: its file description is shared with the shell.
//
// Screen output goes through a queue and a writer thread (console_output.h):
// standard output is never made non-blocking either.
#include "platform/console.h"

#include "base/failure.h"
#include "platform/clock.h"
#include "platform/console_output.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// ---------------------------------------------------------------------------
// The terminal console

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;

constexpr char reset_colours_and_cursor[] = "\x1b[0m\x1b[?25h";

// Set by the signal handlers, read by the console's looks at the keys.
volatile sig_atomic_t break_signal = 0;
// Up when input may be waiting, or a signal wants the console's attention.
// Starts up, so that a key typed before start() is seen.
volatile sig_atomic_t input_signalled = 1;
// Up after watch_size(), after every SIGWINCH and after a continue, until
// size_changed() looks.
volatile sig_atomic_t size_signalled = 0;
// Ctrl-Z (SIGTSTP) and SIGCONT, until the next look at the keys takes them.
volatile sig_atomic_t stop_signalled = 0;
volatile sig_atomic_t continue_signalled = 0;
// The handlers write one byte here, for callers that wait in poll(). Both
// ends are set before the handlers are installed and never change after.
int wake_pipe[2] = {-1, -1};

// The console that was started: its restore runs at exit.
TerminalConsole* started_console = nullptr;

// What a fatal signal's handler puts back (it may read nothing else): the
// terminal mode found at the start while the keyboard mode is on, and the
// input's owner while its input is signal-driven. Set and cleared by the
// started console with the mode and the signalling themselves.
termios mode_to_restore{};
volatile sig_atomic_t mode_changed = 0;
f_owner_ex owner_to_restore{};
volatile sig_atomic_t owner_saved = 0;
volatile sig_atomic_t input_async = 0;

// A break's orderly end (the break hook, the last messages, the restore)
// takes this long at most; past it the program ends as the signal's own
// default action would (a write that never returns, to a file on a server
// that has gone).
constexpr unsigned break_end_limit_s = 2;

// A terminal that keeps up takes the lines still waiting at the end in this
// time; one that does not loses them to the messages that follow.
constexpr std::uint64_t last_lines_moment_us = 100'000;

// The end gives the terminal OutputQueue::end_drain_us in all, over every
// queue and however many times it drains (the restore, the last exit handler):
// set at the end's first drain.
std::uint64_t end_drain_deadline_us = 0;

std::uint64_t end_deadline()
{
    if (end_drain_deadline_us == 0) end_drain_deadline_us = monotonic_microseconds() + OutputQueue::end_drain_us;
    return end_drain_deadline_us;
}

// Gives standard output's queue, and standard error's when it is another
// file, until deadline_us to be taken.
void drain_until(std::uint64_t deadline_us, bool errors_too)
{
    const std::uint64_t now = monotonic_microseconds();
    OutputQueue::open(output_fd).drain(deadline_us > now ? deadline_us - now : 0);
    if (!errors_too) return;
    const std::uint64_t later = monotonic_microseconds();
    OutputQueue::open(2).drain(deadline_us > later ? deadline_us - later : 0);
}

// The terminal as it was found, from a signal handler: async-signal-safe calls
// only, SIGTTOU held off (a program in the background puts back what it set).
void put_terminal_back_from_handler()
{
    sigset_t ttou, before;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &before);
    if (mode_changed) tcsetattr(input_fd, TCSANOW, &mode_to_restore);
    if (input_async) {
        const int flags = fcntl(input_fd, F_GETFL);
        if (flags != -1) fcntl(input_fd, F_SETFL, flags & ~O_ASYNC);
        if (owner_saved) fcntl(input_fd, F_SETOWN_EX, &owner_to_restore);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

// Ends the process by the signal's default action (a core dump for a crash),
// as if the program had never caught it.
[[noreturn]] void die_of(int signal_number)
{
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(signal_number, &default_action, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal_number);
    _exit(128 + signal_number);  // a signal whose default is to be ignored
}

void wake_waiters()
{
    if (wake_pipe[1] >= 0) {
        const char byte = 0;
        const ssize_t written = ::write(wake_pipe[1], &byte, 1);
        (void)written;  // a full pipe is already readable
    }
}

// The wake-up bytes are spent; a break keeps them, for whoever waits after it.
void drain_wake_pipe()
{
    if (wake_pipe[0] < 0 || break_signal != 0) return;
    char drained[16];
    while (::read(wake_pipe[0], drained, sizeof drained) > 0) {
    }
}

// What a handler does after it has noted its signal: the input is looked at
// again when asked, the waiters wake, and errno is as it was.
void wake_for_signal(bool look_at_input, int saved_errno)
{
    if (look_at_input) input_signalled = 1;
    wake_waiters();
    errno = saved_errno;
}

extern "C" void on_break_signal(int signal_number)
{
    const int saved_errno = errno;
    if (break_signal == 0) alarm(break_end_limit_s);
    break_signal = signal_number;
    wake_for_signal(true, saved_errno);
}

// A crash or an abort (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the terminal
// back as it was found, then the signal's own end.
extern "C" void on_fatal_signal(int signal_number)
{
    put_terminal_back_from_handler();
    die_of(signal_number);
}

// The orderly end of a break did not come in time: the end of the break
// signal itself.
extern "C" void on_break_overdue(int)
{
    put_terminal_back_from_handler();
    die_of(break_signal != 0 ? break_signal : SIGTERM);
}

extern "C" void on_input_signal(int) { input_signalled = 1; }

extern "C" void on_size_signal(int)
{
    const int saved_errno = errno;
    size_signalled = 1;
    wake_for_signal(false, saved_errno);
}

extern "C" void on_stop_signal(int)
{
    const int saved_errno = errno;
    stop_signalled = 1;
    wake_for_signal(true, saved_errno);
}

extern "C" void on_continue_signal(int)
{
    const int saved_errno = errno;
    continue_signalled = 1;
    wake_for_signal(true, saved_errno);
}

void catch_signal(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The console sees the flags; everything else the program does goes on.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

void restore_at_exit()
{
    if (started_console != nullptr) started_console->restore();
}

// Standard output's stream writes into the queue too, so that what the
// program prints (messages, the start-up report) keeps its place among the
// screen writes and never waits for the terminal either.
ssize_t write_to_queue(void*, const char* data, std::size_t size)
{
    OutputQueue::open(output_fd).put(std::string_view(data, size));
    return static_cast<ssize_t>(size);
}

ssize_t write_to_error_queue(void* fd, const char* data, std::size_t size)
{
    OutputQueue::open(static_cast<int>(reinterpret_cast<std::intptr_t>(fd))).put(std::string_view(data, size));
    return static_cast<ssize_t>(size);
}

// Standard error is queued for the same reason: a failure's message (a full
// disk, written to a journal or a terminal that takes nothing) never holds
// the program's end. When standard error is the same file as standard
// output, its text joins standard output's queue, in order.
bool errors_apart = false;

// The last exit handler to run: what was printed after the console's restore
// (a message of a failing end) still gets its moment at the terminal, within
// the end's one deadline.
void drain_at_exit()
{
    std::fflush(stdout);
    std::fflush(stderr);
    drain_until(end_deadline(), errors_apart);
}

void print_through_queue(bool errors_elsewhere)
{
    errors_apart = errors_elsewhere;
    std::fflush(stdout);
    std::fflush(stderr);
    std::atexit(drain_at_exit);
    cookie_io_functions_t functions{};
    functions.write = write_to_queue;
    if (FILE* queued = fopencookie(nullptr, "w", functions); queued != nullptr) {
        setvbuf(queued, nullptr, _IOLBF, BUFSIZ);
        stdout = queued;  // the C library lets standard output be set
    }
    cookie_io_functions_t error_functions{};
    error_functions.write = write_to_error_queue;
    void* const error_fd = reinterpret_cast<void*>(static_cast<std::intptr_t>(errors_elsewhere ? 2 : output_fd));
    if (FILE* queued = fopencookie(error_fd, "w", error_functions); queued != nullptr) {
        setvbuf(queued, nullptr, _IOLBF, BUFSIZ);
        stderr = queued;
    }
}

// True when standard error is another file than standard output (the journal
// under a service, a log file): messages go there as well.
bool errors_elsewhere()
{
    struct stat out {};
    struct stat err {};
    if (fstat(2, &err) != 0) return false;
    if (fstat(output_fd, &out) != 0) return true;
    return out.st_dev != err.st_dev || out.st_ino != err.st_ino || out.st_rdev != err.st_rdev;
}

}  // namespace

// Screen output goes through the queue of standard output (console_output.h):
// queued in order, written by its own thread, never waited for here.
void TerminalConsole::write_out(const char* data, std::size_t size)
{
    OutputQueue::open(output_fd).put(std::string_view(data, size));
}

void TerminalConsole::end_input()
{
    input_ended_ = true;
    decoder_.finish();
}

// One look at standard input: whatever is there now, in one read, goes to the
// decoder. Called only while input_signalled has just been cleared (or on
// every check without signal-driven input).
void TerminalConsole::read_input()
{
    pollfd in{input_fd, POLLIN, 0};
    const int ready = poll(&in, 1, 0);
    if (ready < 0) {
        input_signalled = 1;  // EINTR or ENOMEM: look again next time
        return;
    }
    if (ready == 0) return;
    if (in.revents & POLLNVAL) {
        end_input();
        return;
    }

    unsigned char bytes[32];  // KeyDecoder holds up to two keys per byte
    const ssize_t got = ::read(input_fd, bytes, sizeof bytes);
    if (got > 0) {
        const std::uint64_t now = monotonic_microseconds();
        for (ssize_t i = 0; i < got; ++i)
            decoder_.feed(bytes[i], now);
        input_signalled = 1;  // there may be more
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        input_signalled = 1;
    } else {
        // 0: end of input. EIO: a terminal that hung up; EBADF and the like:
        // no input that could ever give a key.
        end_input();
    }
}

TerminalConsole::~TerminalConsole()
{
    if (started_console == this) {
        restore();
        started_console = nullptr;
    }
}

void TerminalConsole::start()
{
    if (!started_) {
        started_ = true;
        started_console = this;
        output_terminal_ = isatty(output_fd) != 0;
        errors_elsewhere_ = errors_elsewhere();
        print_through_queue(errors_elsewhere_);

        struct stat input {};
        if (fstat(input_fd, &input) != 0) {
            end_input();  // fd 0 not open
        } else {
            const bool terminal = isatty(input_fd) != 0;
            input_watchable_ = terminal || S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode);
            if (terminal) {
                if (tcgetattr(input_fd, &original_mode_) == 0)
                    have_original_mode_ = true;
                else
                    std::printf("%s\n", cannot("read the terminal mode", errno).c_str());
            }
            if (input_watchable_) {
                original_flags_ = fcntl(input_fd, F_GETFL);
                have_original_owner_ = fcntl(input_fd, F_GETOWN_EX, &original_owner_) == 0;
            }
        }

        // After the look at fd 0: with standard input closed the pipe takes its number.
        if (pipe2(wake_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            std::printf("%s\n", cannot("create the break signal pipe", errno).c_str());
            wake_pipe[0] = wake_pipe[1] = -1;
        }
        catch_signal(SIGINT, on_break_signal);
        catch_signal(SIGTERM, on_break_signal);
        catch_signal(SIGHUP, on_break_signal);
        catch_signal(SIGQUIT, on_break_signal);
        catch_signal(SIGTSTP, on_stop_signal);
        catch_signal(SIGCONT, on_continue_signal);
        // A reader that has gone (a closed pipe) is no reason to end.
        catch_signal(SIGPIPE, SIG_IGN);
        for (const int fatal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
            catch_signal(fatal, on_fatal_signal);
        catch_signal(SIGALRM, on_break_overdue);
        // Before any O_ASYNC: SIGIO's default action ends the process.
        catch_signal(SIGIO, on_input_signal);
        std::atexit(restore_at_exit);
    }
    key_mode_wanted_ = true;
    // Started in the background (`poslog > /dev/null &`): setting the mode
    // would stop the program (SIGTTOU). It runs on without keys, and takes
    // the keyboard mode once it is in the foreground.
    in_background_ = in_background();
    if (in_background_)
        background_looked_us_ = monotonic_microseconds();
    else
        enter_key_mode();
}

// True when standard input is a terminal of which another process group is
// in the foreground. A terminal that is not the program's controlling one
// has no foreground.
bool TerminalConsole::in_background() const
{
    const pid_t foreground = have_original_mode_ ? tcgetpgrp(input_fd) : -1;
    return foreground != -1 && foreground != getpgrp();
}

// In the background: a look now and then whether the program has been
// brought to the foreground (fg of a job that runs sends no signal).
void TerminalConsole::look_at_foreground()
{
    const std::uint64_t now = monotonic_microseconds();
    if (now - background_looked_us_ < background_look_us) return;
    background_looked_us_ = now;
    if (!in_background()) {
        in_background_ = false;
        enter_key_mode();
        size_signalled = 1;
        if (size_watched_) wake_waiters();
    }
}

// The keyboard mode and the signal-driven input, from the original settings.
// Also after a continue, when the shell may have changed the mode meanwhile.
void TerminalConsole::enter_key_mode()
{
    if (have_original_mode_) {
        termios raw = original_mode_;
        // No line editing, no echo, no Ctrl-V; Ctrl-S and Ctrl-Q are keys.
        // Ctrl-C, Ctrl-\ and Ctrl-Z still raise their signals; output is
        // processed as before.
        raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
        raw.c_iflag &= ~IXON;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // Not TCSAFLUSH: a key typed before start() must not be lost. Not
        // TCSADRAIN: a terminal that takes no output would hold the program.
        mode_to_restore = original_mode_;
        if (tcsetattr(input_fd, TCSANOW, &raw) == 0) {
            raw_mode_on_ = true;
            mode_changed = 1;
        } else
            std::printf("%s\n", cannot("set the terminal mode", errno).c_str());
    }

    if (input_watchable_ && !input_ended_ && !signal_driven_ && original_flags_ != -1) {
        f_owner_ex self{F_OWNER_PID, getpid()};
        // The owner first: a terminal given O_ASYNC with no owner set makes its
        // foreground process group the owner, and the other programs of a
        // pipeline would get SIGIO and die of it.
        const bool ok = fcntl(input_fd, F_SETOWN_EX, &self) == 0 &&
                        fcntl(input_fd, F_SETFL, original_flags_ | O_ASYNC) == 0;
        if (ok) {
            signal_driven_ = true;
            look_every_time_ = false;
            if (have_original_owner_) {
                owner_to_restore = original_owner_;
                owner_saved = 1;
            }
            input_async = 1;
        } else {
            // Keys still work, looked at in every check.
            fcntl(input_fd, F_SETFL, original_flags_);
            if (have_original_owner_) fcntl(input_fd, F_SETOWN_EX, &original_owner_);
        }
    }
    input_signalled = 1;
}

void TerminalConsole::leave_key_mode(std::uint64_t drain_deadline_us)
{
    if (screen_written_) {
        screen_written_ = false;
        std::fflush(stdout);
        write_out(reset_colours_and_cursor);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // The terminal gets a moment to take what waits; one that takes nothing
    // (its reader stopped) does not hold up the end or the stop.
    drain_until(drain_deadline_us, errors_elsewhere_);
    // TCSANOW: TCSADRAIN would wait for a stalled terminal to take its output.
    // SIGTTOU held off: a program moved to the background puts back what it set.
    if (raw_mode_on_) {
        raw_mode_on_ = false;
        sigset_t ttou, before;
        sigemptyset(&ttou);
        sigaddset(&ttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &ttou, &before);
        tcsetattr(input_fd, TCSANOW, &original_mode_);
        sigprocmask(SIG_SETMASK, &before, nullptr);
        mode_changed = 0;
    }
    if (signal_driven_) {
        signal_driven_ = false;
        input_async = 0;
        look_every_time_ = true;
        // Only O_ASYNC is ours; the other flags may have been changed since
        // by whoever shares the description.
        const int flags = fcntl(input_fd, F_GETFL);
        if (flags != -1) fcntl(input_fd, F_SETFL, (flags & ~O_ASYNC) | (original_flags_ & O_ASYNC));
        if (have_original_owner_) fcntl(input_fd, F_SETOWN_EX, &original_owner_);
    }
}

void TerminalConsole::restore()
{
    key_mode_wanted_ = false;
    leave_key_mode(end_deadline());
}

// Stops the program as SIGTSTP's default action would, with the terminal as
// it was found; returns when the program is continued.
void TerminalConsole::stop_here()
{
    leave_key_mode(monotonic_microseconds() + OutputQueue::end_drain_us);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    sigemptyset(&default_action.sa_mask);
    sigaction(SIGTSTP, &default_action, nullptr);
    sigset_t stop_only, before;
    sigemptyset(&stop_only);
    sigaddset(&stop_only, SIGTSTP);
    sigprocmask(SIG_UNBLOCK, &stop_only, &before);
    raise(SIGTSTP);  // stopped here until SIGCONT
    sigprocmask(SIG_SETMASK, &before, nullptr);
    catch_signal(SIGTSTP, on_stop_signal);
}

// After a continue: the keyboard mode again, when the program is in the
// foreground of its terminal, and a screen to draw anew.
void TerminalConsole::resume()
{
    drain_wake_pipe();
    if (!key_mode_wanted_) return;
    // Changing the terminal's mode from the background would stop the program
    // again (SIGTTOU), and reading it too (SIGTTIN).
    in_background_ = in_background();
    if (in_background_) {
        background_looked_us_ = monotonic_microseconds();
        return;
    }
    enter_key_mode();
    size_signalled = 1;
    if (size_watched_) wake_waiters();  // a waiting caller wakes and calls size_changed()
}

void TerminalConsole::take_job_control()
{
    bool resumed = false;
    if (stop_signalled) {
        stop_signalled = 0;
        stop_here();
        // Continued; or never stopped, as in a process group that no shell
        // controls (the kernel does not stop those): take up the keys again.
        resumed = true;
    }
    if (continue_signalled || resumed) {
        continue_signalled = 0;
        resume();
    }
}

bool TerminalConsole::key_waiting()
{
    if (break_signal != 0 && !ending_) end_on_break();
    if (decoder_.key_ready()) return true;
    if (input_signalled || look_every_time_) {
        // Cleared before the look: input arriving during it raises it again.
        input_signalled = 0;
        if (stop_signalled || continue_signalled) take_job_control();
        if (in_background_ && key_mode_wanted_) look_at_foreground();
        if (!input_ended_ && !in_background_) {
            read_input();
            if (decoder_.key_ready()) return true;
        }
    }
    if (decoder_.incomplete()) return decoder_.expire(monotonic_microseconds());
    return false;
}

int TerminalConsole::read_key()
{
    for (;;) {
        if (key_waiting()) return decoder_.take_key();
        if (input_ended_) return key_end_of_input;

        pollfd waits[2] = {{input_wait_fd(), POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        // A break, a byte, a stop or the escape timeout: key_waiting() above sorts it out.
        const int ready = poll(waits, 2, wait_limit_ms());
        if (ready > 0 && waits[0].revents != 0) input_signalled = 1;
        if (ready > 0 && waits[1].revents != 0) drain_wake_pipe();
    }
}

void TerminalConsole::clear_screen()
{
    std::fflush(stdout);
    write_out("\x1b[H\x1b[2J");
    screen_written_ = true;
}

std::uint64_t TerminalConsole::drop_waiting_lines()
{
    std::fflush(stdout);
    OutputQueue& queue = OutputQueue::open(output_fd);
    if (queue.drain(last_lines_moment_us)) return 0;
    return queue.drop_offered();
}

bool TerminalConsole::output_pending() const { return OutputQueue::open(output_fd).pending(); }

bool TerminalConsole::output_keeping_up() const { return OutputQueue::open(output_fd).keeping_up(); }

void TerminalConsole::write_message(std::string_view text)
{
    std::fflush(stdout);
    write_out(text);
    if (errors_elsewhere_) OutputQueue::open(2).put(text);
}

void TerminalConsole::write_at(int column, int row, std::string_view text)
{
    std::fflush(stdout);
    char line[256];
    const int moved = std::snprintf(line, sizeof line, "\x1b[%d;%dH", row, column);
    const std::size_t prefix = moved > 0 ? static_cast<std::size_t>(moved) : 0;
    if (prefix + text.size() <= sizeof line) {
        // One piece: the text never appears without its position, and a newer
        // text for the same place replaces it while it waits.
        std::memcpy(line + prefix, text.data(), text.size());
        OutputQueue::open(output_fd).put_at(row * 1000 + column,
                                            std::string_view(line, prefix + text.size()));
    } else {
        write_out(line, prefix);
        write_out(text);
    }
    screen_written_ = true;
}

bool TerminalConsole::write(std::string_view text)
{
    std::fflush(stdout);
    return OutputQueue::open(output_fd).offer(text);
}

bool TerminalConsole::is_terminal() const
{
    return (started_ ? output_terminal_ : isatty(output_fd) != 0) && !OutputQueue::open(output_fd).gone();
}

void TerminalConsole::end_screen()
{
    std::fflush(stdout);
    write_out("\x1b[0m\x1b[?25h\x1b[2J\x1b[H");
    screen_written_ = false;
    restore();
}

int TerminalConsole::input_wait_fd() const
{
    return input_watchable_ && !input_ended_ && !in_background_ ? input_fd : -1;
}

int TerminalConsole::break_wait_fd() const { return wake_pipe[0]; }

int TerminalConsole::wait_limit_ms() const
{
    if (decoder_.incomplete())
        return static_cast<int>((decoder_.time_left(monotonic_microseconds()) + 999) / 1000);
    // Input that poll() cannot watch, not yet at its end: look again now and then.
    if (!input_watchable_ && !input_ended_ && !in_background_) return 5;
    // In the background: whether it has been brought to the foreground.
    if (in_background_ && key_mode_wanted_) return static_cast<int>(background_look_us / 1000);
    return -1;
}

void TerminalConsole::set_break_hook(void (*hook)(void*), void* context)
{
    break_hook_ = hook;
    break_context_ = context;
}

void TerminalConsole::size(int& columns, int& rows) const
{
    winsize size{};
    if (ioctl(output_fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0) {
        columns = size.ws_col;
        rows = size.ws_row;
    } else {
        columns = 80;
        rows = 24;
    }
}

void TerminalConsole::watch_size()
{
    size_watched_ = true;
    size_signalled = 1;  // the first look at the size
    catch_signal(SIGWINCH, on_size_signal);
}

bool TerminalConsole::size_changed()
{
    if (!size_signalled) return false;
    size_signalled = 0;
    drain_wake_pipe();
    return true;
}

bool TerminalConsole::break_requested() const { return break_signal != 0; }

void TerminalConsole::end_on_break()
{
    ending_ = true;
    if (wake_pipe[0] >= 0) {
        char drained[16];
        while (::read(wake_pipe[0], drained, sizeof drained) > 0) {
        }
    }
    std::fflush(stdout);
    if (break_hook_ != nullptr) break_hook_(break_context_);
    std::fflush(stdout);
    write_out("\a\r\nTerminating program\n");
    if (isatty(output_fd)) write_out(reset_colours_and_cursor);
    screen_written_ = false;
    restore();
    std::exit(0);
}
