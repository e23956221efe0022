// SPDX-License-Identifier: MIT
#include "platform/child_program.h"

#include "platform/data_file.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>

// Runs a helper program whose standard input is a pipe from this process and whose standard output
// is a descriptor the caller supplies. start_child stores the pid and the pipe's write end,
// write_to_child feeds that end, and finish_child closes it and collects the exit status. Failures
// come back as negative errno values.
extern char** environ;

int start_child(ChildProgram& child, const std::string& program, const std::vector<std::string>& args,
                int output_fd)
{
    // A helper that ends early gives EPIPE on the next write, never a signal.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) return -errno;

    int pipe_fds[2];
    // Close-on-exec keeps the write end out of the helper, which would otherwise hold its own
    // input open and never see it end; the dup2 copies at 0 and 1 stay open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return -errno;
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output_fd, 1);
    // The helper gets the usual SIGPIPE back.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp returns the error number itself, so errno is not consulted.
    const int error = ::posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipe_fds[0]);
    if (error != 0) {
        ::close(pipe_fds[1]);
        return -error;
    }
    child.pid = pid;
    child.input_fd = pipe_fds[1];
    return 0;
}

int write_to_child(ChildProgram& child, const void* data, std::size_t size)
{
    if (child.input_fd < 0) return -EBADF;
    return write_all(child.input_fd, data, size);
}

int finish_child(ChildProgram& child)
{
    // Closing comes before the wait: a helper that reads until end of input would otherwise never
    // exit.
    if (child.input_fd >= 0) {
        ::close(child.input_fd);
        child.input_fd = -1;
    }
    if (child.pid < 0) return -ECHILD;
    int status = 0;
    while (::waitpid(child.pid, &status, 0) < 0) {
        if (errno != EINTR) return -errno;
    }
    // The pid is forgotten once reaped, so a second call returns -ECHILD.
    child.pid = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Death by signal follows the shell's convention: SIGKILL (9) gives 137.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -ECHILD;
}
