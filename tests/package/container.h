// SPDX-License-Identifier: MIT
// A booted systemd in a container, for the tests of the services as systemd
// runs them: systemd-nspawn on the root file system of the package tests
// (package_steps.sh rootfs), its changes kept in memory only (the root file
// system is never written), inside a network namespace of the test, with the
// package's .deb at /run/posreadout.deb. Commands reach it through nsenter.
#pragma once

#include "tests/e2e/harness.h"
#include "tests/package/package_support.h"

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace package_test {

class Container {
public:
    // Boots the root file system and waits until systemd has finished its
    // start (the container says READY to systemd-nspawn, which says it on).
    // `shared`: folders of this machine seen at the same paths inside, read-only.
    Container(const std::string& rootfs, const std::string& netns, const std::string& deb,
              const std::vector<std::string>& shared = {});
    ~Container();  // stop()
    Container(const Container&) = delete;
    Container& operator=(const Container&) = delete;

    // False when the container did not boot; why() then says why.
    bool booted() const { return leader_ > 0; }
    const std::string& why() const { return why_; }
    // The container's PID 1, as this machine numbers it.
    pid_t leader() const { return leader_; }

    // A shell command inside the container, in every namespace of its PID 1;
    // its standard output and error.
    CommandResult run(const std::string& command) const;
    // A unit's property (systemctl show -p NAME --value).
    std::string property(const std::string& unit, const std::string& name) const;
    // The path of a file of the container as this machine reaches it.
    std::string path(const std::string& inside) const;
    // A program that follows the journal of a unit of the container
    // (journalctl -f -o cat, from its first line); its output waits on.
    std::unique_ptr<e2e::Program> follow_journal(const std::string& unit) const;

    // Halts the container by the PID of systemd-nspawn and waits for it to end
    // (killing the container's PID 1 at the safeguard's deadline). True when
    // it ended with status 0 and nothing is left running in the namespace.
    ::testing::AssertionResult stop();

    // What systemd-nspawn said.
    std::string log() const;

private:
    std::string netns_;
    TempDir dir_;
    pid_t nspawn_ = -1;
    int nspawn_pidfd_ = -1;
    pid_t leader_ = -1;
    std::string why_;
};

// The root file system the service tests boot, or "" with the reason the
// rootfs step gave for making none.
struct Rootfs {
    std::string path;
    std::string skipped;
};
Rootfs container_rootfs(const std::string& work_dir);

// The package built for the tests (WORK_DIR/build/posreadout_*.deb), or ""
// when there is not exactly one.
std::string package_deb(const std::string& work_dir);

// Waits until a path exists, woken by the kernel's notices of its folder.
::testing::AssertionResult wait_for_path(const std::string& path, e2e::Timeout timeout = e2e::default_timeout);

}  // namespace package_test
