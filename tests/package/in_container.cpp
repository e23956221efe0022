// SPDX-License-Identifier: MIT
// Runs a test program of the installed package inside a container instead of
// on this machine: boots the root file system of the package tests
// (package_steps.sh rootfs) in a network namespace of its own, installs the
// package's .deb there with dpkg, and runs the program in every namespace of
// the container's PID 1, the source and build folders seen at their own paths
// (read-only). What the package puts on a system lands in the container's
// memory only: this machine gets nothing, and nothing needs purging.
//
//   in_container PROGRAM [ARGUMENT...]
//
// Exit status: the program's; 77 (a skip) where no container can boot, saying
// why; 1 when the package cannot be installed there.
#include "tests/package/container.h"

#include <glob.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int skipped = 77;

// The program in the container's namespaces, its output this one's.
int run_inside(pid_t leader, char** program)
{
    // In a mount namespace of its own inside the container's, where /proc/sys
    // is writable (the tests' namespaces get their own settings; the
    // container keeps it read-only), from the container's /tmp (this
    // machine's working folder is not there).
    std::vector<std::string> words = {
        "nsenter", "-t", std::to_string(leader), "-a", "--", "unshare", "--mount", "--propagation=private", "--",
        "sh",      "-c", "mount -o remount,bind,rw /proc/sys && cd /tmp && exec \"$@\"", "sh"};
    for (char** word = program; *word; ++word)
        words.emplace_back(*word);
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execvp("nsenter", argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: in_container PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    const package_test::Rootfs rootfs = package_test::container_rootfs(PACKAGE_WORK_DIR);
    if (rootfs.path.empty()) {
        std::printf("skipped: %s\n", rootfs.skipped.c_str());
        return skipped;
    }
    const std::string deb = package_test::package_deb(PACKAGE_WORK_DIR);
    if (deb.empty()) {
        std::fprintf(stderr, "in_container: no package built in " PACKAGE_WORK_DIR "/build\n");
        return 1;
    }
    TestNet net = TestNet::lone();
    std::vector<std::string> shared = {SOURCE_DIR};
    if (!std::string(BINARY_DIR).starts_with(SOURCE_DIR "/")) shared.push_back(BINARY_DIR);
    package_test::Container container(rootfs.path, net.machine_ns, deb, shared);
    if (!container.booted()) {
        std::printf("skipped: no container boots on this machine: %s\n", container.why().c_str());
        return skipped;
    }
    const CommandResult installed = container.run("dpkg -i /run/posreadout.deb");
    if (installed.status != 0) {
        std::fprintf(stderr, "in_container: the package does not install:\n%s", installed.output.c_str());
        return 1;
    }
    std::printf("posreadout installed in container %d\n", static_cast<int>(container.leader()));
    const int status = run_inside(container.leader(), argv + 1);
    if (const auto stopped = container.stop(); !stopped) {
        std::fprintf(stderr, "in_container: %s\n", stopped.message());
        return status == 0 ? 1 : status;
    }
    return status;
}
