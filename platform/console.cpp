// The text console on a Linux terminal: raw keyboard mode, key decoding,
// screen writes and the break signals.
//
// All console state is process-wide (the terminal, the signal handlers and the
// restore at exit are), so it lives here in one place, not in Console objects.
//
// Cheap key checks: the readout loop asks for a key many thousand times a
// second. Standard input is switched to signal-driven input (O_ASYNC), and the
// SIGIO handler only raises a flag; key_waiting() looks at the input (poll,
// then read) only when that flag is up. Standard input is never made
// non-blocking: its file description is shared with the shell.
#include "platform/console.h"

#include "platform/clock.h"

#include <cerrno>
#include <csignal>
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
// Key decoding

namespace {

constexpr unsigned char escape = 0x1b;

bool is_parameter_byte(unsigned char b) { return b >= 0x30 && b <= 0x3f; }
bool is_intermediate_byte(unsigned char b) { return b >= 0x20 && b <= 0x2f; }
bool is_final_byte(unsigned char b) { return b >= 0x40 && b <= 0x7e; }

}  // namespace

void KeyDecoder::push(int key)
{
    if (count_ == queue_capacity)
        return;
    keys_[(first_ + count_) % queue_capacity] = key;
    ++count_;
}

int KeyDecoder::take_key()
{
    if (count_ == 0)
        return key_end_of_input;
    const int key = keys_[first_];
    first_ = (first_ + 1) % queue_capacity;
    --count_;
    return key;
}

void KeyDecoder::ground_byte(unsigned char byte, std::uint64_t now_us)
{
    if (byte == escape) {
        state_ = State::escape;
        last_byte_us_ = now_us;
    } else {
        push(byte);
    }
}

void KeyDecoder::feed(unsigned char byte, std::uint64_t now_us)
{
    switch (state_) {
    case State::ground:
        ground_byte(byte, now_us);
        return;

    case State::escape:
        last_byte_us_ = now_us;
        if (byte == '[') {
            state_ = State::csi_start;
        } else if (byte == 'O') {
            state_ = State::ss3;
        } else if (byte == escape) {
            // The first ESC was the Escape key; this one starts anew.
            push(key_extended);
        } else {
            // Alt with a key: the key goes with the ESC.
            push(key_extended);
            state_ = State::ground;
        }
        return;

    case State::csi_start:
        if (byte == '[') {
            last_byte_us_ = now_us;
            state_ = State::csi_linux;
            return;
        }
        state_ = State::csi;
        [[fallthrough]];
    case State::csi:
        if (is_parameter_byte(byte) || is_intermediate_byte(byte)) {
            last_byte_us_ = now_us;
            return;
        }
        break;

    case State::csi_linux:
        break;

    case State::ss3:
        if (is_parameter_byte(byte)) {
            last_byte_us_ = now_us;
            return;
        }
        break;
    }

    // A sequence's last byte, or a byte that cannot continue it.
    push(key_extended);
    state_ = State::ground;
    if (!is_final_byte(byte))
        ground_byte(byte, now_us);
}

bool KeyDecoder::expire(std::uint64_t now_us)
{
    if (!incomplete() || time_left(now_us) > 0)
        return false;
    push(key_extended);
    state_ = State::ground;
    return true;
}

void KeyDecoder::finish()
{
    if (!incomplete())
        return;
    push(key_extended);
    state_ = State::ground;
}

std::uint64_t KeyDecoder::time_left(std::uint64_t now_us) const
{
    if (!incomplete())
        return 0;
    const std::uint64_t waited = now_us > last_byte_us_ ? now_us - last_byte_us_ : 0;
    return waited >= escape_timeout_us ? 0 : escape_timeout_us - waited;
}

// ---------------------------------------------------------------------------
// The console

namespace {

constexpr int input_fd = 0;
constexpr int output_fd = 1;

constexpr char reset_colours_and_cursor[] = "\x1b[0m\x1b[?25h";

// Set by the signal handlers, read by the loop.
volatile sig_atomic_t break_signal = 0;
// Up when input may be waiting. Starts up, so that a key typed before start()
// is seen.
volatile sig_atomic_t input_signalled = 1;
// The break handler writes one byte here, for callers that wait in poll().
// Both ends are set before the handlers are installed and never change after.
int break_pipe[2] = {-1, -1};

struct ConsoleState {
    bool started = false;

    bool have_original_mode = false;
    termios original_mode{};
    bool raw_mode_on = false;

    // Standard input is a terminal, FIFO or socket: poll() can watch it and
    // it can signal input.
    bool input_watchable = false;
    int original_flags = 0;
    bool have_original_owner = false;
    f_owner_ex original_owner{};
    bool signal_driven = false;
    // Without signal-driven input (a regular file, /dev/null, before start(),
    // after restore()) the input is looked at in every key check until it ends.
    bool look_every_time = true;
    bool input_ended = false;

    KeyDecoder decoder;

    bool screen_written = false;
    bool ending = false;
    void (*break_hook)(void*) = nullptr;
    void* break_context = nullptr;
};

ConsoleState console;

extern "C" void on_break_signal(int signal_number)
{
    const int saved_errno = errno;
    break_signal = signal_number;
    input_signalled = 1;
    if (break_pipe[1] >= 0) {
        const char byte = 0;
        const ssize_t written = ::write(break_pipe[1], &byte, 1);
        (void)written;  // a full pipe is already readable
    }
    errno = saved_errno;
}

extern "C" void on_input_signal(int)
{
    input_signalled = 1;
}

// Up after watch_size() and after every SIGWINCH, until size_changed() looks.
volatile sig_atomic_t size_signalled = 0;

extern "C" void on_size_signal(int)
{
    const int saved_errno = errno;
    size_signalled = 1;
    if (break_pipe[1] >= 0) {
        const char byte = 0;
        const ssize_t written = ::write(break_pipe[1], &byte, 1);
        (void)written;  // a full pipe is already readable
    }
    errno = saved_errno;
}

void catch_signal(int signal_number, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // The loop sees the flags; everything else the program does goes on.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
}

// Writes all of data to standard output. Errors end the write silently: there
// is nowhere left to report a failing screen.
void write_out(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = ::write(output_fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            // Someone sharing the description made it non-blocking.
            pollfd out{output_fd, POLLOUT, 0};
            poll(&out, 1, -1);
        } else {
            return;
        }
    }
}

void write_out(std::string_view text)
{
    write_out(text.data(), text.size());
}

void restore_at_exit()
{
    Console().restore();
}

void end_input()
{
    console.input_ended = true;
    console.decoder.finish();
}

// One look at standard input: whatever is there now, in one read, goes to the
// decoder. Called only while input_signalled has just been cleared (or on
// every check without signal-driven input).
void read_input()
{
    pollfd in{input_fd, POLLIN, 0};
    const int ready = poll(&in, 1, 0);
    if (ready < 0) {
        input_signalled = 1;  // EINTR or ENOMEM: look again next time
        return;
    }
    if (ready == 0)
        return;
    if (in.revents & POLLNVAL) {
        end_input();
        return;
    }

    unsigned char bytes[32];  // KeyDecoder holds up to two keys per byte
    const ssize_t got = ::read(input_fd, bytes, sizeof bytes);
    if (got > 0) {
        const std::uint64_t now = monotonic_microseconds();
        for (ssize_t i = 0; i < got; ++i)
            console.decoder.feed(bytes[i], now);
        input_signalled = 1;  // there may be more
    } else if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        input_signalled = 1;
    } else {
        // 0: end of input. EIO: a terminal that hung up; EBADF and the like:
        // no input that could ever give a key.
        end_input();
    }
}

}  // namespace

void Console::start()
{
    if (!console.started) {
        console.started = true;

        struct stat input {};
        if (fstat(input_fd, &input) != 0) {
            end_input();  // fd 0 not open
        } else {
            const bool terminal = isatty(input_fd) != 0;
            console.input_watchable = terminal || S_ISFIFO(input.st_mode) || S_ISSOCK(input.st_mode);
            if (terminal) {
                if (tcgetattr(input_fd, &console.original_mode) == 0)
                    console.have_original_mode = true;
                else
                    std::printf("cannot read the terminal mode: %s\n", std::strerror(errno));
            }
            if (console.input_watchable) {
                console.original_flags = fcntl(input_fd, F_GETFL);
                console.have_original_owner = fcntl(input_fd, F_GETOWN_EX, &console.original_owner) == 0;
            }
        }

        // After the look at fd 0: with standard input closed the pipe takes its number.
        if (pipe2(break_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
            std::printf("cannot create the break signal pipe: %s\n", std::strerror(errno));
            break_pipe[0] = break_pipe[1] = -1;
        }
        catch_signal(SIGINT, on_break_signal);
        catch_signal(SIGTERM, on_break_signal);
        catch_signal(SIGHUP, on_break_signal);
        catch_signal(SIGQUIT, on_break_signal);
        // Before any O_ASYNC: SIGIO's default action ends the process.
        catch_signal(SIGIO, on_input_signal);
        std::atexit(restore_at_exit);
    }

    if (console.have_original_mode && !console.raw_mode_on) {
        termios raw = console.original_mode;
        // No line editing, no echo, no Ctrl-V; Ctrl-S and Ctrl-Q are keys.
        // Ctrl-C, Ctrl-\ still raise their signals; output is processed as before.
        raw.c_lflag &= ~(ICANON | ECHO | IEXTEN);
        raw.c_iflag &= ~IXON;
        raw.c_cc[VMIN] = 1;
        raw.c_cc[VTIME] = 0;
        // TCSADRAIN, not TCSAFLUSH: a key typed before start() must not be lost.
        if (tcsetattr(input_fd, TCSADRAIN, &raw) == 0)
            console.raw_mode_on = true;
        else
            std::printf("cannot set the terminal mode: %s\n", std::strerror(errno));
    }

    if (console.input_watchable && !console.input_ended && !console.signal_driven
        && console.original_flags != -1) {
        f_owner_ex self{F_OWNER_PID, getpid()};
        // The owner first: a terminal given O_ASYNC with no owner set makes its
        // foreground process group the owner, and the other programs of a
        // pipeline would get SIGIO and die of it.
        const bool ok = fcntl(input_fd, F_SETOWN_EX, &self) == 0
                     && fcntl(input_fd, F_SETFL, console.original_flags | O_ASYNC) == 0;
        if (ok) {
            console.signal_driven = true;
            console.look_every_time = false;
        } else {
            // Keys still work, looked at in every check.
            fcntl(input_fd, F_SETFL, console.original_flags);
            if (console.have_original_owner)
                fcntl(input_fd, F_SETOWN_EX, &console.original_owner);
        }
    }
    input_signalled = 1;
}

bool Console::key_waiting()
{
    if (break_signal != 0 && !console.ending)
        end_on_break();
    if (console.decoder.key_ready())
        return true;
    if (!console.input_ended && (input_signalled || console.look_every_time)) {
        // Cleared before the look: input arriving during it raises it again.
        input_signalled = 0;
        read_input();
        if (console.decoder.key_ready())
            return true;
    }
    if (console.decoder.incomplete())
        return console.decoder.expire(monotonic_microseconds());
    return false;
}

int Console::read_key()
{
    for (;;) {
        if (key_waiting())
            return console.decoder.take_key();
        if (console.input_ended)
            return key_end_of_input;

        pollfd waits[2] = {{input_fd, POLLIN, 0}, {break_pipe[0], POLLIN, 0}};
        int timeout_ms = -1;
        if (console.decoder.incomplete())
            timeout_ms = static_cast<int>((console.decoder.time_left(monotonic_microseconds()) + 999) / 1000);
        // A break, a byte or the escape timeout: key_waiting() above sorts it out.
        if (poll(waits, 2, timeout_ms) > 0 && waits[0].revents != 0)
            input_signalled = 1;
    }
}

void Console::clear_screen()
{
    std::fflush(stdout);
    write_out("\x1b[H\x1b[2J");
    console.screen_written = true;
}

void Console::write_at(int column, int row, std::string_view text)
{
    std::fflush(stdout);
    char line[256];
    const int moved = std::snprintf(line, sizeof line, "\x1b[%d;%dH", row, column);
    const std::size_t prefix = moved > 0 ? static_cast<std::size_t>(moved) : 0;
    if (prefix + text.size() <= sizeof line) {
        // One write: the text never appears without its position.
        std::memcpy(line + prefix, text.data(), text.size());
        write_out(line, prefix + text.size());
    } else {
        write_out(line, prefix);
        write_out(text);
    }
    console.screen_written = true;
}

void Console::write(std::string_view text)
{
    std::fflush(stdout);
    write_out(text);
}

void Console::end_screen()
{
    std::fflush(stdout);
    write_out("\x1b[0m\x1b[?25h\x1b[2J\x1b[H");
    console.screen_written = false;
    restore();
}

void Console::restore()
{
    if (console.screen_written) {
        console.screen_written = false;
        std::fflush(stdout);
        write_out(reset_colours_and_cursor);
    }
    if (console.raw_mode_on) {
        console.raw_mode_on = false;
        tcsetattr(input_fd, TCSADRAIN, &console.original_mode);
    }
    if (console.signal_driven) {
        console.signal_driven = false;
        console.look_every_time = true;
        // Only O_ASYNC is ours; the other flags may have been changed since
        // by whoever shares the description.
        const int flags = fcntl(input_fd, F_GETFL);
        if (flags != -1)
            fcntl(input_fd, F_SETFL, (flags & ~O_ASYNC) | (console.original_flags & O_ASYNC));
        if (console.have_original_owner)
            fcntl(input_fd, F_SETOWN_EX, &console.original_owner);
    }
}

int Console::input_wait_fd() const
{
    return console.input_watchable && !console.input_ended ? input_fd : -1;
}

int Console::break_wait_fd() const
{
    return break_pipe[0];
}

void Console::set_break_hook(void (*hook)(void*), void* context)
{
    console.break_hook = hook;
    console.break_context = context;
}

void Console::size(int& columns, int& rows) const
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

void Console::watch_size()
{
    size_signalled = 1;  // the first look at the size
    catch_signal(SIGWINCH, on_size_signal);
}

bool Console::size_changed()
{
    if (!size_signalled)
        return false;
    size_signalled = 0;
    // The wake-up byte is spent; a break that came with it keeps its own flag.
    if (break_pipe[0] >= 0 && break_signal == 0) {
        char drained[16];
        while (::read(break_pipe[0], drained, sizeof drained) > 0) {
        }
    }
    return true;
}

bool Console::break_requested() const
{
    return break_signal != 0;
}

void Console::end_on_break()
{
    console.ending = true;
    if (break_pipe[0] >= 0) {
        char drained[16];
        while (::read(break_pipe[0], drained, sizeof drained) > 0) {
        }
    }
    std::fflush(stdout);
    if (console.break_hook != nullptr)
        console.break_hook(console.break_context);
    std::fflush(stdout);
    write_out("\a\r\nTerminating program\n");
    if (isatty(output_fd))
        write_out(reset_colours_and_cursor);
    console.screen_written = false;
    restore();
    std::exit(0);
}
