// SPDX-License-Identifier: MIT
// Starting, feeding, reading and ending a program under test. Everything the
// child needs is made before the fork (Launch); after it the child only makes
// system calls, and tells through a pipe which step failed if it cannot exec.
#include "tests/e2e/program.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

extern char** environ;

namespace e2e {

std::ostream& operator<<(std::ostream& out, const ExitStatus& status)
{
    if (status.signal)
        out << "ended by signal " << status.signal << " (" << strsignal(status.signal) << ")";
    else
        out << "exit status " << status.code;
    if (status.timed_out) out << ", killed by the harness at the deadline";
    return out;
}

namespace {

std::string errno_text(int e) { return std::strerror(e); }

ExitStatus status_from(int wait_status)
{
    if (WIFEXITED(wait_status)) return ExitStatus::exited(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return ExitStatus::killed_by(WTERMSIG(wait_status));
    return ExitStatus{};
}

std::string base_name(const std::string& path)
{
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool set_flags(int fd, int add)
{
    int flags = fcntl(fd, F_GETFL);
    return flags >= 0 && fcntl(fd, F_SETFL, flags | add) == 0;
}

// A pipe, both ends closed on exec; false after a test failure.
bool make_pipe(int (&ends)[2])
{
    if (pipe2(ends, O_CLOEXEC) == 0) return true;
    ADD_FAILURE() << "cannot make a pipe: " << errno_text(errno);
    return false;
}

void close_if_open(int& fd)
{
    if (fd >= 0) close(fd);
    fd = -1;
}

// Ignoring SIGPIPE lets a write to a program that has ended fail with EPIPE
// instead of ending the test.
void ignore_sigpipe_once()
{
    static bool done = [] {
        ::signal(SIGPIPE, SIG_IGN);
        return true;
    }();
    (void)done;
}

// The position programs broadcast and bind port 1001: never outside a test namespace.
bool may_run_where_asked(const ProgramOptions& options)
{
    const std::string name = base_name(options.path);
    static constexpr std::string_view programs[] = {"possend", "poslog", "posview", "posweb", "posmqtt"};
    if (std::find(std::begin(programs), std::end(programs), name) != std::end(programs) &&
        options.netns.empty()) {
        ADD_FAILURE() << name << " runs only inside a test network namespace";
        return false;
    }
    return true;
}

// The test's own environment, less its card and stack settings, with the
// options' settings; COUNTER_CARD is "none" unless given, so that no program
// ever reaches for real I/O ports.
std::vector<std::string> environment_for(const ProgramOptions& options)
{
    auto given = [&](std::string_view key) {
        return std::any_of(options.env.begin(), options.env.end(),
                           [&](const auto& kv) { return kv.first == key; });
    };
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        std::string_view key = entry.substr(0, entry.find('='));
        if (key == "COUNTER_CARD" || key == "NETSTACK_CFG" || given(key)) continue;
        env.emplace_back(entry);
    }
    for (const auto& [key, value] : options.env)
        env.push_back(key + "=" + value);
    if (!given("COUNTER_CARD")) env.push_back("COUNTER_CARD=none");
    return env;
}

// What a child reports through its error pipe when it cannot exec.
struct ChildFailure {
    int stage;
    int error;
};
const char* const child_stages[] = {"setsid",
                                    "enter the network namespace",
                                    "take the terminal",
                                    "set up standard I/O",
                                    "change to the working folder",
                                    "exec"};

// Reads what the child reported; true when it could not exec (the pipe
// closes without a word when the exec succeeds).
bool child_could_not_start(int error_pipe, ChildFailure& failure)
{
    ssize_t got;
    do {
        got = read(error_pipe, &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    return got == static_cast<ssize_t>(sizeof failure);
}

}  // namespace

// Everything the child is given, made before the fork: it owns the
// descriptors that only the child keeps.
struct Program::Launch {
    std::vector<std::string> env_strings;
    std::vector<std::string> arg_strings;
    std::vector<char*> envp;
    std::vector<char*> argv;
    const char* working_dir = nullptr;
    int netns_fd = -1;
    int terminal = -1;   // the terminal's slave side (Program keeps it), or -1 on pipes
    int child_in = -1;   // on pipes: the program's standard input
    int child_out = -1;  // its standard output (and error, on pipes); -1: the terminal
    int child_err = -1;  // apart: its standard error
    int error_pipe[2] = {-1, -1};

    ~Launch()
    {
        close_child_ends();
        close_if_open(error_pipe[0]);
    }

    // The environment, the arguments, the namespace and the error pipe.
    bool prepare(const ProgramOptions& options)
    {
        env_strings = environment_for(options);
        arg_strings = {options.path};
        arg_strings.insert(arg_strings.end(), options.args.begin(), options.args.end());
        envp = pointers_to(env_strings);
        argv = pointers_to(arg_strings);
        working_dir = options.working_dir.empty() ? nullptr : options.working_dir.c_str();
        if (!options.netns.empty()) {
            const std::string path = "/run/netns/" + options.netns;
            netns_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (netns_fd < 0) {
                ADD_FAILURE() << "cannot open " << path << ": " << errno_text(errno);
                return false;
            }
        }
        return make_pipe(error_pipe);
    }

    // After the fork, in the parent: what only the child needs.
    void close_child_ends()
    {
        close_if_open(error_pipe[1]);
        close_if_open(netns_fd);
        close_if_open(child_in);
        close_if_open(child_out);
        close_if_open(child_err);
    }

    static std::vector<char*> pointers_to(std::vector<std::string>& strings)
    {
        std::vector<char*> pointers;
        for (std::string& s : strings)
            pointers.push_back(s.data());
        pointers.push_back(nullptr);
        return pointers;
    }
};

namespace {

[[noreturn]] void child_fails(int error_pipe, int stage)
{
    ChildFailure failure{stage, errno};
    (void)!write(error_pipe, &failure, sizeof failure);
    _exit(127);
}

// In the child: a session of its own, the namespace, standard I/O, the
// working folder, then the program.
template <typename Launch>
[[noreturn]] void run_child(const Launch& l)
{
    sigset_t all;
    sigemptyset(&all);
    sigprocmask(SIG_SETMASK, &all, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        sigaction(sig, &dfl, nullptr);

    const int report = l.error_pipe[1];
    if (setsid() < 0) child_fails(report, 0);
    if (l.netns_fd >= 0 && setns(l.netns_fd, CLONE_NEWNET) != 0) child_fails(report, 1);
    if (l.terminal >= 0) {
        if (ioctl(l.terminal, TIOCSCTTY, 0) != 0) child_fails(report, 2);
        if (dup2(l.terminal, 0) < 0 || dup2(l.child_out >= 0 ? l.child_out : l.terminal, 1) < 0 ||
            dup2(l.terminal, 2) < 0)
            child_fails(report, 3);
    } else if (dup2(l.child_in, 0) < 0 || dup2(l.child_out, 1) < 0 ||
               dup2(l.child_err >= 0 ? l.child_err : l.child_out, 2) < 0) {
        child_fails(report, 3);
    }
    if (l.working_dir && chdir(l.working_dir) != 0) child_fails(report, 4);
    execve(l.argv[0], l.argv.data(), l.envp.data());
    child_fails(report, 5);
}

}  // namespace

Program::Program(ProgramOptions options) : io_(options.io)
{
    ignore_sigpipe_once();
    termios_before_ = {};
    termios_after_ = {};
    start(options);
}

void Program::start(const ProgramOptions& options)
{
    if (!may_run_where_asked(options)) return;
    Launch launch;
    if (!launch.prepare(options)) return;
    if (!(on_terminal() ? open_terminal(launch) : open_pipes(launch, options.input_file))) return;
    if (spawn(launch, options.path)) begin_reading();
}

// A new pseudo-terminal of 80 x 25; with terminal_output_gone also the pipe
// whose reader has gone, for standard output.
bool Program::open_terminal(Launch& launch)
{
    winsize size{};
    size.ws_col = Screen::columns;
    size.ws_row = Screen::rows;
    if (openpty(&master_, &slave_, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "cannot open a pseudo-terminal: " << errno_text(errno);
        return false;
    }
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave_, F_SETFD, FD_CLOEXEC);
    set_flags(master_, O_NONBLOCK);
    tcgetattr(slave_, &termios_before_);
    output_fd_ = master_;
    launch.terminal = slave_;
    if (io_ == ProgramIo::terminal_output_gone) {
        int gone[2];
        if (!make_pipe(gone)) return false;
        close(gone[0]);  // the reader has gone
        launch.child_out = gone[1];
    }
    return true;
}

// One pipe for standard output and error (apart: one each); standard input
// from a pipe the test writes (ProgramIo::pipes), a file or /dev/null.
bool Program::open_pipes(Launch& launch, const std::string& input_file)
{
    int out[2];
    if (!make_pipe(out)) return false;
    output_fd_ = out[0];
    launch.child_out = out[1];
    set_flags(output_fd_, O_NONBLOCK);
    if (io_ == ProgramIo::apart) {
        int err[2];
        if (!make_pipe(err)) return false;
        error_fd_ = err[0];
        launch.child_err = err[1];
        set_flags(error_fd_, O_NONBLOCK);
    }
    if (io_ != ProgramIo::pipes) {
        const std::string input = input_file.empty() ? "/dev/null" : input_file;
        launch.child_in = open(input.c_str(), O_RDONLY | O_CLOEXEC);
        if (launch.child_in >= 0) return true;
        ADD_FAILURE() << "cannot open " << input << ": " << errno_text(errno);
        return false;
    }
    int in[2];
    if (!make_pipe(in)) return false;
    launch.child_in = in[0];
    input_fd_ = in[1];
    return true;
}

// Forks and waits for the exec: false (after a test failure, the child
// reaped) when the program could not be started.
bool Program::spawn(Launch& launch, const std::string& path)
{
    const pid_t pid = fork();
    if (pid == 0) run_child(launch);
    const int fork_error = errno;
    launch.close_child_ends();
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << errno_text(fork_error);
        return false;
    }
    pid_ = pid;
    ChildFailure failure{};
    if (!child_could_not_start(launch.error_pipe[0], failure)) return true;
    int wait_status = 0;
    waitpid(pid_, &wait_status, 0);
    exited_ = true;
    status_ = status_from(wait_status);
    ADD_FAILURE() << "cannot start " << path << ": cannot " << child_stages[std::clamp(failure.stage, 0, 5)]
                  << ": " << errno_text(failure.error);
    return false;
}

// The program runs: a thread of the harness reads its output and notes its end.
void Program::begin_reading()
{
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    if (!make_pipe(stop_pipe_)) {
        kill(pid_, SIGKILL);
        int wait_status = 0;
        waitpid(pid_, &wait_status, 0);
        exited_ = true;
        return;
    }
    started_ = true;
    reader_ = std::thread([this] { reader_loop(); });
}

Program::~Program()
{
    if (started_) {
        {
            std::unique_lock lock(mutex_);
            if (!exited_) {
                lock.unlock();
                kill(-pid_, SIGKILL);
                kill(pid_, SIGKILL);
                lock.lock();
                changed_.wait(lock, [&] { return exited_; });
            }
        }
        char stop = 1;
        (void)!write(stop_pipe_[1], &stop, 1);
        reader_.join();
    }
    for (int fd : {master_, slave_, input_fd_, error_fd_, pidfd_, stop_pipe_[0], stop_pipe_[1]})
        if (fd >= 0) close(fd);
    if (!on_terminal() && output_fd_ >= 0) close(output_fd_);
}

// Reads until nothing more is there (or the end of a pipe).
void Program::take_output(int fd)
{
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0) {
            std::lock_guard lock(mutex_);
            if (fd == error_fd_) {
                error_output_.append(buffer, static_cast<std::size_t>(n));
            } else {
                output_.append(buffer, static_cast<std::size_t>(n));
                screen_.feed(std::string_view(buffer, static_cast<std::size_t>(n)));
            }
            changed_.notify_all();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void Program::note_exit(int wait_status)
{
    std::lock_guard lock(mutex_);
    status_ = status_from(wait_status);
    if (on_terminal()) {
        tcgetattr(slave_, &termios_after_);
        flags_after_ = fcntl(slave_, F_GETFL);
    }
    exited_ = true;
    changed_.notify_all();
}

bool Program::reap(bool wait, bool output_open)
{
    int wait_status = 0;
    if (waitpid(pid_, &wait_status, wait ? 0 : WNOHANG) != pid_) return false;
    if (output_open) take_output(output_fd_);  // what it wrote before it ended
    if (error_fd_ >= 0) take_output(error_fd_);
    note_exit(wait_status);
    return true;
}

// Until the stop pipe speaks: the output as it comes, and the program's end,
// told by its pidfd (without one, an old kernel, looked for between short waits).
void Program::reader_loop()
{
    bool output_open = true;
    bool error_open = error_fd_ >= 0;
    bool child_running = true;
    for (;;) {
        pollfd fds[4] = {{stop_pipe_[0], POLLIN, 0}};
        int count = 1;
        const int out_index = output_open && !paused_.load() ? count++ : -1;
        if (out_index >= 0) fds[out_index] = {output_fd_, POLLIN, 0};
        const int err_index = error_open && !paused_.load() ? count++ : -1;
        if (err_index >= 0) fds[err_index] = {error_fd_, POLLIN, 0};
        const int pid_index = child_running && pidfd_ >= 0 ? count++ : -1;
        if (pid_index >= 0) fds[pid_index] = {pidfd_, POLLIN, 0};
        const int ready = poll(fds, static_cast<nfds_t>(count), child_running && pidfd_ < 0 ? 10 : -1);
        if (ready < 0 && errno != EINTR) {
            // Cannot wait on the descriptors any more: at least reap the program
            // (the destructor kills it), so that nobody waits for its end in vain.
            if (child_running) reap(true, false);
            return;
        }
        if (ready < 0) continue;
        if (fds[0].revents) {
            char command = 0;
            if (read(stop_pipe_[0], &command, 1) != 1 || command == 1) return;
            continue;  // reading stopped or taken up again: look anew
        }
        if (out_index >= 0 && fds[out_index].revents) {
            take_output(output_fd_);
            // A pipe at its end (or a terminal in error): everything has been read.
            if (fds[out_index].revents & (POLLHUP | POLLERR | POLLNVAL)) output_open = false;
        }
        if (err_index >= 0 && fds[err_index].revents) {
            take_output(error_fd_);
            if (fds[err_index].revents & (POLLHUP | POLLERR | POLLNVAL)) error_open = false;
        }
        if (child_running && (pid_index < 0 || fds[pid_index].revents))
            child_running = !reap(pid_index >= 0, output_open);
    }
}

void Program::send(std::string_view bytes)
{
    int fd = on_terminal() ? master_ : input_fd_;
    if (!started_ || fd < 0) {
        ADD_FAILURE() << "send: the program has no input to write to";
        return;
    }
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            pollfd p{fd, POLLOUT, 0};
            poll(&p, 1, 1000);
        } else if (n < 0 && errno != EINTR) {
            ADD_FAILURE() << "send: cannot write to the program: " << errno_text(errno);
            return;
        }
    }
}

void Program::close_input() { close_if_open(input_fd_); }

void Program::set_reading(bool on)
{
    paused_.store(!on);
    char command = 2;
    (void)!write(stop_pipe_[1], &command, 1);
}

void Program::stop_reading() { set_reading(false); }
void Program::resume_reading() { set_reading(true); }

::testing::AssertionResult Program::fill_output()
{
    // A description of its own, so that O_NONBLOCK is not the program's too:
    // the terminal's slave side, or the write side of the output pipe.
    const int end = on_terminal() ? slave_ : output_fd_;
    const std::string path = "/proc/self/fd/" + std::to_string(end);
    const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return ::testing::AssertionFailure()
               << "fill_output: cannot open " << path << ": " << errno_text(errno);
    static const std::string filler(4096, ' ');
    std::size_t filled = 0;
    for (;;) {
        const ssize_t n = write(fd, filler.data(), filler.size());
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && errno == EAGAIN) {
            // A terminal moves what it holds on to its reader's side a moment
            // later, which makes room again: full once no room comes back.
            pollfd room{fd, POLLOUT, 0};
            if (poll(&room, 1, 50) > 0) continue;
            close(fd);
            return ::testing::AssertionSuccess() << filled << " bytes";
        } else {
            const int error = errno;
            close(fd);
            return ::testing::AssertionFailure() << "fill_output: " << errno_text(error);
        }
    }
}

void Program::signal(int sig)
{
    if (!started_) return;
    std::lock_guard lock(mutex_);
    if (exited_) return;
    if (pidfd_ >= 0 && syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0) == 0) return;
    kill(pid_, sig);
}

std::string Program::output() const
{
    std::lock_guard lock(mutex_);
    return output_;
}

std::string Program::error_output() const
{
    std::lock_guard lock(mutex_);
    return error_output_;
}

std::size_t Program::output_size() const
{
    std::lock_guard lock(mutex_);
    return output_.size();
}

Screen Program::screen() const
{
    std::lock_guard lock(mutex_);
    return screen_;
}

bool Program::running() const
{
    std::lock_guard lock(mutex_);
    return started_ && !exited_;
}

int Program::terminal_flags_now() const { return slave_ >= 0 ? fcntl(slave_, F_GETFL) : -1; }

ExitStatus Program::wait_exit(Timeout timeout)
{
    std::unique_lock lock(mutex_);
    if (!started_) return status_;
    if (!changed_.wait_for(lock, timeout, [&] { return exited_; })) {
        lock.unlock();
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        lock.lock();
        changed_.wait(lock, [&] { return exited_; });
        status_.timed_out = true;
    }
    return status_;
}

}  // namespace e2e
