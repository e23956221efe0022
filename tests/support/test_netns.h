// SPDX-License-Identifier: MIT
// Network namespaces that a test makes for itself and removes when it ends,
// pass or fail. Nothing a test sends ever reaches this machine's real interfaces.
#pragma once

#include "tests/support/run_command.h"

#include <string>

// Names are unique to the run: "pr<pid>-<n><role>", so that a crashed run's
// leftovers can be told from a live one's (tests/e2e/remove_stale_netns.sh).
class TestNet {
public:
    // Two namespaces, "machine" (the PC at the machine tool) and "logging" (the
    // logging PC), joined by a veth pair: interface "eth0" in each, addresses
    // 198.18.<n>.1/24 and 198.18.<n>.2/24, links and lo up. No default route.
    static TestNet pair();
    // One namespace with lo up and nothing else.
    static TestNet lone();

    TestNet(TestNet&& other) noexcept;
    TestNet& operator=(TestNet&&) = delete;
    TestNet(const TestNet&) = delete;
    ~TestNet();  // removes the namespaces (and with them the veth pair)

    std::string machine_ns;          // the namespace of a lone() net too
    std::string logging_ns;          // empty for lone()
    std::string interface = "eth0";  // lone(): "lo"
    std::string machine_ip;          // lone(): 127.0.0.1
    std::string logging_ip;

private:
    TestNet() = default;
};

// Creates a socket inside the namespace (this thread enters it only for the
// call). Returns the descriptor, or -1 with errno set.
int socket_in_netns(const std::string& ns, int domain, int type, int protocol);

// Enters the namespace for this thread; returns a descriptor of the namespace
// it came from, for leave_netns(), or -1.
int enter_netns(const std::string& ns);
void leave_netns(int previous);

// Writes a stack config file "netstack.cfg" into dir naming the interface and
// any extra lines; returns its path.
std::string write_netstack_config(const std::string& dir, const std::string& interface,
                                  const std::string& extra_lines = "");
