// SPDX-License-Identifier: MIT
// The installed MQTT bridge as its service runs it (the fixture of
// package_steps.sh installs the package before these tests and purges it
// after them): the options of /etc/default/posmqtt are those the program
// takes, and the program, with its service's rights and the options of the
// plain example there, publishes a sender's positions on a real broker in a
// test network namespace.
#include "tests/e2e/harness.h"
#include "tests/e2e/posmqtt_broker.h"
#include "tests/package/package_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::BrokerMessage;
using e2e::ExitStatus;
using package_test::default_options;
using package_test::read_text;
using package_test::run_alone;
using package_test::run_capture;
using package_test::shell_quoted;
using package_test::unit_values;
using package_test::words;

const std::string posmqtt = "/usr/bin/posmqtt";
const std::string unit_path = "/usr/lib/systemd/system/posmqtt.service";
const std::string defaults_path = "/etc/default/posmqtt";
constexpr unsigned unprivileged = 65534;  // nobody, standing for the service's own user

TEST(InstalledPosmqtt, TheDefaultsFileHoldsOptionsTheProgramTakes)
{
    const std::string unit = read_text(unit_path);
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(unit_values(unit, "EnvironmentFile"), std::vector<std::string>{"-" + defaults_path});
    EXPECT_EQ(unit_values(unit, "ExecStart"), std::vector<std::string>{posmqtt + " $POSMQTT_OPTIONS"});
    EXPECT_EQ(unit_values(unit, "RestartPreventExitStatus"), std::vector<std::string>{"2"});

    const package_test::DefaultOptions options = default_options(read_text(defaults_path), "POSMQTT_OPTIONS");
    // As installed, no broker is named: the service fails with bad usage, and
    // says that --broker is wanted, until the administrator names one.
    ASSERT_EQ(options.in_force, std::vector<std::string>{""});
    const auto [status, said] = run_alone(posmqtt, {});
    EXPECT_EQ(status, ExitStatus::exited(2)) << said;
    EXPECT_NE(said.find("--broker"), std::string::npos) << said;

    // Every example is a command line the program takes: it goes on to the
    // password file (missing here) or the network stack (not configured here).
    ASSERT_FALSE(options.examples.empty());
    for (const std::string& example : options.examples) {
        const auto [example_status, example_said] = run_alone(posmqtt, words(example));
        EXPECT_NE(example_status, ExitStatus::exited(2)) << example << ":\n" << example_said;
        EXPECT_EQ(example_said.find("usage:"), std::string::npos) << example << ":\n" << example_said;
        EXPECT_TRUE(example_status == ExitStatus::exited(1) || example_status == ExitStatus::exited(3))
            << example << ":\n"
            << example_said;
    }
}

// The first example of the defaults file, its broker the test's, run with the
// rights of the unit: port 1001 and the full receive area, a position on the
// broker, and a clean "offline" at SIGTERM.
TEST(InstalledPosmqtt, RunsWithTheRightsOfItsService)
{
    const std::string unit = read_text(unit_path);
    const std::vector<std::string> as_service = package_test::setpriv_as_service(unit, unprivileged);
    ASSERT_FALSE(as_service.empty()) << unit;
    const package_test::DefaultOptions defaults = default_options(read_text(defaults_path),
                                                                  "POSMQTT_OPTIONS");
    ASSERT_FALSE(defaults.examples.empty());
    std::vector<std::string> args = words(defaults.examples.front());

    TestNet net = TestNet::pair();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string config = write_netstack_config(dir.path(), net.interface);
    // "--broker broker.shop:1883" -> the test's broker, on the same port.
    std::string topic = "dro";
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--broker") {
            const std::size_t colon = args[i + 1].rfind(':');
            args[i + 1] = net.logging_ip + (colon == std::string::npos ? "" : args[i + 1].substr(colon));
        } else if (args[i] == "--topic") {
            topic = args[i + 1];
        }
    }
    args.insert(args.end(), {"--client-id", "installed"});
    const std::string bridge_status = topic + "/bridge/installed/status";

    e2e::BrokerOptions broker_options;
    broker_options.address = net.logging_ip;
    e2e::Broker broker(net.logging_ns, dir.path(), broker_options);
    ASSERT_TRUE(broker.running());
    e2e::Watcher watcher(net.logging_ns, net.logging_ip, 1883, topic + "/#");
    ASSERT_TRUE(watcher.ok());

    e2e::ProgramOptions options;
    options.path = "/usr/bin/setpriv";
    options.args = as_service;
    options.args.push_back(posmqtt);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.netns = net.logging_ns;
    options.working_dir = dir.path();
    options.env = {{"NETSTACK_CFG", config}};
    options.io = e2e::ProgramIo::null_input;
    e2e::Program bridge(options);
    ASSERT_TRUE(bridge.started());
    // "online" comes once its UDP port is open.
    ASSERT_TRUE(watcher.wait_for_message(bridge_status, "online")) << "posmqtt says:\n"
                                                                   << bridge.output() << "the broker says:\n"
                                                                   << broker.log();

    // The receive area: what net.core.rmem_max allows (the unit has no
    // CAP_NET_ADMIN).
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.logging_ns));

    const int fd = socket_in_netns(net.machine_ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1001);
    ASSERT_EQ(::inet_pton(AF_INET, net.logging_ip.c_str(), &to.sin_addr), 1);
    const package_test::Bytes datagram = package_test::position_bytes(1.5f, -2.25f, 0.125f, 42.0f);
    // A sender is published once it has been live for a second: one datagram
    // every 20 ms for a little longer.
    for (int i = 0; i < 56; ++i) {
        ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
                  16);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the pace of a sender, not a wait
    }
    ::close(fd);
    BrokerMessage m;
    EXPECT_TRUE(watcher.wait_for(
        [&](const BrokerMessage& b) {
            return b.topic == topic + "/" + net.machine_ip + "/position" &&
                   b.payload.starts_with(R"({"x": 1.5, "y": -2.25, "z": 0.125, "w": 42,)");
        },
        "the position sent", &m))
        << "posmqtt says:\n"
        << bridge.output();

    const std::size_t before_end = watcher.count();
    bridge.signal(SIGTERM);
    EXPECT_EQ(bridge.wait_exit(), ExitStatus::exited(0)) << bridge.output();
    EXPECT_TRUE(watcher.wait_for_message(bridge_status, "offline", nullptr, before_end));
}

}  // namespace
