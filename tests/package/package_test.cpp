// SPDX-License-Identifier: MIT
// The Debian package as installed (in_container runs this program in a
// container that boots systemd, with the package installed there by dpkg;
// this machine gets nothing): its files where the system looks for them, its services as systemd reads
// them, the logger running with no more rights than its service gives it, the
// sender running from the installed path, and tshark finding the dissector.
// Every program runs inside a test network namespace.
#include "common/position_endpoint.h"
#include "tests/e2e/harness.h"
#include "tests/package/package_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using e2e::Positions;
using package_test::Bytes;
using package_test::lines_of;
using package_test::read_text;
using package_test::run_command;
using package_test::shell_quoted;
using package_test::unit_values;

// The package installs to /usr (scripts/package).
const std::string bin_dir = "/usr/bin";
const std::string unit_dir = "/usr/lib/systemd/system";
const std::string man_dir = "/usr/share/man";
const std::string sysctl_file = "/usr/lib/sysctl.d/50-posreadout.conf";
constexpr uid_t unprivileged = 65534;  // nobody, standing for the service's own user

std::vector<std::string> list(const char* text)
{
    std::vector<std::string> items;
    std::stringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty()) items.push_back(item);
    return items;
}

const std::vector<std::string> programs = list(PACKAGE_PROGRAMS);
const std::vector<std::string> units = list(PACKAGE_UNITS);
const std::vector<std::string> format_pages = list(PACKAGE_FORMAT_PAGES);

bool is_file(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// ---- files ---------------------------------------------------------------------

TEST(Installed, EveryFileWhereTheSystemLooksForIt)
{
    std::vector<std::string> expected = {
        "/etc/posreadout/netstack.cfg",
        "/usr/share/doc/posreadout/copyright",
        "/usr/share/doc/posreadout/changelog.Debian.gz",
        "/usr/share/doc/posreadout/examples/kel.cfg",
        "/usr/share/doc/posreadout/examples/netstack.cfg",
        sysctl_file,
        LUA_PLUGIN,
    };
    for (const std::string& p : programs) {
        expected.push_back(bin_dir + "/" + p);
        expected.push_back(man_dir + "/man1/" + p + ".1.gz");
    }
    for (const std::string& page : format_pages)
        expected.push_back(man_dir + "/man5/" + page + ".gz");
    // The services' own settings: /etc/default/posweb, /etc/default/posmqtt.
    std::vector<std::string> defaults;
    for (const std::string& unit : units) {
        expected.push_back(unit_dir + "/" + unit);
        if (!unit.starts_with("poslog@"))
            defaults.push_back("/etc/default/" + unit.substr(0, unit.find('.')));
    }
    expected.insert(expected.end(), defaults.begin(), defaults.end());
    for (const std::string& path : expected)
        EXPECT_TRUE(is_file(path)) << path;

    // The programs of the package are exactly those built.
    const auto listed = run_command("dpkg -L posreadout");
    ASSERT_EQ(listed.status, 0) << listed.output;
    std::set<std::string> in_bin;
    for (const std::string& line : lines_of(listed.output))
        if (line.starts_with(bin_dir + "/")) in_bin.insert(line.substr(bin_dir.size() + 1));
    EXPECT_EQ(in_bin, std::set<std::string>(programs.begin(), programs.end()));

    // man finds every page by its name.
    for (const std::string& p : programs) {
        const auto found = run_command("man -w 1 " + shell_quoted(p) + " 2>&1");
        EXPECT_EQ(found.output, man_dir + "/man1/" + p + ".1.gz\n") << p;
    }
    for (const std::string& page : format_pages) {
        const std::string name = page.substr(0, page.size() - 2);  // "kel.cfg.5" -> "kel.cfg"
        const auto found = run_command("man -w 5 " + shell_quoted(name) + " 2>&1");
        EXPECT_EQ(found.output, man_dir + "/man5/" + page + ".gz\n") << name;
    }

    // What lies in /etc is the administrator's: dpkg keeps it over upgrades.
    const auto conffiles = run_command("dpkg-query -W -f='${Conffiles}' posreadout");
    EXPECT_NE(conffiles.output.find("/etc/posreadout/netstack.cfg "), std::string::npos) << conffiles.output;
    for (const std::string& path : defaults)
        EXPECT_NE(conffiles.output.find(path + " "), std::string::npos) << conffiles.output;
}

// ---- services -----------------------------------------------------------------

TEST(Installed, UnitsVerifyAndExposeLittle)
{
    ASSERT_FALSE(units.empty());
    for (const std::string& unit : units) {
        const std::string path = unit_dir + "/" + unit;
        // Checks the unit's settings, its programs and its Documentation= pages.
        const auto verified = run_command("systemd-analyze verify " + shell_quoted(path) + " 2>&1");
        EXPECT_EQ(verified.status, 0) << unit << ":\n" << verified.output;
        EXPECT_EQ(verified.output, "") << unit;
        // systemd's own measure of what the service may do: "OK" is below 2.0.
        const auto security = run_command("systemd-analyze security --offline=yes --threshold=20 " +
                                          shell_quoted(path) + " 2>&1");
        EXPECT_EQ(security.status, 0) << unit << ":\n" << security.output;

        // A network-facing service gets no CAP_NET_ADMIN (routes, sniffing):
        // the receive area comes from the sysctl the package ships.
        const std::string text = read_text(path);
        const std::vector<std::string> bind_only{"CAP_NET_BIND_SERVICE"};
        EXPECT_EQ(unit_values(text, "AmbientCapabilities"), bind_only) << unit;
        EXPECT_EQ(unit_values(text, "CapabilityBoundingSet"), bind_only) << unit;
        EXPECT_EQ(unit_values(text, "MemoryMax").size(), 1u) << unit;
        EXPECT_EQ(unit_values(text, "TasksMax").size(), 1u) << unit;

        // The address filter is an example to take out of its comment: the
        // unit with it in force still verifies.
        std::string with_filter;
        int examples = 0;
        for (const std::string& line : lines_of(text)) {
            if (line.starts_with("#IPAddressDeny=") || line.starts_with("#IPAddressAllow=")) {
                with_filter += line.substr(1) + "\n";
                ++examples;
            } else {
                with_filter += line + "\n";
            }
        }
        EXPECT_EQ(examples, 2) << unit << ": an IPAddressDeny= and an IPAddressAllow= example";
        TempDir dir;
        std::ofstream(dir.file(unit), std::ios::binary) << with_filter;
        const auto filtered = run_command("systemd-analyze verify " + shell_quoted(dir.file(unit)) + " 2>&1");
        EXPECT_EQ(filtered.status, 0) << unit << " with its address filter:\n" << filtered.output;
        EXPECT_EQ(filtered.output, "") << unit;
    }
}

// The services ask the kernel for a receive area of their own size without
// CAP_NET_ADMIN: the shipped sysctl raises net.core.rmem_max to it or beyond,
// and the logger with only the unit's capability gets what the limit allows.
TEST(Installed, SysctlRaisesTheLimitToTheReceiveArea)
{
    const std::string value = package_test::sysctl_file_value(read_text(sysctl_file), "net.core.rmem_max");
    ASSERT_FALSE(value.empty()) << sysctl_file;
    EXPECT_GE(std::stoull(value), position_receive_area_bytes);

    const std::string unit = read_text(unit_dir + "/poslog@.service");
    const std::vector<std::string> as_service = package_test::setpriv_as_service(unit, unprivileged);
    ASSERT_FALSE(as_service.empty()) << unit;
    TestNet net = TestNet::lone();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    e2e::ProgramOptions options;
    options.path = "/usr/bin/setpriv";
    options.args = as_service;
    options.args.push_back(bin_dir + "/poslog");
    options.netns = net.machine_ns;
    options.working_dir = dir.path();
    options.env = {{"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
    options.io = e2e::ProgramIo::null_input;
    e2e::Program logger(options);
    ASSERT_TRUE(logger.started());
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    const std::string said = package_test::output_with_receive_area(logger);
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.machine_ns, &said));
    // Where the limit is lower, the logger names the value that mends it:
    // no more than the file sets.
    std::smatch wanted;
    if (std::regex_search(said, wanted, std::regex(R"(set net\.core\.rmem_max to (\d+) or more)"))) {
        EXPECT_GE(std::stoull(value), std::stoull(wanted[1])) << said;
    }
    logger.signal(SIGTERM);
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
}

// The names in a folder that begin with "fout".
std::set<std::string> logs_in(const std::string& folder)
{
    std::set<std::string> names;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::string(e->d_name).starts_with("fout")) names.insert(e->d_name);
        ::closedir(d);
    }
    return names;
}

uid_t owner_of(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// The logger the way poslog@.service runs it: its own user (nobody here),
// exactly the capabilities of the unit, no new privileges, no keyboard, the
// state folder as working directory. Its receive area must be the full 8 MiB,
// SIGTERM must keep every record, and a restart in the same folder must keep
// the log of the run before as fout.1.
TEST(Installed, LoggerRunsWithTheRightsOfItsService)
{
    const std::string unit = read_text(unit_dir + "/poslog@.service");
    ASSERT_FALSE(unit.empty());
    const auto ambient = unit_values(unit, "AmbientCapabilities");
    ASSERT_EQ(ambient.size(), 1u);
    EXPECT_EQ(unit_values(unit, "CapabilityBoundingSet"), ambient);
    EXPECT_EQ(unit_values(unit, "DynamicUser"), std::vector<std::string>{"yes"});
    EXPECT_TRUE(unit_values(unit, "User").empty());
    // What runs below is all the unit runs: the logger itself keeps the earlier logs.
    EXPECT_TRUE(unit_values(unit, "ExecStartPre").empty());
    EXPECT_EQ(unit_values(unit, "ExecStart"), std::vector<std::string>{bin_dir + "/poslog"});
    const std::vector<std::string> as_service = package_test::setpriv_as_service(unit, unprivileged);
    ASSERT_FALSE(as_service.empty()) << "AmbientCapabilities=" << ambient[0];

    TestNet net = TestNet::pair();
    TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const std::string state = dir.file("state");
    ASSERT_EQ(::mkdir(state.c_str(), 0750), 0);
    ASSERT_EQ(::chown(state.c_str(), unprivileged, unprivileged), 0);
    const std::string config = write_netstack_config(dir.path(), net.interface);

    auto start_logger = [&] {
        e2e::ProgramOptions options;
        options.path = "/usr/bin/setpriv";
        options.args = as_service;
        options.args.push_back(bin_dir + "/poslog");
        options.netns = net.logging_ns;
        options.working_dir = state;
        options.env = {{"NETSTACK_CFG", config}};
        options.io = e2e::ProgramIo::null_input;
        return std::make_unique<e2e::Program>(options);
    };

    // The first run, in an empty state folder.
    auto logger = start_logger();
    ASSERT_TRUE(logger->started());
    ASSERT_TRUE(logger->wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger->wait_until_waiting_for_input());
    EXPECT_EQ(logger->output().find("The previous fout"), std::string::npos) << logger->output();

    // The receive area: what net.core.rmem_max allows (the unit has no
    // CAP_NET_ADMIN), and no more word of it than where it is less than asked.
    const std::string said = package_test::output_with_receive_area(*logger);
    EXPECT_TRUE(package_test::has_receive_area_of_the_limit(net.logging_ns, &said));

    TestBroadcaster sender(net.machine_ns);
    constexpr int datagrams = 200;
    Bytes expected;
    for (int i = 0; i < datagrams; ++i) {
        const Bytes b = package_test::position_bytes(float(i), -float(i), 0.5f * float(i), 7.0f);
        expected.insert(expected.end(), b.begin(), b.end());
        ASSERT_TRUE(sender.send(b, net.logging_ip));
    }
    ASSERT_TRUE(logger->wait_for_output(
        [](const std::string& out, const e2e::Screen&) {
            std::size_t n = 0;
            for (std::size_t at = out.find("got 16 byte packet"); at != std::string::npos;
                 at = out.find("got 16 byte packet", at + 1))
                ++n;
            return n >= datagrams;
        },
        "a line for every datagram"));
    logger->signal(SIGTERM);
    EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
    EXPECT_NE(logger->output().find("Terminating program"), std::string::npos);
    EXPECT_EQ(e2e::read_bytes(state + "/fout"), expected);
    EXPECT_EQ(owner_of(state + "/fout"), unprivileged) << "the log belongs to the service's user";

    // A restart (systemctl restart, a reboot): the log of the first run is kept.
    logger = start_logger();
    ASSERT_TRUE(logger->started());
    ASSERT_TRUE(logger->wait_for_output("Opening UDP Socket"));
    // The line comes after the socket's, through the console's writer.
    EXPECT_TRUE(logger->wait_for_output("The previous fout is kept as fout.1\n")) << logger->output();
    ASSERT_TRUE(logger->wait_until_waiting_for_input());
    logger->signal(SIGTERM);
    EXPECT_EQ(logger->wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(logs_in(state), (std::set<std::string>{"fout", "fout.1", "fout.1.status", "fout.1.time", "fout.status",
                                                     "fout.time"}));
    EXPECT_EQ(e2e::read_bytes(state + "/fout.1"), expected);
    EXPECT_EQ(e2e::read_bytes(state + "/fout.1.time").size(), expected.size() / 2) << "a time for each record";
    EXPECT_EQ(e2e::read_bytes(state + "/fout"), Bytes{});
    EXPECT_EQ(e2e::read_bytes(state + "/fout.time"), Bytes{});
    for (const char* name : {"fout", "fout.1", "fout.time", "fout.1.time"})
        EXPECT_EQ(owner_of(state + "/" + name), unprivileged) << name;
}

// ---- the sender from the installed path ---------------------------------------

TEST(Installed, SenderBroadcastsTheDemoCard)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::PositionReceiver receiver{net.logging_ns};
    ASSERT_TRUE(receiver.ok());
    e2e::Program sender(e2e::possend_options({.path = bin_dir + "/possend",
                                              .netns = net.machine_ns,
                                              .dir = dir.path(),
                                              .interface = net.interface,
                                              .card = "demo"}));
    ASSERT_TRUE(e2e::possend_into_loop(sender));

    const std::optional<Positions> first = receiver.next();
    ASSERT_TRUE(first) << "no datagram from the installed possend";
    EXPECT_EQ(first->length, 16u);
    EXPECT_EQ(first->source_port, 1001);
    // The demo card's encoders move by themselves.
    ASSERT_TRUE(receiver.wait_for([&](const Positions& p) { return p.bytes != first->bytes; },
                                  "the demo axes moving"));
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));
}

// The example configurations the package installs, every key of the stack's
// file taken out of its comment: the installed sender reads them without a
// warning or an error and broadcasts what the example scales give.
TEST(Installed, ExampleConfigurationsStartTheSenderCleanly)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};
    e2e::PositionReceiver receiver{net.logging_ns};
    ASSERT_TRUE(receiver.ok());

    const std::string setup = read_text("/usr/share/doc/posreadout/examples/kel.cfg");
    ASSERT_FALSE(setup.empty());
    std::ofstream(dir.file("kel.cfg"), std::ios::binary) << setup;

    // "#ttl = 254" -> "ttl = 254"; the interface and the address are this test's.
    const std::regex commented_key(R"(^#([a-z_]+) = (.*)$)");
    const std::regex key_in_force(R"(^([a-z_]+) = .*$)");
    std::set<std::string> keys;
    std::string config;
    for (const std::string& line : lines_of(read_text("/etc/posreadout/netstack.cfg"))) {
        std::smatch m;
        if (std::regex_match(line, m, key_in_force)) keys.insert(m[1]);
        if (!std::regex_match(line, m, commented_key)) {
            config += line + "\n";
            continue;
        }
        const std::string key = m[1];
        keys.insert(key);
        std::string value = m[2];
        if (key == "interface")
            value = net.interface;
        else if (key == "my_ip")
            value = net.machine_ip;
        config += key + " = " + value + "\n";
    }
    EXPECT_EQ(keys, (std::set<std::string>{"interface", "my_ip", "ttl", "max_rate"}))
        << "the example names every key of netstack.cfg(5)";
    const std::string config_path = dir.file("netstack.cfg");
    std::ofstream(config_path, std::ios::binary) << config;

    e2e::Program sender(e2e::possend_options({.path = bin_dir + "/possend",
                                              .netns = net.machine_ns,
                                              .dir = dir.path(),
                                              .card = "sim:" + encoders.path(),
                                              .netstack_cfg = config_path}));
    ASSERT_TRUE(sender.started());
    ASSERT_TRUE(sender.wait_for_output(e2e::possend_report_end));
    EXPECT_TRUE(std::regex_search(sender.output(), std::regex(R"(Errorcode = 0\s)"))) << sender.output();
    EXPECT_EQ(sender.output().find("kel.cfg"), std::string::npos) << sender.output();
    sender.send("k");
    ASSERT_TRUE(sender.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(sender.wait_until_waiting_for_input());
    EXPECT_EQ(sender.output().find(config_path + ":"), std::string::npos) << "a warning about the example:\n"
                                                                          << sender.output();
    sender.send("k");

    // The example's scales: X and Y 2000 counts per inch, Z 1000, W 20.5254 a unit.
    encoders.set_counts(2000, 3000, 1000, 41);
    const float w = static_cast<float>(41.0 / static_cast<double>(20.5254f));
    Positions p;
    EXPECT_TRUE(receiver.wait_for(
        [&](const Positions& d) {
            return e2e::float_near(d.x, 1.0f) && e2e::float_near(d.y, 1.5f) && e2e::float_near(d.z, 1.0f) &&
                   e2e::float_near(d.w, w);
        },
        "X 1, Y 1.5, Z 1, W 41 counts", &p));
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));
}

// The stack configuration as installed holds max_rate = 1000 in force: the
// installed sender reading it (its interface named, as the administrator
// does) leaves at least 1 ms between datagrams, by the kernel's time stamps of
// their arrival.
TEST(Installed, ShippedStackConfigurationCapsTheSender)
{
    const std::string shipped = read_text("/etc/posreadout/netstack.cfg");
    const std::vector<std::string> lines = lines_of(shipped);
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "max_rate = 1000"), 1) << shipped;
    ASSERT_EQ(std::count(lines.begin(), lines.end(), "#interface = eth0"), 1) << shipped;

    TestNet net = TestNet::pair();
    TempDir dir;
    std::string config;
    for (const std::string& line : lines)
        config += (line == "#interface = eth0" ? "interface = " + net.interface : line) + "\n";
    const std::string config_path = dir.file("netstack.cfg");
    std::ofstream(config_path, std::ios::binary) << config;

    e2e::TimedReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());
    // The kernel's time of arrival of the next datagram, in nanoseconds.
    auto arrival = [&receiver]() -> std::int64_t {
        std::int64_t at = -1;
        float x = 0;
        return receiver.next(at, x) ? at : -1;
    };

    e2e::Program sender(e2e::possend_options({.path = bin_dir + "/possend",
                                              .netns = net.machine_ns,
                                              .dir = dir.path(),
                                              .card = "demo",
                                              .netstack_cfg = config_path}));
    ASSERT_TRUE(e2e::possend_into_loop(sender));
    // The first datagram may leave late, by up to one interval; every gap
    // after it is at least 1 ms.
    constexpr int gaps = 50;
    const std::int64_t first = arrival();
    ASSERT_GE(first, 0) << "the sender broadcasts nothing:\n" << sender.output();
    std::int64_t last = first;
    for (int i = 0; i < gaps; ++i)
        ASSERT_GE(last = arrival(), 0);
    EXPECT_GE(last - first, std::int64_t(gaps - 1) * 1000000) << gaps << " gaps in " << (last - first) / 1000
                                                               << " us";
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));
}

// ---- the dissector among Wireshark's plugins ------------------------------------

TEST(Installed, TsharkFindsTheDissector)
{
    const auto plugins = run_command("tshark -G plugins 2>/dev/null");
    EXPECT_NE(plugins.output.find(LUA_PLUGIN), std::string::npos) << plugins.output;

    // No script named: what decodes the datagram is the installed plugin.
    TempDir dir;
    const std::string capture = dir.file("one.pcap");
    ASSERT_TRUE(
        package_test::write_udp_pcap(capture, {package_test::position_bytes(-1.25f, 2.5f, 0.125f, 42.0f)}));
    const package_test::Dissection d = package_test::dissect(capture, "");
    ASSERT_TRUE(d.ok) << d.output;
    ASSERT_EQ(d.frames.size(), 1u) << d.output;
    EXPECT_EQ(d.frames[0].x, "-1.25");
    EXPECT_EQ(d.frames[0].y, "2.5");
    EXPECT_EQ(d.frames[0].z, "0.125");
    EXPECT_EQ(d.frames[0].w, "42");
    EXPECT_EQ(d.frames[0].expert, "");
}

}  // namespace
