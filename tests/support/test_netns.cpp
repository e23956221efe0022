// SPDX-License-Identifier: MIT
// Network namespaces for tests: made by the test, removed by it, pass or fail.
//
// The namespaces are made and removed by scripts/netns-pair, as the demo's and
// the bench's are: everything is created inside the namespaces themselves (the
// veth pair is born in the machine namespace with its peer moved straight into
// the logging one), so nothing ever appears in the root namespace. The names
// are chosen here and noted before the script makes them, so that a half-made
// pair is removed too; the wait for the links is on netlink here.
#include "tests/support/test_netns.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

const std::string netns_pair = NETNS_PAIR_PATH;  // scripts/netns-pair

std::atomic<unsigned> net_counter{0};

// Every namespace this process made and has not yet removed, so that a setup
// failure can take all of them down before it ends the run.
std::mutex live_mutex;
std::vector<std::string> live_namespaces;

void note_live(const std::string& ns)
{
    std::lock_guard<std::mutex> lock(live_mutex);
    live_namespaces.push_back(ns);
}

void forget_live(const std::string& ns)
{
    std::lock_guard<std::mutex> lock(live_mutex);
    live_namespaces.erase(std::remove(live_namespaces.begin(), live_namespaces.end(), ns),
                          live_namespaces.end());
}

void delete_namespace(const std::string& ns)
{
    if (ns.empty()) return;
    run_setup_command(netns_pair + " down " + ns);
    forget_live(ns);
}

// A namespace that cannot be set up leaves the test with nothing safe to run
// in: report, remove every namespace of this process, and end the run.
[[noreturn]] void setup_failed(const std::string& what)
{
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()
                                          ? ::testing::UnitTest::GetInstance()->current_test_info()
                                          : nullptr;
    std::fprintf(stderr, "TestNet: %s%s%s\n", what.c_str(), test ? " in test " : "",
                 test ? (std::string(test->test_suite_name()) + "." + test->name()).c_str() : "");
    std::vector<std::string> all;
    {
        std::lock_guard<std::mutex> lock(live_mutex);
        all = live_namespaces;
    }
    for (const std::string& ns : all)
        delete_namespace(ns);
    std::fflush(nullptr);
    std::abort();
}

// Runs one setup step; a failing step fails the whole setup.
void step(const std::string& command)
{
    int status = run_setup_command(command);
    if (status != 0)
        setup_failed("cannot set up test network: '" + command + "' exited with status " +
                     std::to_string(status));
}

// "pr<pid>-<n>": n counts the nets this process made.
// Waits until the interface in the namespace is running (carrier on and
// operationally up), so that what a test sends first is not dropped while the
// kernel still brings the link up. Link changes are waited for on a netlink
// socket, at most a few seconds.
void wait_running(const std::string& ns, const std::string& interface)
{
    int fd = socket_in_netns(ns, AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) setup_failed("cannot open a netlink socket in " + ns + ": " + std::strerror(errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_LINK;
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        int e = errno;
        close(fd);
        setup_failed("cannot watch links in " + ns + ": " + std::strerror(e));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
        ifreq request{};
        std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", interface.c_str());
        if (ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
            int e = errno;
            close(fd);
            setup_failed("cannot read the flags of " + interface + " in " + ns + ": " + std::strerror(e));
        }
        if ((request.ifr_flags & IFF_UP) && (request.ifr_flags & IFF_RUNNING)) break;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            close(fd);
            setup_failed(interface + " in " + ns + " did not come up within 5 s");
        }
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) > 0) {
            char buffer[8192];
            while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    }
    close(fd);
}

std::string next_name_stem(unsigned& n)
{
    n = net_counter.fetch_add(1);
    return "pr" + std::to_string(getpid()) + "-" + std::to_string(n);
}

}  // namespace

TestNet TestNet::pair()
{
    unsigned n = 0;
    std::string stem = next_name_stem(n);
    std::string subnet = "198.18." + std::to_string(n % 256) + ".";

    TestNet net;
    net.machine_ns = stem + "m";
    net.logging_ns = stem + "l";
    net.interface = "eth0";
    net.machine_ip = subnet + "1";
    net.logging_ip = subnet + "2";

    // Registered before creation, so that a half-made pair is removed too.
    note_live(net.machine_ns);
    note_live(net.logging_ns);
    step(netns_pair + " up " + net.machine_ns + " " + net.logging_ns + " " + subnet);
    wait_running(net.machine_ns, "eth0");
    wait_running(net.logging_ns, "eth0");
    return net;
}

TestNet TestNet::lone()
{
    TestNet net;
    unsigned n = 0;
    net.machine_ns = next_name_stem(n) + "m";
    net.interface = "lo";
    net.machine_ip = "127.0.0.1";
    note_live(net.machine_ns);
    step(netns_pair + " lone " + net.machine_ns);
    return net;
}

TestNet::TestNet(TestNet&& other) noexcept
    : machine_ns(std::move(other.machine_ns)),
      logging_ns(std::move(other.logging_ns)),
      interface(std::move(other.interface)),
      machine_ip(std::move(other.machine_ip)),
      logging_ip(std::move(other.logging_ip))
{
    other.machine_ns.clear();
    other.logging_ns.clear();
}

TestNet::~TestNet()
{
    // Deleting either end of the veth pair removes both.
    delete_namespace(logging_ns);
    delete_namespace(machine_ns);
}

int enter_netns(const std::string& ns)
{
    if (ns.empty()) {
        errno = EINVAL;
        return -1;
    }
    int previous = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) previous = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (previous < 0) return -1;
    std::string path = "/run/netns/" + ns;
    int target = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (target < 0) {
        int e = errno;
        close(previous);
        errno = e;
        return -1;
    }
    if (setns(target, CLONE_NEWNET) != 0) {
        int e = errno;
        close(target);
        close(previous);
        errno = e;
        return -1;
    }
    close(target);
    return previous;
}

void leave_netns(int previous)
{
    if (previous < 0) return;
    if (setns(previous, CLONE_NEWNET) != 0) {
        // Staying in a test namespace would put later work in the wrong place.
        std::fprintf(stderr, "TestNet: cannot return to the previous network namespace: %s\n",
                     std::strerror(errno));
        std::abort();
    }
    close(previous);
}

int socket_in_netns(const std::string& ns, int domain, int type, int protocol)
{
    int previous = enter_netns(ns);
    if (previous < 0) return -1;
    int fd = socket(domain, type, protocol);
    int e = errno;
    leave_netns(previous);
    errno = e;
    return fd;
}

std::string write_netstack_config(const std::string& dir, const std::string& interface,
                                  const std::string& extra_lines)
{
    std::string path = dir + "/netstack.cfg";
    std::string text = "interface = " + interface + "\n" + extra_lines;
    if (!text.empty() && text.back() != '\n') text += '\n';
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
        ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
        return path;
    }
    std::fwrite(text.data(), 1, text.size(), f);
    if (std::fclose(f) != 0) ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
    return path;
}
