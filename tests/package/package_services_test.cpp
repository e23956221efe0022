// SPDX-License-Identifier: MIT
// The installed web readout and MQTT bridge as their services run them
// (in_container runs this program in a container with the package installed
// there): the options of /etc/default/posweb and
// /etc/default/posmqtt are those the programs take, and each program, with its
// service's rights and the options of the first example there, takes a
// sender's positions inside a test network namespace and hands them on (to a
// WebSocket and as JSON; to a real broker), ending cleanly at SIGTERM.
#include "tests/e2e/harness.h"
#include "tests/e2e/posmqtt_broker.h"
#include "tests/e2e/posweb_client.h"
#include "tests/package/package_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::BrokerMessage;
using e2e::ExitStatus;
using package_test::default_options;
using package_test::read_text;
using package_test::run_alone;
using package_test::shell_quoted;
using package_test::unit_values;
using package_test::words;

constexpr unsigned unprivileged = 65534;  // nobody, standing for the service's own user

// A service of the package and what its program does with the options of its
// defaults file, run alone (no stack configuration, no broker, no keyboard).
struct Service {
    const char* name;      // the program and its unit: posweb, posweb.service
    const char* variable;  // the unit's options in /etc/default/NAME
    // As installed: the one line in force ("" where it must be empty, nullptr
    // where any line will do), the status it ends with and a text it says.
    const char* in_force;
    int installed_status;
    const char* installed_says;
    // Every example: the statuses it may end with, a text it says ("" for none).
    std::vector<int> example_statuses;
    const char* example_says;

    std::string program() const { return std::string("/usr/bin/") + name; }
    std::string unit_path() const { return std::string("/usr/lib/systemd/system/") + name + ".service"; }
    std::string defaults_path() const { return std::string("/etc/default/") + name; }
};

void PrintTo(const Service& s, std::ostream* out) { *out << s.name; }

// posweb goes on to the network stack (not configured here: status 3) with
// what is in force and with every example. posmqtt names no broker as
// installed, so its service fails with bad usage and says that --broker is
// wanted until the administrator names one; its examples go on to the
// password file (missing here, 1) or the network stack (3).
const Service posweb{"posweb", "POSWEB_OPTIONS", nullptr, 3, "NO PACKET DRIVER FOUND.", {3},
                     "NO PACKET DRIVER FOUND."};
const Service posmqtt{"posmqtt", "POSMQTT_OPTIONS", "", 2, "--broker", {1, 3}, ""};

class InstalledService : public ::testing::TestWithParam<Service> {};

TEST_P(InstalledService, TheDefaultsFileHoldsOptionsTheProgramTakes)
{
    const Service& s = GetParam();
    const std::string unit = read_text(s.unit_path());
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(unit_values(unit, "EnvironmentFile"), std::vector<std::string>{"-" + s.defaults_path()});
    EXPECT_EQ(unit_values(unit, "ExecStart"),
              std::vector<std::string>{s.program() + " $" + s.variable});
    EXPECT_EQ(unit_values(unit, "RestartPreventExitStatus"), std::vector<std::string>{"2"});

    const package_test::DefaultOptions options = default_options(read_text(s.defaults_path()), s.variable);
    ASSERT_EQ(options.in_force.size(), 1u);
    if (s.in_force) {
        ASSERT_EQ(options.in_force.front(), s.in_force);
    }
    const auto [status, said] = run_alone(s.program(), words(options.in_force.front()));
    EXPECT_EQ(status, ExitStatus::exited(s.installed_status)) << said;
    EXPECT_NE(said.find(s.installed_says), std::string::npos) << said;
    if (s.installed_status != 2) {
        EXPECT_EQ(said.find("usage:"), std::string::npos) << said;
    }

    ASSERT_FALSE(options.examples.empty());
    for (const std::string& example : options.examples) {
        const auto [example_status, example_said] = run_alone(s.program(), words(example));
        bool allowed = false;
        for (int allowed_status : s.example_statuses)
            allowed = allowed || example_status == ExitStatus::exited(allowed_status);
        EXPECT_TRUE(allowed) << s.variable << "=\"" << example << "\": " << example_status << "\n" << example_said;
        EXPECT_EQ(example_said.find("usage:"), std::string::npos) << example << ":\n" << example_said;
        EXPECT_NE(example_said.find(s.example_says), std::string::npos) << example << ":\n" << example_said;
    }
}

INSTANTIATE_TEST_SUITE_P(Package, InstalledService, ::testing::Values(posweb, posmqtt),
                         [](const ::testing::TestParamInfo<Service>& info) { return info.param.name; });

// The first example of a service's defaults file run with the rights of its
// unit, in the logging namespace of a test network, from a folder of its own
// with the stack configured; the test's sender in the machine namespace.
class RunAsService : public ::testing::Test {
protected:
    // The first example's words.
    std::vector<std::string> first_example(const Service& s)
    {
        const package_test::DefaultOptions defaults = default_options(read_text(s.defaults_path()), s.variable);
        EXPECT_FALSE(defaults.examples.empty());
        return defaults.examples.empty() ? std::vector<std::string>{} : words(defaults.examples.front());
    }

    // The program with these arguments as its unit runs it (setpriv with the
    // unit's user, capabilities and no new privileges).
    e2e::ProgramOptions as_service(const Service& s, const std::vector<std::string>& args)
    {
        const std::string unit = read_text(s.unit_path());
        const std::vector<std::string> rights = package_test::setpriv_as_service(unit, unprivileged);
        EXPECT_FALSE(rights.empty()) << unit;
        EXPECT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        e2e::ProgramOptions options;
        options.path = "/usr/bin/setpriv";
        options.args = rights;
        options.args.push_back(s.program());
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.netns = net.logging_ns;
        options.working_dir = dir.path();
        options.env = {{"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
        options.io = e2e::ProgramIo::null_input;
        return options;
    }

    // Datagrams of one position to the logging address, `count` of them
    // `pace` apart (the pace of a sender, not a wait).
    void send_positions(int count, std::chrono::milliseconds pace = std::chrono::milliseconds(0))
    {
        TestBroadcaster sender(net.machine_ns);
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(sender.send_positions(1.5f, -2.25f, 0.125f, 42.0f, net.logging_ip));
            if (pace.count() > 0) std::this_thread::sleep_for(pace);
        }
    }

    TestNet net = TestNet::pair();
    TempDir dir;
};

// posweb on the example's port (80) at the test's address only: port 80 and
// port 1001, the full receive area, the positions of a datagram pushed to a
// WebSocket and served as JSON.
TEST_F(RunAsService, WebReadout)
{
    std::vector<std::string> args = first_example(posweb);
    // "--listen 0.0.0.0:80" -> the same port on the test's address only.
    std::string port = "8080";
    bool listen_given = false;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--listen") {
            port = args[i + 1].substr(args[i + 1].rfind(':') + 1);
            args[i + 1] = net.logging_ip + ":" + port;
            listen_given = true;
        }
    }
    if (!listen_given) args.insert(args.end(), {"--listen", net.logging_ip + ":" + port});
    e2e::Program web(as_service(posweb, args));
    ASSERT_TRUE(web.started());
    const std::string url = "http://" + net.logging_ip + ":" + port + "/";
    ASSERT_TRUE(web.wait_for_output("posweb: listening on " + url + ", receiving positions on " + net.interface +
                                    " port 1001"));
    // The receive area: what net.core.rmem_max allows (the unit has no CAP_NET_ADMIN).
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.logging_ns));

    posweb_test::WebSocketClient ws(net.logging_ns, net.logging_ip, static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(ws.open()) << ws.error();
    send_positions(1);
    const std::string shown = "{\"source\":\"" + net.machine_ip + "\",\"x\":1.5,\"y\":-2.25,\"z\":0.125,\"w\":42,";
    EXPECT_TRUE(ws.wait_for([&](const std::string& json) { return json.starts_with(shown); }, "the datagram's view"))
        << "posweb says:\n"
        << web.output();
    const std::string json = posweb_test::curl(net.logging_ns, shell_quoted(url + "api/positions"));
    EXPECT_TRUE(json.starts_with(shown)) << json;

    web.signal(SIGTERM);
    EXPECT_EQ(web.wait_exit(), ExitStatus::exited(0)) << web.output();
}

// posmqtt with the example's broker replaced by the test's (on the same port):
// port 1001 and the full receive area, a position on the broker, and a clean
// "offline" at SIGTERM.
TEST_F(RunAsService, MqttBridge)
{
    std::vector<std::string> args = first_example(posmqtt);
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

    e2e::Program bridge(as_service(posmqtt, args));
    ASSERT_TRUE(bridge.started());
    // "online" comes once its UDP port is open.
    ASSERT_TRUE(watcher.wait_for_message(bridge_status, "online")) << "posmqtt says:\n"
                                                                   << bridge.output() << "the broker says:\n"
                                                                   << broker.log();
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.logging_ns));

    // A sender is published once it has been live for a second: one datagram
    // every 20 ms for a little longer.
    send_positions(56, std::chrono::milliseconds(20));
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
