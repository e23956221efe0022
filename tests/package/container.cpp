// SPDX-License-Identifier: MIT
#include "tests/package/container.h"

#include <fcntl.h>
#include <glob.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace package_test {

namespace {

// Booting takes about a second; a loaded machine may take many.
constexpr e2e::Timeout boot_timeout{60000};
constexpr e2e::Timeout halt_timeout{30000};

// The descriptor turns readable when the process ends, so one poll can wait for an exit beside
// other events. It is -1 on failure, an entry poll ignores.
int pidfd_of(pid_t pid)
{
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Steps back one newline per line, and a closing newline uses up one step: with 2 lines
// "a\nb\nc\n" gives "\nc\n". The whole text comes back when it has fewer newlines. The check of at
// > 0 keeps at - 1 from wrapping round.
std::string tail_of(const std::string& text, std::size_t lines)
{
    std::size_t at = text.size();
    while (lines-- > 0 && at > 0) {
        const std::size_t nl = text.rfind('\n', at - 1);
        if (nl == std::string::npos) return text;
        at = nl;
    }
    return text.substr(at);
}

}  // namespace

Container::Container(const std::string& rootfs, const std::string& netns, const std::string& deb,
                     const std::vector<std::string>& shared)
    : netns_(netns)
{
    // The process ID keeps machine names apart between test processes running at once, the serial
    // between containers of one process.
    static std::atomic<int> serial{0};
    const std::string machine = "posreadout-test-" + std::to_string(::getpid()) + "-" + std::to_string(serial++);
    const std::string notify_path = dir_.file("notify");
    const std::string log_path = dir_.file("nspawn.log");

    // Bound before the fork, so that the socket is there when systemd-nspawn first writes to it;
    // datagrams sent before the loop below reads them wait in its queue.
    const int notes = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed and its last byte is never copied to, so the path always ends in a
    // null.
    std::strncpy(address.sun_path, notify_path.c_str(), sizeof address.sun_path - 1);
    if (notes < 0 || ::bind(notes, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        why_ = "cannot make the notify socket: " + std::string(std::strerror(errno));
        if (notes >= 0) ::close(notes);
        return;
    }

    // Everything the child needs, made before the fork.
    std::vector<std::string> args = {
        "systemd-nspawn", "--quiet", "-D", rootfs, "--boot", "--console=pipe", "--keep-unit", "--register=no",
        // The root file system stays as it is: every change lies in memory.
        "--volatile=overlay", "--notify-ready=yes", "--machine=" + machine,
        "--network-namespace-path=/run/netns/" + netns, "--bind-ro=" + deb + ":/run/posreadout.deb"};
    // With a single path, --bind-ro uses it on both sides, which puts the folder at the same place
    // inside.
    for (const std::string& folder : shared)
        args.push_back("--bind-ro=" + folder);
    // These pointers lead into the strings of args, which must not be changed or destroyed before
    // the exec.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string notify_env = "NOTIFY_SOCKET=" + notify_path;
    // An inherited NOTIFY_SOCKET is left out: with two entries of that name, the messages could go
    // to the socket of whatever started the tests.
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "NOTIFY_SOCKET=", 14) != 0) envp.push_back(*e);
    envp.push_back(const_cast<char*>(notify_env.c_str()));
    envp.push_back(nullptr);
    // Close-on-exec keeps these three out of systemd-nspawn; the copies dup2 makes on 0, 1 and 2
    // do not carry the flag and survive the exec.
    const int netns_fd = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
    const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // When an open fails there is no fork and nspawn_ stays -1, which leads to the early return
    // below with this reason kept. In the child, _exit skips the destructors and exit handlers
    // that belong to the test process.
    if (netns_fd < 0 || log_fd < 0 || null_fd < 0) {
        why_ = "cannot open the namespace or the log: " + std::string(std::strerror(errno));
    } else if ((nspawn_ = ::fork()) == 0) {
        // The container and systemd-nspawn itself in the test's namespace.
        if (::setns(netns_fd, CLONE_NEWNET) != 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 ||
            ::dup2(log_fd, 2) < 0)
            ::_exit(127);
        ::execvpe("systemd-nspawn", argv.data(), envp.data());
        ::_exit(127);
    }
    // Only the parent gets here; the child has its own copies of the descriptors.
    for (int fd : {netns_fd, log_fd, null_fd})
        if (fd >= 0) ::close(fd);
    if (nspawn_ < 0) {
        if (why_.empty()) why_ = "cannot start systemd-nspawn: " + std::string(std::strerror(errno));
        ::close(notes);
        return;
    }
    // The number cannot pass to another process in between, as a child that has ended keeps it
    // until stop() reaps it.
    nspawn_pidfd_ = pidfd_of(nspawn_);

    // systemd-nspawn names the container's PID 1, then says READY once systemd
    // in it has finished starting (or ends, when the container cannot boot).
    pid_t leader = -1;
    bool ready = false;
    const auto deadline = std::chrono::steady_clock::now() + boot_timeout;
    while (!ready) {
        pollfd waits[2] = {{notes, POLLIN, 0}, {nspawn_pidfd_, POLLIN, 0}};
        // The time left is worked out anew each round, so a stream of messages cannot stretch the
        // boot beyond its timeout.
        const int left = e2e::remaining_ms(deadline);
        if (left <= 0 || ::poll(waits, 2, left) <= 0) {
            why_ = "the container did not finish booting in " + std::to_string(boot_timeout.count() / 1000) + " s";
            break;
        }
        // Messages go before the exit check, and the continue polls again, so all that was queued
        // before systemd-nspawn ended is read first.
        if (waits[0].revents & POLLIN) {
            char message[4096];
            const ssize_t n = ::recv(notes, message, sizeof message - 1, 0);
            if (n > 0) {
                const std::string text(message, static_cast<std::size_t>(n));
                // The name with its equals sign is 20 characters long, and stol stops at the first
                // character after the digits. The PID and READY may come in different datagrams,
                // so leader lives outside the loop.
                if (const auto at = text.find("X_NSPAWN_LEADER_PID="); at != std::string::npos)
                    leader = static_cast<pid_t>(std::stol(text.substr(at + 20)));
                // The whole line must match; a longer one that merely contains READY=1 does not
                // count.
                for (const std::string& line : lines_of(text))
                    if (line == "READY=1") ready = true;
            }
            continue;
        }
        if (waits[1].revents & POLLIN) {
            why_ = "systemd-nspawn ended before the container was up";
            break;
        }
    }
    ::close(notes);
    // leader_ is set only here, when both facts are known, so booted() stays false after every
    // other way out.
    if (ready && leader > 0) {
        leader_ = leader;
        return;
    }
    if (ready) why_ = "systemd-nspawn did not name the container's PID 1";
    // The end of the log goes into the reason before stop() ends whatever did start. leader_ is
    // still -1 then, so stop() can signal systemd-nspawn alone.
    why_ += ":" + tail_of(read_text(log_path), 15);
    (void)stop();
}

Container::~Container()
{
    // stop() sets nspawn_ back to -1, so a test that has already halted its container does not do
    // it twice.
    if (nspawn_ > 0) (void)stop();
}

::testing::AssertionResult Container::stop()
{
    if (nspawn_ <= 0) return ::testing::AssertionFailure() << "no container";
    // systemd-nspawn halts the container at SIGTERM.
    ::kill(nspawn_, SIGTERM);
    pollfd wait{nspawn_pidfd_, POLLIN, 0};
    // Without a pidfd there is nothing to wait on, so halted is false at once and the processes
    // are killed.
    bool halted = nspawn_pidfd_ >= 0 && ::poll(&wait, 1, static_cast<int>(halt_timeout.count())) == 1;
    if (!halted) {
        // The container's PID 1 ends everything of it.
        if (leader_ > 0) ::kill(leader_, SIGKILL);
        ::kill(nspawn_, SIGKILL);
    }
    int status = 0;
    // Until this reaping the PID is surely still the child's. Afterwards it may be given out
    // again, so the fields are cleared: booted() turns false and a second stop() reports no
    // container.
    const pid_t reaped = ::waitpid(nspawn_, &status, 0);
    if (nspawn_pidfd_ >= 0) ::close(nspawn_pidfd_);
    nspawn_pidfd_ = -1;
    nspawn_ = -1;
    leader_ = -1;
    // Asked after the reaping, so systemd-nspawn itself is not listed. Error text joins the output
    // and so counts as a failure too. All cleaning up is done before the first verdict returns.
    const auto left = run_command("ip netns pids " + shell_quoted(netns_) + " 2>&1");
    if (!halted) return ::testing::AssertionFailure() << "the container did not halt:\n" << log();
    if (reaped < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return ::testing::AssertionFailure() << "systemd-nspawn ended with status " << status << ":\n" << log();
    if (left.status != 0 || !left.output.empty())
        return ::testing::AssertionFailure() << "left running in the namespace: " << left.output;
    return ::testing::AssertionSuccess();
}

CommandResult Container::run(const std::string& command) const
{
    // The command is quoted into one word, so the shell inside the container expands it and not
    // the one here. The redirection stands outside the quotes and also catches what nsenter itself
    // complains of.
    return run_command("nsenter -t " + std::to_string(leader_) + " -a sh -c " + shell_quoted(command) + " 2>&1");
}

std::string Container::property(const std::string& unit, const std::string& name) const
{
    // run() merges standard error into the output, so a complaint of systemctl comes back as the
    // value.
    std::string value = run("systemctl show -p " + shell_quoted(name) + " --value " + shell_quoted(unit)).output;
    while (!value.empty() && value.back() == '\n')
        value.pop_back();
    return value;
}

std::string Container::path(const std::string& inside) const
{
    // The kernel resolves this link to the root directory of PID 1, so the path works only while
    // the container runs; `inside` must begin with a slash.
    return "/proc/" + std::to_string(leader_) + "/root" + inside;
}

std::unique_ptr<e2e::Program> Container::follow_journal(const std::string& unit) const
{
    // This machine's journalctl on the container's journal files: nothing of
    // it runs in the container, so nothing of it holds up the container's halt.
    // systemd's start has flushed the journal to /var/log/journal where there
    // is one.
    struct stat st {};
    std::string files = path("/var/log/journal");
    if (::stat(files.c_str(), &st) != 0) files = path("/run/log/journal");
    e2e::ProgramOptions options;
    options.path = "/usr/bin/journalctl";
    // --follow alone would begin with the last ten lines; --lines=all brings the earlier ones as
    // well.
    options.args = {"--directory=" + files, "--follow", "--output=cat", "--lines=all", "--unit=" + unit};
    options.io = e2e::ProgramIo::null_input;
    return std::make_unique<e2e::Program>(options);
}

std::string Container::log() const
{
    return read_text(dir_.file("nspawn.log"));
}

std::string package_deb(const std::string& work_dir)
{
    glob_t found{};
    std::string deb;
    // With two packages there is no telling which one is meant, so neither is taken. The name is
    // copied before globfree releases it.
    if (::glob((work_dir + "/build/posreadout_*.deb").c_str(), 0, nullptr, &found) == 0 && found.gl_pathc == 1)
        deb = found.gl_pathv[0];
    ::globfree(&found);
    return deb;
}

Rootfs container_rootfs(const std::string& work_dir)
{
    const std::string root = work_dir + "/rootfs";
    struct stat st {};
    // The directory alone is not enough; the .packages file must stand beside it. Both calls fill
    // the same st, so the directory has to come second for S_ISDIR to judge it.
    if (::stat((root + ".packages").c_str(), &st) == 0 && ::stat(root.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return {root, ""};
    std::string why = read_text(root + ".skipped");
    while (!why.empty() && why.back() == '\n')
        why.pop_back();
    return {"", why.empty() ? "the rootfs step made no container root file system in " + root : why};
}

::testing::AssertionResult wait_for_path(const std::string& path, e2e::Timeout timeout)
{
    // Keeps the slash: "/a/b" gives "/a/". The folder must already exist, or the watch fails.
    const std::string folder = path.substr(0, path.rfind('/') + 1);
    // The watch is set before the first look at the path, so a file that appears between look and
    // poll still wakes the wait. Non-blocking reads let the draining loop end once the queue is
    // empty.
    const int notes = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (notes < 0 || ::inotify_add_watch(notes, folder.c_str(), IN_CREATE | IN_MOVED_TO) < 0) {
        // Saved first, as close may overwrite errno.
        const int error = errno;
        if (notes >= 0) ::close(notes);
        return ::testing::AssertionFailure() << "cannot watch " << folder << ": " << std::strerror(error);
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    struct stat st {};
    bool there = false;
    // Notices of other files in the folder wake this too; their content is ignored and the path
    // simply looked up again. lstat counts a symbolic link as there even when its target is not.
    while (!(there = ::lstat(path.c_str(), &st) == 0)) {
        const int left = e2e::remaining_ms(deadline);
        pollfd wait{notes, POLLIN, 0};
        if (left <= 0 || ::poll(&wait, 1, left) <= 0) break;
        char events[4096];
        while (::read(notes, events, sizeof events) > 0) {
        }
    }
    ::close(notes);
    if (there) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << path << " did not appear";
}

}  // namespace package_test
