/*
 * Runs a program under test as a child process, on a pseudo-terminal or on pipes, and lets a test
 * wait for what it prints, what it shows and how it ends. Program::start forks and execs, then a
 * reader thread adds the output to a raw string and to a Screen, which turns terminal sequences
 * into a grid of characters. Output, screen and exit state are shared under one mutex, and the
 * reader signals a condition variable after a change. The destructor ends the program and joins
 * the reader before it closes descriptors. Separate helpers receive position datagrams over UDP,
 * write encoder counts and wait for files to grow.
 */
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <sstream>

extern char** environ;

namespace e2e {

// ---- Screen -----------------------------------------------------------------

Screen::Screen() : grid_(rows, std::string(columns, ' ')) {}

// The parser state lives in members, so a sequence split over two calls still works: "ESC [ 2" in
// one read and "J" in the next clear the screen. In the first switch, continue means the byte is
// used up, while break hands it to the second switch. Each byte from 0x80 up takes a cell of its
// own, so a two-byte UTF-8 character fills two columns.
void Screen::feed(std::string_view bytes) {
    for (char ch : bytes) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (state_) {
        case State::ground:
            break;
        case State::escape:
            state_ = State::ground;
            if (c == '[') {
                state_ = State::csi;
                csi_.clear();
            } else if (c == ']' || c == 'P' || c == 'X' || c == '^' || c == '_') {
                // These bytes open control strings such as a window title. Their text is swallowed
                // up to the terminator, so it never lands in the grid.
                state_ = State::string;
                string_escape_ = false;
            } else if (c == '7') {
                saved_row_ = row_;
                saved_column_ = column_;
            } else if (c == '8') {
                row_ = saved_row_;
                column_ = saved_column_;
                wrap_pending_ = false;
            } else if (c == 'c') {
                // A full reset counts as a clear, just like erasing the whole display with J.
                erase(0, 0, rows - 1, columns - 1);
                ++clears_;
                row_ = column_ = 0;
                wrap_pending_ = false;
                cursor_visible_ = true;
            } else if (c == 'D') {
                line_feed();
            } else if (c == 'E') {
                column_ = 0;
                line_feed();
            } else if (c == 'M') {
                if (row_ > 0) --row_;
            } else if (c >= 0x20 && c <= 0x2f) {
                state_ = State::escape_intermediate;  // e.g. ESC ( B: one more byte
            } else if (c == 0x1b) {
                state_ = State::escape;
            }
            continue;
        case State::escape_intermediate:
            // More intermediate bytes may follow; the first byte outside their range ends the
            // sequence and is swallowed too, so the B of ESC ( B is not printed.
            if (c < 0x20 || c > 0x2f) state_ = State::ground;
            continue;
        case State::csi:
            // The state stays csi, so the sequence goes on afterwards: ESC [ 5 CR C first returns
            // to column 0 and then moves right by 5.
            if (c == '\r' || c == '\n' || c == '\b') break;  // a control inside a sequence acts as usual
            // Parameters, private markers and intermediate bytes are collected together;
            // csi_dispatch takes them apart.
            if (c >= 0x20 && c <= 0x3f) {
                csi_ += static_cast<char>(c);
            } else if (c >= 0x40 && c <= 0x7e) {
                state_ = State::ground;
                csi_dispatch(static_cast<char>(c));
            } else if (c == 0x1b) {
                state_ = State::escape;
            } else if (c == 0x18 || c == 0x1a) {
                state_ = State::ground;  // CAN and SUB cancel the sequence
            }
            continue;
        case State::string:
            if (c == 0x07) {
                state_ = State::ground;
            } else if (string_escape_) {
                string_escape_ = false;
                if (c == '\\') state_ = State::ground;
            } else if (c == 0x1b) {
                string_escape_ = true;
            }
            continue;
        }

        // Ground state (or a control byte inside a sequence).
        switch (c) {
        case 0x1b:
            state_ = State::escape;
            break;
        case '\r':
            column_ = 0;
            wrap_pending_ = false;
            break;
        case '\n':
        case 0x0b:
        case 0x0c:
            line_feed();
            break;
        case '\b':
            if (column_ > 0) --column_;
            wrap_pending_ = false;
            break;
        case '\t':
            // Tab stops are 8 columns apart: from column 10 the cursor goes to (10 / 8 + 1) * 8 =
            // 16. Near the right edge it stops in the last column.
            column_ = std::min(columns - 1, (column_ / 8 + 1) * 8);
            wrap_pending_ = false;
            break;
        default:
            if (c >= 0x20 && c != 0x7f) put(static_cast<char>(c));
            break;  // BEL and the other controls show nothing
        }
    }
}

// A character in the last column leaves the cursor there and only notes that a wrap is due; the
// next character carries it out. So a row filled exactly to its end does not scroll the screen by
// itself. Cursor movements clear the note.
void Screen::put(char c) {
    if (wrap_pending_) {
        column_ = 0;
        line_feed();
    }
    grid_[row_][column_] = c;
    if (column_ == columns - 1)
        wrap_pending_ = true;
    else
        ++column_;
}

// The column is kept, as a bare line feed moves straight down. A caller that wants the start of
// the next line sets column_ to 0 first.
void Screen::line_feed() {
    wrap_pending_ = false;
    if (row_ == rows - 1)
        scroll_up();
    else
        ++row_;
}

// One row goes and one blank row comes, so the grid keeps its `rows` entries and row_ stays valid.
void Screen::scroll_up() {
    grid_.erase(grid_.begin());
    grid_.push_back(std::string(columns, ' '));
}

// Both ends are included and the range runs in reading order: from row 2, column 5 to row 4,
// column 3 it blanks the rest of row 2, the whole of row 3 and columns 0 to 3 of row 4. The cursor
// does not move.
void Screen::erase(int from_row, int from_col, int to_row, int to_col) {
    for (int r = from_row; r <= to_row; ++r) {
        int first = r == from_row ? from_col : 0;
        int last = r == to_row ? to_col : columns - 1;
        for (int c = first; c <= last; ++c) grid_[r][c] = ' ';
    }
}

// The fallback stands in for a parameter that is absent or was left empty (-1). A written 0 is
// returned as 0, so callers that count from 1 raise it themselves.
int Screen::param(std::size_t i, int fallback) const {
    if (i >= params_.size() || params_[i] < 0) return fallback;
    return params_[i];
}

void Screen::csi_dispatch(char final_byte) {
    // A first byte from '<' to '?' marks a private sequence: "?25l" splits into the marker '?',
    // the body "25" and the final byte l.
    std::string body = csi_;
    char private_marker = 0;
    if (!body.empty() && body[0] >= 0x3c && body[0] <= 0x3f) {
        private_marker = body[0];
        body.erase(0, 1);
    }
    // Intermediate bytes make a sequence this interpreter does not know.
    if (std::any_of(body.begin(), body.end(), [](char c) { return c >= 0x20 && c <= 0x2f; }))
        return;
    params_.clear();
    // -1 stands for an empty parameter: "5;;7" gives 5, -1, 7. The push after the loop stores the
    // last one, so even an empty body yields one entry.
    int value = -1;
    for (char c : body) {
        if (c >= '0' && c <= '9') {
            value = (value < 0 ? 0 : value) * 10 + (c - '0');
            // The cap keeps a long run of digits from overflowing int, here and when n is added to
            // a row or column later.
            if (value > 100000) value = 100000;
        } else if (c == ';' || c == ':') {
            params_.push_back(value);
            value = -1;
        }
    }
    params_.push_back(value);

    // Of the private modes only 25, the cursor's visibility, is followed; the others leave the
    // screen as it is.
    if (private_marker == '?') {
        if (final_byte == 'h' || final_byte == 'l')
            for (int p : params_)
                if (p == 25) cursor_visible_ = final_byte == 'h';
        return;
    }
    if (private_marker) return;

    auto clamp_row = [](int r) { return std::clamp(r, 0, rows - 1); };
    auto clamp_col = [](int c) { return std::clamp(c, 0, columns - 1); };
    // For movements a missing or zero count means 1, so ESC [ A and ESC [ 0 A both go up one row.
    int n = std::max(1, param(0, 1));
    switch (final_byte) {
    case 'H':
    case 'f':
        // Positions arrive counted from 1 and are stored from 0: "10;5H" gives row_ 9 and column_
        // 4, and a bare H goes to the top left. Positions beyond the grid end at its edge.
        row_ = clamp_row(std::max(1, param(0, 1)) - 1);
        column_ = clamp_col(std::max(1, param(1, 1)) - 1);
        wrap_pending_ = false;
        break;
    case 'A': row_ = clamp_row(row_ - n); wrap_pending_ = false; break;
    case 'B': row_ = clamp_row(row_ + n); wrap_pending_ = false; break;
    case 'C': column_ = clamp_col(column_ + n); wrap_pending_ = false; break;
    case 'D': column_ = clamp_col(column_ - n); wrap_pending_ = false; break;
    case 'E': row_ = clamp_row(row_ + n); column_ = 0; wrap_pending_ = false; break;
    case 'F': row_ = clamp_row(row_ - n); column_ = 0; wrap_pending_ = false; break;
    case 'G': column_ = clamp_col(n - 1); wrap_pending_ = false; break;
    case 'd': row_ = clamp_row(n - 1); wrap_pending_ = false; break;
    case 'J':
        // Only the erases of the whole screen, 2 and 3, add to clears_. Erasing from the cursor to
        // the end does not, even when the cursor is at the top left.
        switch (param(0, 0)) {
        case 0: erase(row_, column_, rows - 1, columns - 1); break;
        case 1: erase(0, 0, row_, column_); break;
        case 2:
        case 3:
            erase(0, 0, rows - 1, columns - 1);
            ++clears_;
            break;
        }
        break;
    case 'K':
        switch (param(0, 0)) {
        case 0: erase(row_, column_, row_, columns - 1); break;
        case 1: erase(row_, 0, row_, column_); break;
        case 2: erase(row_, 0, row_, columns - 1); break;
        }
        break;
    case 's':
        saved_row_ = row_;
        saved_column_ = column_;
        break;
    case 'u':
        row_ = saved_row_;
        column_ = saved_column_;
        wrap_pending_ = false;
        break;
    default:
        break;  // colours (m) and everything else change no text
    }
}

// Column and row count from 1. Cells outside the grid are left out, so the result can be shorter
// than length, and a comparison with the wanted text then fails.
std::string Screen::text_at(int column, int row, int length) const {
    std::string text;
    if (row < 1 || row > rows) return text;
    for (int c = column; c < column + length; ++c)
        if (c >= 1 && c <= columns) text += grid_[row - 1][c - 1];
    return text;
}

std::string Screen::row_text(int row) const {
    if (row < 1 || row > rows) return {};
    std::string text = grid_[row - 1];
    // In a blank row find_last_not_of returns npos, and npos + 1 wraps to 0, so the whole text is
    // erased.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// The whole row must equal the text once its trailing blanks are gone, so a text that ends in a
// blank is not found. Rows count from 1, which leaves 0 free for "not found".
int Screen::find_row(std::string_view text) const {
    for (int r = 1; r <= rows; ++r)
        if (row_text(r) == text) return r;
    return 0;
}

// Rows are searched one at a time: a text that wraps from one row into the next is not found.
bool Screen::contains(std::string_view text) const {
    return std::any_of(grid_.begin(), grid_.end(),
                       [&](const std::string& row) { return row.find(text) != std::string::npos; });
}

bool Screen::blank() const {
    return std::all_of(grid_.begin(), grid_.end(), [](const std::string& row) {
        return row.find_first_not_of(' ') == std::string::npos;
    });
}

// Blank rows are left out; the row numbers show where the others stand.
std::string Screen::dump() const {
    std::ostringstream out;
    for (int r = 1; r <= rows; ++r) {
        std::string text = row_text(r);
        if (!text.empty()) out << std::setw(2) << r << "|" << text << "\n";
    }
    out << "(cursor at column " << cursor_column() << ", row " << cursor_row()
        << (cursor_visible_ ? ", shown" : ", hidden") << ")";
    return out.str();
}

// ---- Program ----------------------------------------------------------------

std::ostream& operator<<(std::ostream& out, const ExitStatus& status) {
    if (status.signal)
        out << "ended by signal " << status.signal << " (" << strsignal(status.signal) << ")";
    else
        out << "exit status " << status.code;
    if (status.timed_out) out << ", killed by the harness at the deadline";
    return out;
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// Output bytes as readable text for a failure message: escapes shown, the
// last few thousand bytes only.
std::string printable(const std::string& bytes) {
    constexpr std::size_t keep = 4000;
    std::string out;
    // With 5000 bytes, start is 1000: the note tells of 1000 bytes before, and the last 4000
    // follow.
    std::size_t start = bytes.size() > keep ? bytes.size() - keep : 0;
    if (start) out += "[... " + std::to_string(start) + " bytes before]";
    for (std::size_t i = start; i < bytes.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '\n') {
            // The escape is shown and the line is broken as well, so the message keeps the shape
            // of the output.
            out += "\\n\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == 0x1b) {
            out += "\\e";
        } else if (c < 0x20 || c == 0x7f) {
            // Four characters such as \x07 and the terminator fit. Bytes from 0x80 up pass
            // unchanged below, which keeps UTF-8 text readable.
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// A wait status that means neither an exit nor a death by signal gives a default ExitStatus.
ExitStatus status_from(int wait_status) {
    if (WIFEXITED(wait_status)) return ExitStatus::exited(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return ExitStatus::killed_by(WTERMSIG(wait_status));
    return ExitStatus{};
}

std::string base_name(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The present flags are read first and kept: F_SETFL replaces the whole set, so passing only the
// new flag would drop the others.
bool set_flags(int fd, int add) {
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | add) == 0;
}

// What a child reports through its error pipe when it cannot exec.
struct ChildFailure {
    // Index into child_stages, from 0 for setsid to 5 for exec.
    int stage;
    // The child's errno right after the call that failed.
    int error;
};
// The order must match the numbers given to fail() in the child branch of Program::start.
const char* const child_stages[] = {"setsid", "enter the network namespace",
                                    "take the terminal", "set up standard I/O",
                                    "change to the working folder", "exec"};

// Ignoring SIGPIPE lets a write to a program that has ended fail with EPIPE
// instead of ending the test.
void ignore_sigpipe_once() {
    // A static local is initialised once, even with several threads, so later Programs skip the
    // call. The setting holds for the whole test process; the child undoes it before exec.
    static bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

}  // namespace

Program::Program(ProgramOptions options) : io_(options.io) {
    ignore_sigpipe_once();
    termios_before_ = {};
    termios_after_ = {};
    start(options);
}

// Prepares memory and descriptors, forks, waits until exec has worked or failed, and only then
// starts the reader thread. A failure on the way is recorded as a test failure and leaves started_
// unset, which the waiting and sending methods check.
void Program::start(const ProgramOptions& options) {
    const std::string name = base_name(options.path);
    // Only the last part of the path is compared, so these programs are held back from any folder.
    if ((name == "possend" || name == "poslog" || name == "posview") && options.netns.empty()) {
        ADD_FAILURE() << name << " runs only inside a test network namespace";
        return;
    }

    // Everything the child needs is prepared here: after fork it only makes system calls.
    std::vector<std::string> env_strings;
    // A variable named in the options wins over the inherited one, which is skipped in the copy
    // below so that the key does not come twice.
    auto given = [&](std::string_view key) {
        return std::any_of(options.env.begin(), options.env.end(),
                           [&](const auto& kv) { return kv.first == key; });
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        // The test runner's own card and stack settings never reach a program.
        if (key == "COUNTER_CARD" || key == "NETSTACK_CFG" || given(key)) continue;
        env_strings.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env) env_strings.push_back(key + "=" + value);
    // Without a choice by the test the variable is still set, to none, rather than left out.
    if (!given("COUNTER_CARD")) env_strings.push_back("COUNTER_CARD=none");
    std::vector<char*> envp;
    // The pointers are taken only after env_strings has stopped growing: a later push_back could
    // move the strings and leave the pointers dangling. arg_strings below follows the same order.
    for (std::string& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<std::string> arg_strings{options.path};
    arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
    std::vector<char*> argv;
    for (std::string& s : arg_strings) argv.push_back(s.data());
    argv.push_back(nullptr);

    int ns_fd = -1;
    if (!options.netns.empty()) {
        std::string ns_path = "/run/netns/" + options.netns;
        // Opened before the fork, so that a missing namespace is reported here with its path; the
        // child only has to call setns.
        ns_fd = open(ns_path.c_str(), O_RDONLY | O_CLOEXEC);
        if (ns_fd < 0) {
            ADD_FAILURE() << "cannot open " << ns_path << ": " << errno_text(errno);
            return;
        }
    }

    int child_in = -1, child_out = -1;
    if (on_terminal()) {
        // The terminal gets the size of the Screen grid, so a program that asks for it lays out
        // its text for the same rows and columns.
        winsize size{};
        size.ws_col = Screen::columns;
        size.ws_row = Screen::rows;
        if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
            ADD_FAILURE() << "cannot open a pseudo-terminal: " << errno_text(errno);
            if (ns_fd >= 0) close(ns_fd);
            return;
        }
        fcntl(master_, F_SETFD, FD_CLOEXEC);
        fcntl(slave_, F_SETFD, FD_CLOEXEC);
        // take_output reads until nothing is left; on a blocking descriptor its last read would
        // hang.
        set_flags(master_, O_NONBLOCK);
        // The settings before the program has touched them. This process keeps slave_ open, so
        // note_exit can read them again after the program has ended.
        tcgetattr(slave_, &termios_before_);
        output_fd_ = master_;
        // Standard output becomes a pipe that has no reader, while input and standard error stay
        // on the terminal.
        if (io_ == ProgramIo::terminal_output_gone) {
            int gone[2];
            if (pipe2(gone, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
                if (ns_fd >= 0) close(ns_fd);
                return;
            }
            close(gone[0]);  // the reader has gone
            child_out = gone[1];
        }
    } else {
        // One pipe takes both standard output and standard error, so output_ holds them in the
        // order they were written.
        int out_pipe[2];
        if (pipe2(out_pipe, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
            if (ns_fd >= 0) close(ns_fd);
            return;
        }
        output_fd_ = out_pipe[0];
        child_out = out_pipe[1];
        set_flags(output_fd_, O_NONBLOCK);
        if (io_ == ProgramIo::pipes) {
            int in_pipe[2];
            if (pipe2(in_pipe, O_CLOEXEC) != 0) {
                ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
                if (ns_fd >= 0) close(ns_fd);
                return;
            }
            child_in = in_pipe[0];
            input_fd_ = in_pipe[1];
        } else {
            // A program that reads its input finds the end at once.
            child_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        }
    }

    // The write end closes by itself when exec succeeds, so the parent reads 0 bytes. If a step
    // fails, the child sends a ChildFailure instead.
    int error_pipe[2];
    if (pipe2(error_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
        for (int fd : {ns_fd, child_in, child_out})
            if (fd >= 0) close(fd);
        return;
    }
    const char* working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
    const bool terminal = on_terminal();
    const int slave = slave_;

    pid_t pid = fork();
    if (pid == 0) {
        // errno is stored before another call can change it. _exit skips the exit handlers and the
        // stdio buffers that the child copied from the test process. The struct is small enough
        // for a pipe to take it in one piece.
        auto fail = [&](int stage) {
            ChildFailure failure{stage, errno};
            ssize_t ignored = write(error_pipe[1], &failure, sizeof failure);
            (void)ignored;
            _exit(127);
        };
        // Blocked and ignored signals survive exec. Without this reset the program would inherit
        // the test's ignored SIGPIPE and any signals its thread had blocked.
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        // The call fails for SIGKILL and SIGSTOP, which cannot be changed, so its result is not
        // looked at.
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);

        // The child becomes leader of a new session and process group. It needs the session to
        // take the terminal below, and the group lets kill(-pid_) reach the processes it starts as
        // well.
        if (setsid() < 0) fail(0);
        if (ns_fd >= 0 && setns(ns_fd, CLONE_NEWNET) != 0) fail(1);
        if (terminal) {
            if (ioctl(slave, TIOCSCTTY, 0) != 0) fail(2);
            // The copies made by dup2 do not carry close-on-exec, so descriptors 0, 1 and 2 stay
            // open in the program while the originals close at exec.
            if (dup2(slave, 0) < 0 || dup2(child_out >= 0 ? child_out : slave, 1) < 0 || dup2(slave, 2) < 0)
                fail(3);
        } else {
            if (dup2(child_in, 0) < 0 || dup2(child_out, 1) < 0 || dup2(child_out, 2) < 0)
                fail(3);
        }
        if (working_dir && chdir(working_dir) != 0) fail(4);
        execve(argv[0], argv.data(), envp.data());
        fail(5);
    }
    // Kept at once, as the close calls below may change errno before the fork failure is reported.
    int fork_error = errno;
    // As long as this process held the write end, the read below would not see the end of the pipe
    // after a successful exec.
    close(error_pipe[1]);
    if (ns_fd >= 0) close(ns_fd);
    if (child_in >= 0) close(child_in);
    // With the parent's copy gone, the output pipe ends when the program and its descendants have
    // closed theirs.
    if (child_out >= 0) close(child_out);
    if (pid < 0) {
        close(error_pipe[0]);
        ADD_FAILURE() << "cannot fork: " << errno_text(fork_error);
        return;
    }
    pid_ = pid;

    ChildFailure failure{};
    ssize_t got;
    // Blocks until the child has either replaced itself by the program or reported a failure, so
    // start() returns with the new program in place.
    do {
        got = read(error_pipe[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    close(error_pipe[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int wait_status = 0;
        // The child has ended itself with _exit, so this wait is short. No reader thread exists
        // yet, so the reaping is done here.
        waitpid(pid_, &wait_status, 0);
        exited_ = true;
        status_ = status_from(wait_status);
        ADD_FAILURE() << "cannot start " << options.path << ": cannot "
                      << child_stages[std::clamp(failure.stage, 0, 5)] << ": "
                      << errno_text(failure.error);
        return;
    }

    // A pidfd becomes readable when the process ends, so one poll can wait for output and exit
    // together. On failure it is -1, and reader_loop checks with waitpid instead.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    // A byte in this pipe wakes the reader's poll when the destructor wants the thread to end.
    if (pipe2(stop_pipe_, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
        kill(pid_, SIGKILL);
        int wait_status = 0;
        waitpid(pid_, &wait_status, 0);
        exited_ = true;
        return;
    }
    started_ = true;
    // Started last, because the thread uses pid_, pidfd_, stop_pipe_ and output_fd_ from its first
    // round on.
    reader_ = std::thread([this] { reader_loop(); });
}

Program::~Program() {
    if (started_) {
        {
            std::unique_lock lock(mutex_);
            if (!exited_) {
                lock.unlock();
                // The negative number reaches the whole process group, so children of the program
                // end too; the second call names the program itself.
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                lock.lock();
                // Only the reader thread reaps the program, so its note_exit must come before the
                // thread is told to stop.
                changed_.wait(lock, [&] { return exited_; });
            }
        }
        // The byte makes the stop pipe ready. The join has to come before the closes below, since
        // the reader still polls these descriptors.
        char stop = 1;
        ssize_t ignored = write(stop_pipe_[1], &stop, 1);
        (void)ignored;
        reader_.join();
    }
    for (int fd : {master_, slave_, input_fd_, pidfd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
    // On a terminal output_fd_ is the same descriptor as master_ and is closed above. A second
    // close could hit a descriptor that another thread has opened since.
    if (!on_terminal() && output_fd_ >= 0) close(output_fd_);
}

// Reads until nothing more is there (or the end of a pipe).
void Program::take_output(int fd) {
    // The lock is held only while a chunk is stored, not during the read. The raw output and the
    // screen change under the same lock, so a waiting test sees both at the same point. An empty
    // non-blocking descriptor, the end of a pipe or an error ends the loop.
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            output_.append(buffer, static_cast<std::size_t>(n));
            screen_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            changed_.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

// The terminal's final settings and flags are stored before exited_ is set, all under the lock, so
// a test that wakes on the exit finds them complete.
void Program::note_exit(int wait_status) {
    std::lock_guard lock(mutex_);
    status_ = status_from(wait_status);
    if (on_terminal()) {
        tcgetattr(slave_, &termios_after_);
        // The program's descriptors are copies of slave_ and share its status flags, so an
        // O_NONBLOCK it left behind shows up here.
        flags_after_ = fcntl(slave_, F_GETFL);
    }
    exited_ = true;
    changed_.notify_all();
}

// The loop outlives the program: after the exit has been noted it still collects output, for
// instance from children that hold the terminal or pipe open, until the stop pipe wakes it.
void Program::reader_loop() {
    bool output_open = true;
    bool child_running = true;
    for (;;) {
        pollfd fds[3];
        int count = 0;
        // -1 means the descriptor is not polled in this round. The stop pipe has the fixed index
        // 0, while the places of the other two depend on what is still open.
        int out_index = -1, pid_index = -1;
        fds[count++] = {stop_pipe_[0], POLLIN, 0};
        if (output_open) {
            out_index = count;
            fds[count++] = {output_fd_, POLLIN, 0};
        }
        if (child_running && pidfd_ >= 0) {
            pid_index = count;
            fds[count++] = {pidfd_, POLLIN, 0};
        }
        // Without a pidfd (an old kernel) the exit is looked for between short waits.
        int wait_ms = child_running && pidfd_ < 0 ? 10 : -1;
        int ready = poll(fds, static_cast<nfds_t>(count), wait_ms);
        if (ready < 0 && errno != EINTR) {
            // Cannot wait on the descriptors any more: at least reap the program
            // (the destructor kills it), so that nobody waits for its end in vain.
            int wait_status = 0;
            if (child_running && waitpid(pid_, &wait_status, 0) == pid_) note_exit(wait_status);
            break;
        }
        if (ready < 0) continue;
        // The stop byte goes first: once the destructor has asked for the end, nothing more is
        // read.
        if (fds[0].revents) break;
        // The data is taken before the hang-up is looked at, since both can be reported together.
        // After a hang-up the descriptor leaves the set; otherwise poll would return at once in
        // every round.
        if (out_index >= 0 && fds[out_index].revents) {
            take_output(output_fd_);
            // A pipe at its end (or a terminal in error): everything has been read.
            if (fds[out_index].revents & (POLLHUP | POLLERR | POLLNVAL)) output_open = false;
        }
        if (child_running && (pid_index < 0 || fds[pid_index].revents)) {
            int wait_status = 0;
            // A ready pidfd means the program has ended, so the plain wait returns at once.
            // Without a pidfd, WNOHANG gives 0 while the program still runs, and the loop goes on.
            pid_t got = waitpid(pid_, &wait_status, pid_index >= 0 ? 0 : WNOHANG);
            if (got == pid_) {
                child_running = false;
                // This read must come before note_exit, so that a test woken by the exit already
                // sees the last output.
                if (output_open) take_output(output_fd_);  // what it wrote before it ended
                note_exit(wait_status);
            }
        }
    }
}

// On a terminal the bytes go to the master side and arrive as if typed, so the terminal's input
// settings apply: in the usual mode byte 0x03 interrupts the program. On pipes they arrive
// unchanged.
void Program::send(std::string_view bytes) {
    int fd = on_terminal() ? master_ : input_fd_;
    if (!started_ || fd < 0) {
        ADD_FAILURE() << "send: the program has no input to write to";
        return;
    }
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            // A write may take only part of the bytes; the rest goes out in the next round.
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            // The master side is non-blocking. When it is full, wait up to a second for room and
            // then try again.
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else if (n < 0 && errno != EINTR) {
            ADD_FAILURE() << "send: cannot write to the program: " << errno_text(errno);
            return;
        }
    }
}

// A program on pipes sees the end of its input once it has read what was sent. With -1 stored, the
// destructor does not close the descriptor again and a later send() on pipes reports a failure.
void Program::close_input() {
    if (input_fd_ >= 0) close(input_fd_);
    input_fd_ = -1;
}

// Reaches the program alone, not its process group, and does nothing once its exit has been noted.
// The pidfd is tried first because it stays tied to this process, while a process number can be
// given out again; kill is the fallback.
void Program::signal(int sig) {
    if (!started_) return;
    std::lock_guard lock(mutex_);
    if (exited_) return;
    if (pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return;
    kill(pid_, sig);
}

// Reads the shared state without locking: the wait methods that call it already hold mutex_.
std::string Program::failure_context() const {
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
    Timeout timeout) {
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    std::unique_lock lock(mutex_);
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // The condition runs under mutex_, so it must use its two arguments and not call output() or
    // screen(), which lock the same mutex. An exit ends the wait as well, so a program that stops
    // early fails the test without using up the timeout.
    bool seen = changed_.wait_until(lock, deadline,
                                    [&] { return done(output_, screen_) || exited_; });
    // The wake-up may have come from the exit, so the condition is tested again. Output that meets
    // it counts as success even if the program has ended.
    if (seen && done(output_, screen_)) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    if (exited_)
        failure << "the program ended before " << what;
    else
        failure << "no " << what << " within " << timeout.count() << " ms";
    return failure << failure_context();
}

::testing::AssertionResult Program::wait_for_output(std::string_view text, Timeout timeout,
                                                    std::size_t from) {
    // Output that is already there counts too. A test that wants only newer text passes an earlier
    // output_size() as from.
    std::string wanted(text);
    return wait_for_output(
        [&](const std::string& out, const Screen&) {
            return out.size() >= from && out.find(wanted, from) != std::string::npos;
        },
        "output \"" + printable(wanted) + "\"", timeout);
}

::testing::AssertionResult Program::wait_for_text_at(int column, int row, std::string_view text,
                                                     Timeout timeout) {
    std::string wanted(text);
    // Just this many cells are compared, so whatever stands to the right of the text does not
    // matter.
    int length = static_cast<int>(wanted.size());
    return wait_for_output(
        [&](const std::string&, const Screen& screen) {
            return screen.text_at(column, row, length) == wanted;
        },
        "\"" + wanted + "\" at column " + std::to_string(column) + " of row " +
            std::to_string(row),
        timeout);
}

namespace {

// The system calls in which a program that waits for a key sleeps.
bool is_input_wait(long nr, unsigned long first_arg) {
    // A read counts only on descriptor 0, standard input. The calls listed below count whatever
    // they wait for, so a plain sleep in poll with a timeout is taken as waiting too.
    if (nr == SYS_read) return first_arg == 0;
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
        SYS_ppoll, SYS_pselect6, SYS_epoll_pwait, SYS_rt_sigsuspend, SYS_rt_sigtimedwait,
    };
    return std::find(std::begin(waits), std::end(waits), nr) != std::end(waits);
}

// True when the process sleeps in one of those calls.
bool sleeps_waiting_for_input(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    // The program name stands in parentheses and may itself hold blanks or parentheses, so the
    // last one is used. In "12 (a b) S 1" the state letter is two places after it; S means
    // sleeping.
    std::size_t paren = line.rfind(')');
    if (paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'S')
        return false;
    // The first field is the number of the system call and the second its first argument in
    // hexadecimal. A process that is running shows a word instead of a number, and -1 means it is
    // blocked outside a system call; both give false below.
    std::ifstream sys("/proc/" + std::to_string(pid) + "/syscall");
    std::string nr_text, arg_text;
    if (!(sys >> nr_text >> arg_text)) return false;
    char* end = nullptr;
    long nr = std::strtol(nr_text.c_str(), &end, 10);
    if (end == nr_text.c_str() || nr < 0) return false;
    return is_input_wait(nr, std::strtoul(arg_text.c_str(), nullptr, 16));
}

}  // namespace

::testing::AssertionResult Program::wait_until_waiting_for_input(Timeout timeout) {
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    // A process going to sleep raises no event; look at its state every few ms.
    while (!exited_) {
        // /proc is read without the lock, so the reader can go on storing output in the meantime.
        lock.unlock();
        bool waiting = sleeps_waiting_for_input(pid_);
        lock.lock();
        // The program may have ended while the lock was open, so exited_ counts over the state
        // just read.
        if (waiting && !exited_) return ::testing::AssertionSuccess();
        if (std::chrono::steady_clock::now() >= deadline) break;
        // New output or the exit cuts this pause short.
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    auto failure = ::testing::AssertionFailure();
    if (exited_)
        failure << "the program ended instead of waiting for input";
    else
        failure << "the program did not wait for input within " << timeout.count() << " ms";
    return failure << failure_context();
}

::testing::AssertionResult Program::wait_until_child_waiting_for_input(pid_t* child, Timeout timeout) {
    if (!started_) return ::testing::AssertionFailure() << "the program was not started";
    // The kernel lists here the children started by the program's main thread. Only the first one
    // is looked at.
    const std::string children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mutex_);
    while (!exited_) {
        lock.unlock();
        // An empty or unreadable list gives no number above 0, so the loop simply tries again: the
        // child may not have been started yet.
        pid_t first = -1;
        {
            std::ifstream list(children);
            list >> first;
        }
        const bool waiting = first > 0 && sleeps_waiting_for_input(first);
        lock.lock();
        if (waiting && !exited_) {
            // Handed out only on success; the caller may pass a null pointer if the number does
            // not matter.
            if (child) *child = first;
            return ::testing::AssertionSuccess();
        }
        if (std::chrono::steady_clock::now() >= deadline) break;
        changed_.wait_for(lock, std::chrono::milliseconds(2));
    }
    return ::testing::AssertionFailure() << "no child of the program waited for input within "
                                         << timeout.count() << " ms" << failure_context();
}

std::string Program::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::size_t Program::output_size() const {
    std::lock_guard lock(mutex_);
    return output_.size();
}

// Returns a copy, so a test can look at one fixed picture while the reader goes on changing the
// screen.
Screen Program::screen() const {
    std::lock_guard lock(mutex_);
    return screen_;
}

bool Program::running() const {
    std::lock_guard lock(mutex_);
    return started_ && !exited_;
}

// A program that runs past the timeout is killed with its process group, and the result says so.
// If it was never started, the stored status comes back at once.
ExitStatus Program::wait_exit(Timeout timeout) {
    std::unique_lock lock(mutex_);
    if (!started_) return status_;
    if (!changed_.wait_for(lock, timeout, [&] { return exited_; })) {
        lock.unlock();
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        lock.lock();
        changed_.wait(lock, [&] { return exited_; });
        // Set only after the wait, because note_exit replaces the whole status_ and would wipe the
        // mark. Later calls return it too.
        status_.timed_out = true;
    }
    return status_;
}

::testing::AssertionResult same_terminal_settings(const termios& expected, const termios& actual) {
    std::ostringstream diff;
    // Collects every difference instead of stopping at the first. The stream goes back to decimal
    // each time, since the control characters below are printed as decimal numbers.
    auto flag = [&](const char* name, tcflag_t a, tcflag_t b) {
        if (a != b)
            diff << " " << name << " 0x" << std::hex << a << " became 0x" << b << std::dec << ";";
    };
    flag("c_iflag", expected.c_iflag, actual.c_iflag);
    flag("c_oflag", expected.c_oflag, actual.c_oflag);
    flag("c_cflag", expected.c_cflag, actual.c_cflag);
    flag("c_lflag", expected.c_lflag, actual.c_lflag);
    for (int i = 0; i < NCCS; ++i)
        if (expected.c_cc[i] != actual.c_cc[i])
            diff << " c_cc[" << i << "] " << int(expected.c_cc[i]) << " became "
                 << int(actual.c_cc[i]) << ";";
    // The speeds are compared through their accessors, as termios may keep them outside the flag
    // words.
    if (cfgetispeed(&expected) != cfgetispeed(&actual) ||
        cfgetospeed(&expected) != cfgetospeed(&actual))
        diff << " speed changed;";
    if (diff.str().empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "terminal settings not restored:" << diff.str();
}

// ---- Simulated encoders -----------------------------------------------------

EncoderFile::EncoderFile(std::string path, std::int32_t x, std::int32_t y, std::int32_t z,
                         std::int32_t w)
    : path_(std::move(path)) {
    // O_TRUNC drops counts left by an earlier run. On failure fd_ stays -1, which the destructor
    // checks before closing.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot create " << path_ << ": " << errno_text(errno);
        return;
    }
    set_counts(x, y, z, w);
}

EncoderFile::~EncoderFile() {
    if (fd_ >= 0) close(fd_);
}

// Overwrites the same 16 bytes on each call: offset 0 is given explicitly, so the file neither
// grows nor depends on a file position.
void EncoderFile::set_counts(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w) {
    unsigned char bytes[16];
    const std::int32_t counts[4] = {x, y, z, w};
    for (int i = 0; i < 4; ++i) {
        // Shifting an unsigned value is the same for negative counts: -1 becomes ff ff ff ff.
        auto v = static_cast<std::uint32_t>(counts[i]);
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(v >> (8 * b));
    }
    // One write of all 16 bytes in place: the reader never sees a shorter file.
    if (pwrite(fd_, bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        ADD_FAILURE() << "cannot write " << path_ << ": " << errno_text(errno);
}

// ---- Position datagrams -----------------------------------------------------

float float_from_le(const unsigned char* bytes) {
    // Each byte is widened before the shift, because a byte of 0x80 or more shifted by 24 would
    // not fit a signed int. The bytes 00 00 80 3f give 0x3f800000, which is 1.0.
    std::uint32_t v = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 |
                      std::uint32_t(bytes[2]) << 16 | std::uint32_t(bytes[3]) << 24;
    return std::bit_cast<float>(v);
}

// The tolerance grows with the values: about 4.8e-7 of the larger one, so near 1000 it is roughly
// 0.0005. The first test covers equal infinities. Near zero there is no slack: 0 and 1e-9 are not
// near. NaN is near nothing.
bool float_near(float a, float b) {
    if (a == b) return true;
    float scale = std::max(std::fabs(a), std::fabs(b));
    return std::fabs(a - b) <= 4 * FLT_EPSILON * scale;
}

std::ostream& operator<<(std::ostream& out, const Positions& p) {
    char text[160];
    std::snprintf(text, sizeof text, "X=%.7g Y=%.7g Z=%.7g W=%.7g (%zu bytes from port %u)",
                  double(p.x), double(p.y), double(p.z), double(p.w), p.length,
                  unsigned(p.source_port));
    return out << text;
}

PositionReceiver::PositionReceiver(const std::string& netns) {
    fd_ = socket_in_netns(netns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        ADD_FAILURE() << "cannot open a UDP socket in " << netns << ": " << errno_text(errno);
        return;
    }
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(1001);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    // The option must be set before bind to have an effect on it.
    if (setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        // The message is built before close, which could change errno. With fd_ at -1 afterwards,
        // take() and wait_for() see that there is no socket.
        ADD_FAILURE() << "cannot bind UDP port 1001 in " << netns << ": " << errno_text(errno);
        close(fd_);
        fd_ = -1;
    }
}

PositionReceiver::~PositionReceiver() {
    if (fd_ >= 0) close(fd_);
}

// Takes the oldest waiting datagram, or waits up to wait_ms for one: 0 only looks, and a negative
// number would wait without end. Without a socket it returns nothing at once.
std::optional<Positions> PositionReceiver::take(int wait_ms) {
    if (fd_ < 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, wait_ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return std::nullopt;
    // Larger than the 16 bytes of a position datagram, so that a longer one shows in length.
    unsigned char buffer[2048];
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_DONTWAIT guards against a datagram that poll announced but the kernel then dropped, for
    // example for a bad checksum; a plain call would block past wait_ms.
    ssize_t n = recvfrom(fd_, buffer, sizeof buffer, MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &from_len);
    // Only a negative result is an error: 0 is an empty datagram, which UDP allows, and it is
    // returned with length 0.
    if (n < 0) return std::nullopt;
    Positions positions;
    positions.length = static_cast<std::size_t>(n);
    std::memcpy(positions.bytes.data(), buffer, std::min<std::size_t>(positions.length, 16));
    // Other lengths are still returned and counted, but x, y, z and w are then not filled from the
    // data, so a test should check length first.
    if (positions.length == 16) {
        positions.x = float_from_le(buffer);
        positions.y = float_from_le(buffer + 4);
        positions.z = float_from_le(buffer + 8);
        positions.w = float_from_le(buffer + 12);
    }
    positions.source = ntohl(from.sin_addr.s_addr);
    positions.source_port = ntohs(from.sin_port);
    ++received_;
    last_ = positions;
    return positions;
}

namespace {
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    // The cast drops fractions, so 0.9 ms becomes 0. The lower bound of 0 matters because poll
    // takes a negative time as "wait for ever".
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
}
}  // namespace

std::optional<Positions> PositionReceiver::next(Timeout timeout) {
    return take(static_cast<int>(timeout.count()));
}

std::optional<Positions> PositionReceiver::latest(Timeout timeout) {
    // Empties the queue and keeps the last datagram; it waits only when nothing was there. The
    // older ones are gone for later calls.
    std::optional<Positions> newest;
    while (auto p = take(0)) newest = p;
    if (newest) return newest;
    return take(static_cast<int>(timeout.count()));
}

::testing::AssertionResult PositionReceiver::wait_for(
    const std::function<bool(const Positions&)>& done, std::string_view what, Positions* found,
    Timeout timeout) {
    if (fd_ < 0) return ::testing::AssertionFailure() << "the receiver has no socket";
    auto deadline = std::chrono::steady_clock::now() + timeout;
    // received_ counts over the receiver's whole life, so the difference gives the datagrams of
    // this wait alone.
    std::size_t before = received_;
    for (;;) {
        auto p = take(remaining_ms(deadline));
        if (p && done(*p)) {
            if (found) *found = *p;
            return ::testing::AssertionSuccess();
        }
        // The deadline is checked only when nothing came, so datagrams already in the queue are
        // still tried after it. Those that do not match are used up.
        if (!p && std::chrono::steady_clock::now() >= deadline) break;
    }
    auto failure = ::testing::AssertionFailure();
    failure << "no datagram with " << what << " within " << timeout.count() << " ms; "
            << received_ - before << " received meanwhile";
    if (last_) failure << ", the last: " << *last_;
    return failure;
}

// A datagram that breaks the silence is taken from the queue. Without a socket the answer is
// false, so a failed setup does not pass as silence.
bool PositionReceiver::nothing_within(Timeout window) {
    if (fd_ < 0) return false;
    return !take(static_cast<int>(window.count()));
}

// Clears out old datagrams, so that the next wait sees only those that arrive later.
std::size_t PositionReceiver::discard_waiting() {
    std::size_t count = 0;
    while (take(0)) ++count;
    return count;
}


std::vector<unsigned char> read_bytes(const std::string& path) {
    // The stream buffer iterators hand over raw bytes without skipping blanks; the empty braces
    // make the end iterator.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

::testing::AssertionResult wait_for_file_size(const std::string& path, std::size_t size,
                                              Timeout timeout) {
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    const int notes = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notes < 0)
        return ::testing::AssertionFailure() << "cannot watch " << folder << ": " << errno_text(errno);
    // The watch is set before the first look at the size, so a write between that look and the
    // poll leaves an event and is not missed.
    if (inotify_add_watch(notes, folder.c_str(), IN_MODIFY | IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE) < 0) {
        const int error = errno;
        close(notes);
        return ::testing::AssertionFailure() << "cannot watch " << folder << ": " << errno_text(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t now = 0;
    for (;;) {
        struct stat st {};
        // A missing file counts as 0 bytes, so the wait also covers its creation. With a size of 0
        // it succeeds at once.
        now = stat(path.c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
        if (now >= size) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now()).count();
        // Also keeps a negative time away from poll, which would then wait without end.
        if (left <= 0) break;
        pollfd wait{notes, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(left)) > 0) {
            // The events only serve as a wake-up. They must be read, or the next poll would return
            // at once; what changed is found by stat in the next round.
            char events[4096];
            while (read(notes, events, sizeof events) > 0) {
            }
        }
    }
    close(notes);
    if (now >= size) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " holds " << now << " bytes, not " << size << " or more";
}

// Reads the status flags that this process's terminal descriptor shares with the program's, so a
// test can see a flag such as O_NONBLOCK while the program runs. Without a terminal it returns -1.
int Program::terminal_flags_now() const {
    return slave_ >= 0 ? fcntl(slave_, F_GETFL) : -1;
}

}  // namespace e2e
