// SPDX-License-Identifier: MIT
// The network changes under a running program: the interface of netstack.cfg
// set down and up, given a new address, deleted and made again (a new
// index), renamed away and back. possend, poslog and posview each follow it
// by name, say once what is wrong, and go on by themselves once it is usable.
// The status port (1002) follows with the positions' port: statuses go out,
// reach fout.status and a receiver's screen again after each change.
#include "tests/e2e/harness.h"

#include "common/status_datagram.h"

#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;  // the harness

// One change of the interface on one side: the commands that break it (run
// one after the other), what the program then says is wrong ("" when it goes
// on as if nothing happened), and the commands that mend it.
struct Change {
    const char* name;
    std::vector<std::string> breaks;
    std::string problem;
    std::vector<std::string> mends;
    std::string config_extra = {};  // more lines of the sender's netstack.cfg
};

// The changes on one side of a fresh pair of namespaces: the machine's
// (`sender_side`) or the logging PC's. The new address ends in .5 or .6.
// Deleting one end of the veth pair deletes both: they are made again with
// new indexes, their addresses and their links up.
std::vector<Change> changes(const TestNet& net, bool sender_side)
{
    const std::string& ns = sender_side ? net.machine_ns : net.logging_ns;
    const std::string& own = sender_side ? net.machine_ip : net.logging_ip;
    const std::string ip = "ip -n " + ns + " ";
    const std::string made_again =
        "ip -n " + net.machine_ns + " link add eth0 index 30 type veth peer name eth0 index 31 netns " +
        net.logging_ns + " && ip -n " + net.machine_ns + " addr add " + net.machine_ip +
        "/24 dev eth0 && ip -n " + net.logging_ns + " addr add " + net.logging_ip + "/24 dev eth0 && ip -n " +
        net.machine_ns + " link set eth0 up && ip -n " + net.logging_ns + " link set eth0 up";
    const std::string new_address = own.substr(0, own.rfind('.') + 1) + (sender_side ? "5" : "6");
    return {
        {"link down, then up", {ip + "link set eth0 down"}, "eth0 is down", {ip + "link set eth0 up"}},
        // A receiver hears the segment whatever its own address.
        {"a new address",
         {ip + "addr del " + own + "/24 dev eth0"},
         sender_side ? "eth0 has no IPv4 address" : "",
         {ip + "addr add " + new_address + "/24 dev eth0"}},
        {"deleted and made again", {ip + "link del eth0"}, "eth0 is gone", {made_again}},
        // With my_ip the sender waits for that address, whatever else the interface has.
        {"my_ip gone, another address, then my_ip back",
         {ip + "addr del " + own + "/24 dev eth0", ip + "addr add " + new_address + "/24 dev eth0"},
         sender_side ? "eth0 does not have my_ip " + own : "",
         {ip + "addr add " + own + "/24 dev eth0"},
         "my_ip = " + own + "\n"},
        {"renamed away, then back",
         {ip + "link set eth0 down", ip + "link set eth0 name eth9", ip + "link set eth9 up"},
         "eth0 is gone",
         {ip + "link set eth9 down", ip + "link set eth9 name eth0", ip + "link set eth0 up"}},
    };
}

constexpr std::size_t change_count = 5;

// A sender's status in millimetres, as a test's own sender sends it.
std::string millimetre_status()
{
    SenderStatus s;
    s.run = 7;
    s.millimetres = true;
    for (std::int32_t& c : s.counts_per_inch)
        c = 1000;
    s.w_counts_per_unit = 1;
    char text[status_datagram_most];
    return std::string(text, write_status(s, text));
}

void run_all(const std::vector<std::string>& commands)
{
    for (const std::string& command : commands)
        ASSERT_EQ(run_setup_command(command), 0) << command;
}

class InterfaceChange : public ::testing::Test {
protected:
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    std::unique_ptr<Program> start_sender(const TestNet& net, TempDir& folder, const std::string& config_extra = "")
    {
        return start_possend({.path = POSSEND_PATH,
                              .netns = net.machine_ns,
                              .dir = folder.path(),
                              .interface = net.interface,
                              .card = "sim:" + encoders.path(),
                              .setup = plain_setup,
                              .config_extra = config_extra,
                              .io = ProgramIo::pipes});
    }
};

// possend without a terminal: one line when it stops sending, one when it
// sends again; the newest positions reach the logging side again.
TEST_F(InterfaceChange, TheSenderFollowsItsInterface)
{
    for (std::size_t i = 0; i < change_count; ++i) {
        TestNet net = TestNet::pair();
        const Change c = changes(net, true)[i];
        SCOPED_TRACE(c.name);
        TempDir folder;
        e2e::PositionReceiver watch(net.logging_ns);
        StampedReceiver statuses(net.logging_ns, 1002);
        encoders.set_counts(0, 0, 0, 0);
        auto sender = start_sender(net, folder, c.config_extra);
        encoders.set_counts(1000, 2000, 3000, 4000);  // counted from where the loop began
        ASSERT_TRUE(watch.wait_for([](const e2e::Positions& p) { return p.x == 1.0f; }, "X 1.0"));

        const std::size_t broken_at = sender->output_size();
        run_all(c.breaks);
        ASSERT_TRUE(sender->wait_for_output("Not sending: " + c.problem + "\n", default_timeout, broken_at));
        run_all(c.mends);
        ASSERT_TRUE(sender->wait_for_output("Sending again: ", default_timeout, broken_at));
        encoders.set_counts(2500, 2000, 3000, 4000);
        ASSERT_TRUE(watch.wait_for([](const e2e::Positions& p) { return p.x == 2.5f; }, "X 2.5, sent anew"));
        // The status goes again too: the one a key sends after the mend arrives.
        sender->send("u");
        ASSERT_TRUE(statuses.wait_for(
            [](const Arrival& a) {
                SenderStatus st;
                return read_status(a.payload, st).empty() && st.millimetres;
            },
            "a status in millimetres, sent after the mend"));
        EXPECT_EQ(count_of(sender->output(), "Not sending: ", broken_at), 1u) << "said once\n" << sender->output();
        sender->send("q");
        EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
    }
}

// poslog on its console and standard error: once when it stops receiving, once
// when it receives again; the sender's datagrams reach fout again.
TEST_F(InterfaceChange, TheLoggerFollowsItsInterface)
{
    for (std::size_t i = 0; i < change_count; ++i) {
        TestNet net = TestNet::pair();
        const Change c = changes(net, false)[i];
        SCOPED_TRACE(c.name);
        TempDir log_dir, folder;
        ProgramOptions lo;
        lo.path = POSLOG_PATH;
        lo.netns = net.logging_ns;
        lo.working_dir = log_dir.path();
        lo.env = {{"NETSTACK_CFG", write_netstack_config(log_dir.path(), net.interface)}};
        lo.io = ProgramIo::apart;
        Program logger(lo);
        ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
        encoders.set_counts(1000, 2000, 3000, 4000);
        auto sender = start_sender(net, folder);
        ASSERT_TRUE(logger.wait_for_output("got 16 byte packet"));

        const std::size_t broken_at = logger.output_size();
        run_all(c.breaks);
        if (!c.problem.empty()) {
            const std::string said = "Not receiving: " + c.problem + "\n";
            ASSERT_TRUE(logger.wait_for_output(said, default_timeout, broken_at));
        }
        run_all(c.mends);
        std::size_t mended_at = broken_at;
        if (!c.problem.empty()) {
            ASSERT_TRUE(logger.wait_for_output("Receiving again on eth0\n", default_timeout, broken_at));
            mended_at = logger.output().find("Receiving again on eth0\n", broken_at);
        }
        // Datagrams sent after the mend are logged.
        const std::size_t log_before = e2e::read_bytes(log_dir.file("fout")).size();
        ASSERT_TRUE(logger.wait_for_output("got 16 byte packet", default_timeout, mended_at + 1));
        ASSERT_TRUE(e2e::wait_for_file_size(log_dir.file("fout"), log_before + 16 * 64));
        // So are the statuses (one a second) in fout.status.
        const std::size_t status_before = e2e::read_bytes(log_dir.file("fout.status")).size();
        ASSERT_TRUE(e2e::wait_for_file_size(log_dir.file("fout.status"), status_before + 1))
            << "no status logged after the mend";
        EXPECT_LE(count_of(logger.output(), "Not receiving: ", broken_at), 1u) << "said once";
        sender->send("q");
        EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
        logger.signal(SIGTERM);
        EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
        EXPECT_GT(e2e::read_bytes(log_dir.file("fout")).size(), log_before) << "logged after the mend";
        if (!c.problem.empty()) {
            // Standard error, which is the journal under the service, has both lines too.
            // In that order; a count of lines not shown may come between.
            const std::string journal = logger.error_output();
            const std::size_t stopped = journal.find("Not receiving: " + c.problem + "\n");
            ASSERT_NE(stopped, std::string::npos) << journal;
            EXPECT_NE(journal.find("\nReceiving again on eth0\n", stopped), std::string::npos) << journal;
        }
    }
}

// posview shows why beside NO SIGNAL, and the positions again once the
// interface is back.
TEST_F(InterfaceChange, AReceiverSaysWhyBesideNoSignal)
{
    for (std::size_t i : {std::size_t{0}, std::size_t{2}, std::size_t{4}}) {  // the receiver's reasons
        TestNet net = TestNet::pair();
        const Change c = changes(net, false)[i];
        SCOPED_TRACE(c.name);
        TempDir folder;
        ProgramOptions o;
        o.path = POSVIEW_PATH;
        o.args = {"--plain", "--ascii"};
        o.netns = net.logging_ns;
        o.env = {{"NETSTACK_CFG", write_netstack_config(folder.path(), net.interface)}};
        Program view(o);
        ASSERT_TRUE(view.wait_for_output("WAITING FOR POSITIONS"));
        {
            TestBroadcaster sender(net.machine_ns, {.interface = "eth0"});
            ASSERT_TRUE(sender.send_positions(1.5f, 2.0f, 3.0f, 4.0f));
        }
        ASSERT_TRUE(view.wait_for_output("from " + net.machine_ip));
        run_all(c.breaks);
        const std::string why = "interface " + c.problem;
        ASSERT_TRUE(view.wait_for_output([&](const std::string&, const Screen& s) { return s.contains(why); },
                                         why));
        EXPECT_TRUE(view.screen().contains("NO SIGNAL")) << view.screen().dump();
        run_all(c.mends);
        ASSERT_TRUE(view.wait_for_output([&](const std::string&, const Screen& s) { return !s.contains(why); },
                                         "the reason gone"));
        TestBroadcaster sender(net.machine_ns, {.interface = "eth0"});
        ASSERT_TRUE(sender.send_positions(7.25f, 2.0f, 3.0f, 4.0f));
        ASSERT_TRUE(view.wait_for_output([](const std::string&, const Screen& s) { return s.contains("7.2500"); },
                                         "X 7.2500"));
        // The status port follows too: a status sent after the mend gives the unit.
        ASSERT_TRUE(sender.send(millimetre_status(), "255.255.255.255", 1002));
        ASSERT_TRUE(sender.send_positions(7.25f, 2.0f, 3.0f, 4.0f));  // a status is taken with what follows it
        ASSERT_TRUE(view.wait_for_output(
            [](const std::string&, const Screen& s) { return s.contains("+7.2500 mm"); }, "X 7.2500 mm"));
        view.send("q");
        EXPECT_EQ(view.wait_exit(), ExitStatus::exited(0));
    }
}

}  // namespace
