// SPDX-License-Identifier: MIT
// The services as systemd runs them: the package installed into a container
// that boots systemd (package_steps.sh rootfs makes its root file system,
// container.h boots it inside the logging namespace of a test network), each
// unit started, fed by possend on the demo card in the machine namespace, and
// stopped. Every test boots a container of its own; nothing of it stays
// behind, and the root file system is never written. Where no container can
// boot, the tests are skipped and say why.
#include "tests/e2e/harness.h"
#include "tests/e2e/posmqtt_broker.h"
#include "tests/e2e/posweb_client.h"
#include "tests/package/container.h"
#include "tests/package/package_support.h"

#include <arpa/inet.h>
#include <glob.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using package_test::Container;
using package_test::default_options;
using package_test::lines_of;
using package_test::read_text;
using package_test::run_command;
using package_test::shell_quoted;
using package_test::wait_for_path;

// CAP_NET_BIND_SERVICE alone, as /proc/PID/status shows a capability set.
const std::string bind_service_only = "0000000000000400";

std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

// One field of /proc/PID/status ("CapEff" -> "0000000000000400").
std::string status_field(const std::string& status, const std::string& name)
{
    for (const std::string& line : lines_of(status))
        if (line.starts_with(name + ":")) return trimmed(line.substr(line.find_first_not_of(":\t ", name.size())));
    return "";
}

// The packets a namespace's eth0 has sent, by its own counter.
unsigned long long sent_by(const std::string& netns)
{
    const auto counter =
        run_command("ip netns exec " + shell_quoted(netns) + " cat /sys/class/net/eth0/statistics/tx_packets");
    return std::stoull("0" + trimmed(counter.output));
}

class Services : public ::testing::Test {
protected:
    void SetUp() override
    {
        const package_test::Rootfs rootfs = package_test::container_rootfs(PACKAGE_WORK_DIR);
        if (rootfs.path.empty()) GTEST_SKIP() << rootfs.skipped;
        const std::string deb = package_test::package_deb(PACKAGE_WORK_DIR);
        ASSERT_FALSE(deb.empty()) << "no package built in " PACKAGE_WORK_DIR "/build";
        root_ = rootfs.path;
        container_ = std::make_unique<Container>(rootfs.path, net_.logging_ns, deb);
        if (!container_->booted()) GTEST_SKIP() << "no container boots on this machine: " << container_->why();
        // Up and running. Several containers booting at once on a busy machine
        // have now and then left one of systemd's own start-up units failed
        // ("degraded"): that is told, not taken for a fault of the package.
        const auto state = container_->run("systemctl is-system-running");
        const std::string failed =
            container_->run("systemctl --failed --no-pager; journalctl -p warning -o cat --no-pager").output;
        ASSERT_TRUE(state.output == "running\n" || state.output == "degraded\n") << state.output << failed;
        if (state.output != "running\n") std::cerr << "the container's start was degraded:\n" << failed;
        // Its dependencies are in the root file system: no network needed.
        const auto installed = container_->run("dpkg -i /run/posreadout.deb");
        ASSERT_EQ(installed.status, 0) << installed.output;
        // Its postinst applies the sysctl (which a container cannot write) without a word.
        EXPECT_EQ(installed.output.find("postinst"), std::string::npos) << installed.output;
        // What the administrator does first: name the interface.
        const auto named = container_->run("sed -i 's/^#interface = eth0$/interface = eth0/' "
                                           "/etc/posreadout/netstack.cfg && grep -x 'interface = eth0' "
                                           "/etc/posreadout/netstack.cfg");
        ASSERT_EQ(named.status, 0) << named.output;
    }

    void TearDown() override
    {
        if (!container_) return;
        EXPECT_TRUE(container_->stop());
        // What the container changed was in memory only.
        struct stat st {};
        EXPECT_NE(::lstat((root_ + "/usr/bin/poslog").c_str(), &st), 0) << "the root file system was written";
    }

    // possend on the demo card in the machine namespace, at most 1000 datagrams
    // a second (as the shipped netstack.cfg has it).
    std::unique_ptr<e2e::Program> start_sender()
    {
        return e2e::start_possend({.path = POSSEND_PATH,
                                   .netns = net_.machine_ns,
                                   .dir = dir_.path(),
                                   .interface = net_.interface,
                                   .card = "demo",
                                   // Positions only: every frame on the link is one the logger
                                   // must record in fout.
                                   .config_extra = "max_rate = 1000\nstatus_port = 0\n"});
    }

    // Sets the options of /etc/default/NAME: the line in force replaced.
    ::testing::AssertionResult set_options(const std::string& service, const std::string& options)
    {
        const std::string variable = service == "posweb" ? "POSWEB_OPTIONS" : "POSMQTT_OPTIONS";
        const auto set = container_->run("sed -i " + shell_quoted("s|^" + variable + "=.*$|" + variable + "=\"" +
                                                                  options + "\"|") +
                                         " /etc/default/" + service + " && grep -c '^" + variable +
                                         "=' /etc/default/" + service);
        if (set.status != 0 || set.output != "1\n") return ::testing::AssertionFailure() << set.output;
        return ::testing::AssertionSuccess();
    }

    // The first example of a defaults file (POSWEB_OPTIONS="--listen 0.0.0.0:80").
    std::string first_example(const std::string& service)
    {
        const auto options = default_options(read_text(container_->path("/etc/default/" + service)),
                                             service == "posweb" ? "POSWEB_OPTIONS" : "POSMQTT_OPTIONS");
        return options.examples.empty() ? "" : options.examples.front();
    }

    ::testing::AssertionResult systemctl(const std::string& arguments)
    {
        const auto done = container_->run("systemctl " + arguments);
        if (done.status != 0) return ::testing::AssertionFailure() << "systemctl " << arguments << ":\n" << done.output;
        return ::testing::AssertionSuccess();
    }

    TestNet net_ = TestNet::pair();
    TempDir dir_;
    std::string root_;
    std::unique_ptr<Container> container_;
};

// ---- poslog@shop ----------------------------------------------------------------

TEST_F(Services, LoggerRecordsAllThatWasSentAsItsDynamicUserAndKeepsTheLogOverARestart)
{
    const std::string unit = "poslog@shop.service";
    ASSERT_TRUE(systemctl("enable --now " + unit));
    // The logger opens its port before its log: once fout is there, every
    // datagram sent reaches it.
    const std::string state = container_->path("/var/lib/private/poslog/shop");
    ASSERT_TRUE(wait_for_path(state + "/fout"));

    const unsigned long long before = sent_by(net_.machine_ns);
    auto sender = start_sender();
    ASSERT_TRUE(e2e::wait_for_file_size(state + "/fout", 16 * 300));
    sender->send("q");
    ASSERT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    const unsigned long long sent = sent_by(net_.machine_ns) - before;
    ASSERT_GE(sent, 300u);
    ASSERT_TRUE(e2e::wait_for_file_size(state + "/fout", 16 * sent));

    // Its own user, only the capability its unit names, a read-only system.
    const std::string pid = container_->property(unit, "MainPID");
    const std::string status = container_->run("cat /proc/" + pid + "/status").output;
    const std::string uids = status_field(status, "Uid");  // real, effective, saved, file system
    const unsigned long uid = std::stoul("0" + uids.substr(0, uids.find('\t')));
    EXPECT_GE(uid, 61184u) << "not a dynamic user:\n" << status;
    EXPECT_LE(uid, 65519u) << "not a dynamic user:\n" << status;
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_EQ(status_field(status, set), bind_service_only) << set << "\n" << status;
    EXPECT_EQ(status_field(status, "NoNewPrivs"), "1");
    const auto writes = container_->run("nsenter -t " + pid +
                                        " -m sh -c 'for d in /usr /etc /var/lib/poslog/shop; do "
                                        "touch $d/.posreadout-test && echo $d writable; done'");
    EXPECT_NE(writes.output.find("'/usr/.posreadout-test': Read-only file system"), std::string::npos)
        << writes.output;
    EXPECT_NE(writes.output.find("'/etc/.posreadout-test': Read-only file system"), std::string::npos)
        << writes.output;
    EXPECT_NE(writes.output.find("/var/lib/poslog/shop writable"), std::string::npos) << writes.output;
    EXPECT_EQ(e2e::count_of(writes.output, "writable"), 1u) << writes.output;
    container_->run("rm -f /var/lib/poslog/shop/.posreadout-test");

    ASSERT_TRUE(systemctl("stop " + unit));
    EXPECT_EQ(container_->property(unit, "Result"), "success");
    EXPECT_EQ(container_->property(unit, "ExecMainStatus"), "0");

    // Whole records, every datagram sent while it ran, in a file of its user.
    const e2e::Bytes log = e2e::read_bytes(state + "/fout");
    EXPECT_EQ(log.size(), 16 * sent) << sent << " datagrams sent";
    for (std::size_t at = 0; at + 16 <= log.size(); at += 16)
        for (std::size_t axis = 0; axis < 4; ++axis)
            ASSERT_TRUE(std::isfinite(e2e::float_from_le(&log[at + 4 * axis]))) << "record " << at / 16;
    struct stat st {};
    ASSERT_EQ(::stat((state + "/fout").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);

    // Not a line a datagram in the journal.
    const std::string journal = container_->run("journalctl -o cat -u " + unit).output;
    EXPECT_EQ(journal.find("byte packet"), std::string::npos) << journal;
    EXPECT_LT(lines_of(journal).size(), 30u) << journal;

    // Started again: the log of the run before is fout.1.
    ASSERT_TRUE(systemctl("start " + unit));
    ASSERT_TRUE(wait_for_path(state + "/fout.1"));
    ASSERT_TRUE(wait_for_path(state + "/fout"));
    ASSERT_TRUE(systemctl("stop " + unit));
    EXPECT_EQ(e2e::read_bytes(state + "/fout.1"), log);
    EXPECT_EQ(e2e::read_bytes(state + "/fout"), e2e::Bytes{});
    EXPECT_EQ(container_->property(unit, "ExecMainStatus"), "0");
}

// poslog's own messages are in the journal (its standard error; its line per
// datagram goes to /dev/null with its standard output): the log kept at a
// restart and the kernel's drops in all at every end.
TEST_F(Services, LoggerTellsTheJournalTheLogItKeptAndTheDrops)
{
    const std::string unit = "poslog@shop.service";
    const std::string state = container_->path("/var/lib/private/poslog/shop");
    ASSERT_TRUE(systemctl("start " + unit));
    ASSERT_TRUE(wait_for_path(state + "/fout"));
    // A log with a record in it (an empty one is not kept).
    TestBroadcaster sender(net_.machine_ns);
    ASSERT_TRUE(sender.send_positions(1.5f, -2.25f, 0.125f, 42.0f, net_.logging_ip));
    ASSERT_TRUE(e2e::wait_for_file_size(state + "/fout", 16));
    ASSERT_TRUE(systemctl("stop " + unit));
    ASSERT_TRUE(systemctl("start " + unit));
    ASSERT_TRUE(wait_for_path(state + "/fout.1"));
    auto journal = container_->follow_journal(unit);
    EXPECT_TRUE(journal->wait_for_output("The previous fout is kept as fout.1\n"));
    ASSERT_TRUE(systemctl("stop " + unit));
    EXPECT_TRUE(journal->wait_for_output(
        [](const std::string& out, const e2e::Screen&) {
            return e2e::count_of(out, "0 datagrams dropped by the kernel in all\n") == 2;
        },
        "the drops in all of both runs"));
}

// ---- posweb ---------------------------------------------------------------------

TEST_F(Services, WebReadoutServesTheSenderFromItsDefaultsAndAgainAfterARestart)
{
    // The first example: port 80.
    const std::string example = first_example("posweb");
    ASSERT_EQ(example, "--listen 0.0.0.0:80");
    ASSERT_TRUE(set_options("posweb", example));
    auto journal = container_->follow_journal("posweb.service");
    ASSERT_TRUE(systemctl("start posweb"));
    const std::string listening = "posweb: listening on http://0.0.0.0:80/";
    ASSERT_TRUE(journal->wait_for_output(listening));
    auto sender = start_sender();

    const std::string shown = "\"source\":\"" + net_.machine_ip + "\"";
    const std::string api = shell_quoted("http://" + net_.logging_ip + "/api/positions");
    // A page's WebSocket and /api/positions show the sender live.
    auto served = [&] {
        posweb_test::WebSocketClient page(net_.logging_ns, net_.logging_ip, 80);
        EXPECT_TRUE(page.open()) << page.error();
        EXPECT_TRUE(page.wait_for([&](const std::string& json) { return json.find(shown) != std::string::npos; },
                                  "the sender's positions"));
        const std::string json = posweb_test::curl(net_.logging_ns, api);
        EXPECT_NE(json.find(shown), std::string::npos) << json;
        EXPECT_NE(json.find("\"state\":\"live\""), std::string::npos) << json;
    };
    served();

    // A clean end: status 0, an open page's WebSocket closed as going away.
    posweb_test::WebSocketClient page(net_.logging_ns, net_.logging_ip, 80);
    ASSERT_TRUE(page.open()) << page.error();
    ASSERT_TRUE(systemctl("stop posweb"));
    EXPECT_EQ(container_->property("posweb.service", "Result"), "success");
    EXPECT_EQ(container_->property("posweb.service", "ExecMainStatus"), "0");
    while (page.next()) {
    }
    EXPECT_EQ(page.close_code(), 1001) << page.error();

    ASSERT_TRUE(systemctl("start posweb"));
    ASSERT_TRUE(journal->wait_for_output(
        [&](const std::string& out, const e2e::Screen&) { return e2e::count_of(out, listening) == 2; },
        "posweb listening again"));
    served();
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    ASSERT_TRUE(systemctl("stop posweb"));
}

// ---- posmqtt --------------------------------------------------------------------

TEST_F(Services, MqttBridgePublishesOnTheBrokerOfTheContainer)
{
    ASSERT_EQ(container_->run("systemctl is-active mosquitto").output, "active\n");
    // The first example, its broker the container's own.
    std::string example = first_example("posmqtt");
    ASSERT_EQ(example.find("--broker broker.shop:1883"), 0u) << example;
    example.replace(0, std::strlen("--broker broker.shop"), "--broker 127.0.0.1");
    ASSERT_TRUE(set_options("posmqtt", example + " --client-id shop"));
    // The container's loopback is the logging namespace's.
    e2e::Watcher watcher(net_.logging_ns, "127.0.0.1", 1883, "dro/#");
    ASSERT_TRUE(watcher.ok());

    ASSERT_TRUE(systemctl("start posmqtt"));
    EXPECT_TRUE(watcher.wait_for_message("dro/bridge/shop/status", "online"));
    auto sender = start_sender();
    EXPECT_TRUE(watcher.wait_for([&](const e2e::BrokerMessage& m) { return m.topic == "dro/" + net_.machine_ip + "/position"; },
                                 "the sender's position"));
    EXPECT_TRUE(watcher.wait_for([&](const e2e::BrokerMessage& m) { return m.topic == "dro/" + net_.machine_ip + "/status"; },
                                 "the sender's status"));
    const std::size_t before_stop = watcher.count();
    ASSERT_TRUE(systemctl("stop posmqtt"));
    EXPECT_TRUE(watcher.wait_for_message("dro/bridge/shop/status", "offline", nullptr, before_stop));
    EXPECT_EQ(container_->property("posmqtt.service", "ExecMainStatus"), "0");
    sender->send("q");
    EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
}

// ---- crashes and missing configuration ------------------------------------------

// Each unit's main process killed (SIGKILL) at once: each comes back as its
// Restart= says, after its RestartSec=.
TEST_F(Services, EveryUnitRestartsAfterACrash)
{
    ASSERT_TRUE(set_options("posmqtt", "--broker 127.0.0.1:1883"));
    const std::vector<std::string> units = {"poslog@shop.service", "posweb.service", "posmqtt.service"};
    std::vector<std::unique_ptr<e2e::Program>> journals;
    std::vector<std::string> first_pids;
    for (const std::string& unit : units) {
        ASSERT_EQ(container_->property(unit, "Restart"), "on-failure") << unit;
        journals.push_back(container_->follow_journal(unit));
        ASSERT_TRUE(systemctl("start " + unit));
        first_pids.push_back(container_->property(unit, "MainPID"));
        ASSERT_NE(first_pids.back(), "0") << unit;
    }
    for (const std::string& unit : units)
        ASSERT_TRUE(systemctl("kill --kill-whom=main --signal=SIGKILL " + unit));
    for (std::size_t i = 0; i < units.size(); ++i) {
        EXPECT_TRUE(journals[i]->wait_for_output(
            [](const std::string& out, const e2e::Screen&) {
                const std::size_t killed = out.find("status=9/KILL");
                return killed != std::string::npos && out.find("Started ", killed) != std::string::npos;
            },
            "started again after the kill", e2e::Timeout{20000}))
            << units[i];
        EXPECT_EQ(container_->property(units[i], "NRestarts"), "1") << units[i];
        EXPECT_EQ(container_->property(units[i], "ActiveState"), "active") << units[i];
        EXPECT_NE(container_->property(units[i], "MainPID"), first_pids[i]) << units[i];
    }
}

struct MissingCase {
    const char* name;
    const char* unit;
    const char* take_away;  // shell command in the container
    const char* status;     // ExecMainStatus, as the manual page has it
    const char* said;       // in the unit's journal
};

void PrintTo(const MissingCase& c, std::ostream* out) { *out << c.name; }

class MissingConfiguration : public Services, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingConfiguration, FailsWithItsStatusAndSaysWhy)
{
    const MissingCase& c = GetParam();
    // The bridge's broker named, so that only what a case takes away is missing.
    ASSERT_TRUE(set_options("posmqtt", "--broker 127.0.0.1:1883"));
    const auto taken = container_->run(c.take_away);
    ASSERT_EQ(taken.status, 0) << taken.output;
    auto journal = container_->follow_journal(c.unit);
    ASSERT_TRUE(systemctl(std::string("start ") + c.unit));
    EXPECT_TRUE(journal->wait_for_output(
        [&](const std::string& out, const e2e::Screen&) {
            return out.find(std::string("status=") + c.status + "/") != std::string::npos;
        },
        "the exit"));
    EXPECT_EQ(container_->property(c.unit, "ExecMainStatus"), c.status);
    EXPECT_EQ(container_->property(c.unit, "Result"), "exit-code");
    EXPECT_NE(journal->output().find(c.said), std::string::npos) << journal->output();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Units, MissingConfiguration,
    ::testing::Values(
        // poslog's line per datagram goes nowhere (StandardOutput=null), its
        // messages to standard error as well: the journal.
        MissingCase{"logger_without_netstack_cfg", "poslog@shop.service", "rm /etc/posreadout/netstack.cfg", "3",
                    "/etc/posreadout/netstack.cfg: not found, so no interface configured"},
        MissingCase{"web_without_netstack_cfg", "posweb.service", "rm /etc/posreadout/netstack.cfg", "3",
                    "/etc/posreadout/netstack.cfg: not found, so no interface configured"},
        MissingCase{"bridge_without_netstack_cfg", "posmqtt.service", "rm /etc/posreadout/netstack.cfg", "3",
                    "/etc/posreadout/netstack.cfg: not found, so no interface configured"},
        MissingCase{"bridge_without_a_broker", "posmqtt.service",
                    "sed -i 's/^POSMQTT_OPTIONS=.*/POSMQTT_OPTIONS=\"\"/' /etc/default/posmqtt", "2", "--broker"}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
