// SPDX-License-Identifier: MIT
// The installed web readout as its service runs it (the fixture of
// package_steps.sh installs the package before these tests and purges it
// after them): the options of /etc/default/posweb are those the program takes,
// and the program, with its service's rights and the options of the example
// there (port 80), serves a sender's positions inside a test network namespace.
#include "tests/e2e/harness.h"
#include "tests/e2e/posweb_client.h"
#include "tests/package/package_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using package_test::default_options;
using package_test::read_text;
using package_test::run_alone;
using package_test::run_capture;
using package_test::shell_quoted;
using package_test::unit_values;
using package_test::words;

const std::string posweb = "/usr/bin/posweb";
const std::string unit_path = "/usr/lib/systemd/system/posweb.service";
const std::string defaults_path = "/etc/default/posweb";
constexpr unsigned unprivileged = 65534;  // nobody, standing for the service's own user

TEST(InstalledPosweb, TheDefaultsFileHoldsOptionsTheProgramTakes)
{
    const std::string unit = read_text(unit_path);
    ASSERT_FALSE(unit.empty());
    EXPECT_EQ(unit_values(unit, "EnvironmentFile"), std::vector<std::string>{"-" + defaults_path});
    EXPECT_EQ(unit_values(unit, "ExecStart"), std::vector<std::string>{posweb + " $POSWEB_OPTIONS"});
    EXPECT_EQ(unit_values(unit, "RestartPreventExitStatus"), std::vector<std::string>{"2"});

    // What is in force as installed and every example: command lines the
    // program takes, so that it goes on to the network stack (not configured
    // here, status 3).
    const package_test::DefaultOptions options = default_options(read_text(defaults_path), "POSWEB_OPTIONS");
    ASSERT_EQ(options.in_force.size(), 1u);
    ASSERT_FALSE(options.examples.empty());
    std::vector<std::string> all = options.in_force;
    all.insert(all.end(), options.examples.begin(), options.examples.end());
    for (const std::string& line : all) {
        const auto [status, said] = run_alone(posweb, words(line));
        EXPECT_EQ(status, ExitStatus::exited(3)) << "POSWEB_OPTIONS=\"" << line << "\":\n" << said;
        EXPECT_EQ(said.find("usage:"), std::string::npos) << line << ":\n" << said;
        EXPECT_NE(said.find("NO PACKET DRIVER FOUND."), std::string::npos) << line << ":\n" << said;
    }
}

// The first example of the defaults file, on the test's address, run with the
// rights of the unit: port 80 and port 1001, the full receive area, the
// positions of a datagram pushed to a WebSocket and served as JSON, and a clean
// end at SIGTERM.
TEST(InstalledPosweb, RunsWithTheRightsOfItsService)
{
    const std::string unit = read_text(unit_path);
    const std::vector<std::string> as_service = package_test::setpriv_as_service(unit, unprivileged);
    ASSERT_FALSE(as_service.empty()) << unit;
    const package_test::DefaultOptions defaults = default_options(read_text(defaults_path), "POSWEB_OPTIONS");
    ASSERT_FALSE(defaults.examples.empty());
    std::vector<std::string> args = words(defaults.examples.front());

    TestNet net = TestNet::pair();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string config = write_netstack_config(dir.path(), net.interface);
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

    e2e::ProgramOptions options;
    options.path = "/usr/bin/setpriv";
    options.args = as_service;
    options.args.push_back(posweb);
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.netns = net.logging_ns;
    options.working_dir = dir.path();
    options.env = {{"NETSTACK_CFG", config}};
    options.io = e2e::ProgramIo::null_input;
    e2e::Program web(options);
    ASSERT_TRUE(web.started());
    const std::string url = "http://" + net.logging_ip + ":" + port + "/";
    ASSERT_TRUE(web.wait_for_output("posweb: listening on " + url + ", receiving positions on " +
                                    net.interface + " port 1001"));

    // The receive area: what net.core.rmem_max allows (the unit has no
    // CAP_NET_ADMIN).
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.logging_ns));

    posweb_test::WebSocketClient ws(net.logging_ns, net.logging_ip,
                                    static_cast<std::uint16_t>(std::stoi(port)));
    ASSERT_TRUE(ws.open()) << ws.error();

    const int fd = socket_in_netns(net.machine_ns, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(1001);
    ASSERT_EQ(::inet_pton(AF_INET, net.logging_ip.c_str(), &to.sin_addr), 1);
    const package_test::Bytes datagram = package_test::position_bytes(1.5f, -2.25f, 0.125f, 42.0f);
    ASSERT_EQ(::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              16);
    ::close(fd);
    const std::string shown = "{\"source\":\"" + net.machine_ip +
                              "\",\"x\":1.5,\"y\":-2.25,\"z\":0.125,\"w\":42,";
    EXPECT_TRUE(
        ws.wait_for([&](const std::string& json) { return json.starts_with(shown); }, "the datagram's view"))
        << "posweb says:\n"
        << web.output();
    const std::string json = posweb_test::curl(net.logging_ns, shell_quoted(url + "api/positions"));
    EXPECT_TRUE(json.starts_with(shown)) << json;

    web.signal(SIGTERM);
    EXPECT_EQ(web.wait_exit(), ExitStatus::exited(0)) << web.output();
}

}  // namespace
