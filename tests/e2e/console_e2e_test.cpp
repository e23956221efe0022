// SPDX-License-Identifier: MIT
// The programs' consoles for real: Ctrl-Z and fg under an interactive shell,
// a console that has gone away, possend without a terminal, the logger's
// previous logs, its failure reasons and its idle wait. Every program runs in
// a namespace of a test network.
#include "tests/e2e/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;  // the harness

// Starts the real programs on terminals, pipes or a null input and judges them by their output,
// exit status, files and terminal settings. The Consoles fixture gives each test its own
// two-machine network, folder and encoder file, and in_namespace turns these into the options of a
// program. Tests then alternate between sending keys or datagrams and waiting for the effect,
// because a key sent too early could reach the wrong reader. The job-control test runs one script
// over the table from job_cases, with a shell between the test and the program.
constexpr int status_row = 22, loop_time_column = 13, mode_column = 43;
const char* const prompt = "ready$ ";

// Returns void because ASSERT_TRUE needs that. A failure leaves only this function, so the caller
// carries on with the failure recorded.
void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
    ASSERT_TRUE(out.good()) << path;
}

std::string file_text(const std::string& path)
{
    const Bytes b = e2e::read_bytes(path);
    return std::string(b.begin(), b.end());
}

// The 30 cells read from column 13 end at column 42, just before the mode text at column 43. The
// anchored pattern makes the figure start exactly at its column.
bool loop_time_shown(const Screen& screen)
{
    static const std::regex loop_time("^[0-9]+\\.[0-9]{3} ms/loop");
    return std::regex_search(screen.text_at(loop_time_column, status_row, 30), loop_time);
}

// The test's sender: a plain socket broadcasting to port 1001 out of eth0.
const BroadcasterSetup out_of_eth0{.interface = "eth0"};

// Makes a 16-byte datagram whose first bytes hold i and whose rest is filler. Datagrams thus
// differ from each other while the logger reports the same size for each.
Bytes numbered(int i)
{
    Bytes b(16, 0x33);
    std::memcpy(b.data(), &i, sizeof i);
    return b;
}

class Consoles : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    // Has to stay below dir, since members are initialised in order of declaration and this path
    // lies in that folder.
    e2e::EncoderFile encoders{dir.file("encoders")};

    ProgramOptions in_namespace(const std::string& path, const std::string& netns, ProgramIo io)
    {
        // Written again on each call, so a program finds the plain setup whatever ran in the
        // folder before.
        write_file(dir.file("kel.cfg"), plain_setup);
        ProgramOptions o;
        o.path = path;
        o.netns = netns;
        o.working_dir = dir.path();
        o.env = {{"COUNTER_CARD", "sim:" + encoders.path()},
                 {"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
        o.io = io;
        return o;
    }

    // An interactive shell with job control on its own terminal, as a user has.
    std::unique_ptr<Program> shell(const std::string& netns)
    {
        // The shell gets the same folder, namespace and environment as a program started directly,
        // and the program typed into it inherits them.
        ProgramOptions o = in_namespace("/bin/bash", netns, ProgramIo::terminal);
        // No start-up files are read, so nothing of the user's own can change the prompt the tests
        // wait for. The -i turns on job control even under a test.
        o.args = {"--norc", "--noprofile", "-i"};
        o.env.push_back({"PS1", prompt});
        o.env.push_back({"TERM", "dumb"});
        o.env.push_back({"HISTFILE", "/dev/null"});
        auto p = std::make_unique<Program>(o);
        // Waiting for the first prompt keeps a test from typing before the shell reads. It is an
        // EXPECT because a function that returns a value cannot use ASSERT.
        EXPECT_TRUE(p->wait_for_output(prompt));
        return p;
    }
};

// ---- Ctrl-Z and fg ------------------------------------------------------------

struct JobCase {
    const char* name;
    std::string command;
    bool in_machine_namespace;
    bool datagram_after_fg;  // one datagram is sent to the logging namespace after fg
    // Takes the program from its start into its loop.
    std::function<void(Program&, TestBroadcaster&)> start;
    // True once the program has drawn its screen again, or shown that it runs
    // on, after fg (from its output after fg); `clears` counts the erased
    // screens before fg.
    std::function<bool(const Screen&, const std::string& output, int clears)> going_again;
    // Keys that act only in the keyboard mode (without Enter), and what they show.
    std::string key;
    // Gets the whole output, unlike going_again, which gets only what came after fg. It may be
    // null when key is empty, as it is not called then.
    std::function<bool(const Screen&, const std::string& output)> key_shown;
};

std::vector<JobCase> job_cases()
{
    return {
        {"possend", POSSEND_PATH, true, false,
         [](Program& p, TestBroadcaster&) {
             ASSERT_TRUE(possend_into_loop(p));
             ASSERT_TRUE(p.wait_for_output(
                 [](const std::string&, const Screen& s) { return loop_time_shown(s); }, "the loop time"));
             // Leaves the mode text on the screen as well, so the redraw after fg has both status
             // texts to restore.
             p.send("d");
             ASSERT_TRUE(p.wait_for_text_at(mode_column, status_row, "Y-axis in diameter mode"));
         },
         [](const Screen& s, const std::string&, int clears) {
             // The old texts may still stand on the screen after fg. Only a further clear shows
             // that they were drawn anew.
             return s.clears() > clears &&
                    s.text_at(mode_column, status_row, 23) == "Y-axis in diameter mode" && loop_time_shown(s);
         },
         "d",
         [](const Screen& s, const std::string&) {
             // The mode was diameter before the stop, so this second d must give radius. The two
             // blanks at the end bring the text to 23 characters and show that the tail of the
             // longer one is gone.
             return s.text_at(mode_column, status_row, 23) == "Y-axis in radius mode  ";
         }},
        {"poslog", POSLOG_PATH, false, true,
         [](Program& p, TestBroadcaster& source) {
             ASSERT_TRUE(p.wait_for_output("Opening UDP Socket"));
             // Here p is the shell, so the wait is for its child, the logger.
             ASSERT_TRUE(p.wait_until_child_waiting_for_input());
             ASSERT_TRUE(source.send(numbered(1)));
             ASSERT_TRUE(p.wait_for_output("got 16 byte packet"));
         },
         // Nothing to draw: its lines go on.
         [](const Screen&, const std::string& output_after_fg, int) {
             // The first datagram gave the same line before the stop, so only the output after fg
             // can prove that the logger runs on.
             return output_after_fg.find("got 16 byte packet") != std::string::npos;
         },
         "", nullptr},
        {"posview", std::string(POSVIEW_PATH) + " --ascii", false, false,
         [](Program& p, TestBroadcaster&) {
             ASSERT_TRUE(p.wait_for_output(
                 [](const std::string&, const Screen& s) { return s.contains("WAITING FOR POSITIONS"); },
                 "WAITING FOR POSITIONS"));
             ASSERT_FALSE(p.screen().cursor_visible());
         },
         [](const Screen& s, const std::string&, int clears) {
             // The shell's own "Stopped" message must have gone with the clear, and the cursor
             // that came back at the stop must be hidden again.
             return s.clears() > clears && s.contains("WAITING FOR POSITIONS") && !s.cursor_visible() &&
                    !s.contains("Stopped");
         },
         "", nullptr},
    };
}

TEST_F(Consoles, CtrlZGivesTheTerminalBackAndFgTakesTheKeysAndTheScreenAgain)
{
    for (const JobCase& c : job_cases()) {
        SCOPED_TRACE(c.name);
        const std::string& netns = c.in_machine_namespace ? net.machine_ns : net.logging_ns;
        auto sh = shell(netns);
        TestBroadcaster source(net.machine_ns, out_of_eth0);
        sh->send(c.command + "\n");
        // An ASSERT inside start leaves only that lambda. This wrapper ends the test as well,
        // instead of going on with a program that never got into its loop.
        ASSERT_NO_FATAL_FAILURE(c.start(*sh, source));
        ASSERT_TRUE(sh->terminal_flags_now() & O_ASYNC) << "the keys are signalled while it runs";

        // Taken before the key is sent, so that the waits below cannot be satisfied by a prompt
        // from earlier output.
        std::size_t from = sh->output_size();
        sh->send("\x1a");  // Ctrl-Z
        ASSERT_TRUE(sh->wait_for_output("Stopped", e2e::default_timeout, from));
        // The prompt after "Stopped" shows that the shell has the terminal back, which the flag
        // and cursor checks below depend on.
        ASSERT_TRUE(sh->wait_for_output(prompt, e2e::default_timeout, from));
        EXPECT_FALSE(sh->terminal_flags_now() & O_ASYNC)
            << "a stopped program must not own the terminal's input";
        EXPECT_TRUE(sh->screen().cursor_visible());

        // Counted while the program is stopped, so any higher number later comes from after fg.
        const int clears = sh->screen().clears();
        from = sh->output_size();
        sh->send("fg\n");
        if (c.datagram_after_fg) {
            ASSERT_TRUE(source.send(numbered(2)));
        }
        ASSERT_TRUE(
            sh->wait_for_output([&](const std::string& out,
                                    const Screen& s) { return c.going_again(s, out.substr(from), clears); },
                                "going on after fg"));
        if (!c.key.empty()) {
            // Without Enter the key gets through only if the program has set its keyboard mode
            // again after fg.
            sh->send(c.key);  // no Enter
            ASSERT_TRUE(sh->wait_for_output(
                [&](const std::string& out, const Screen& s) { return c.key_shown(s, out); },
                "the key acting"));
        }
        from = sh->output_size();
        sh->send("q");  // no Enter
        ASSERT_TRUE(sh->wait_for_output(prompt, e2e::default_timeout, from)) << "q did not end " << c.name;
        // The terminal's echo of this command reads "status $?", so "status 0" can only come from
        // the shell's answer.
        sh->send("echo status $?\n");
        EXPECT_TRUE(sh->wait_for_output("status 0", e2e::default_timeout, from));
        // A plain exit passes on the status of the last command, here the successful echo, hence
        // the 0 expected below.
        sh->send("exit\n");
        EXPECT_EQ(sh->wait_exit(), ExitStatus::exited(0));
    }
}

// ---- A console that has gone away ---------------------------------------------

TEST_F(Consoles, LoggerLogsOnWhenItsConsoleHasGone)
{
    Program logger(in_namespace(POSLOG_PATH, net.logging_ns, ProgramIo::terminal_output_gone));
    // With its output gone the logger cannot be followed by its text, so the test waits until it
    // is reading keys.
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    TestBroadcaster source(net.machine_ns, out_of_eth0);
    Bytes expected;
    for (int i = 0; i < 200; ++i) {
        const Bytes b = numbered(i);
        expected.insert(expected.end(), b.begin(), b.end());
        ASSERT_TRUE(source.send(b));
    }
    // All 200 datagrams, 3200 bytes, must be in the file before q is sent, or the logger could end
    // with some still on their way.
    ASSERT_TRUE(e2e::wait_for_file_size(dir.file("fout"), expected.size()));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
    // The numbers in the datagrams make this comparison fail on a lost, repeated or reordered one,
    // not just on a wrong size.
    EXPECT_EQ(e2e::read_bytes(dir.file("fout")), expected);
    EXPECT_TRUE(e2e::same_terminal_settings(logger.termios_before(), logger.termios_after()));
}

TEST_F(Consoles, SenderSendsOnWhenItsConsoleHasGone)
{
    e2e::PositionReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());
    Program sender(in_namespace(POSSEND_PATH, net.machine_ns, ProgramIo::terminal_output_gone));
    sender.send("kk");  // through both start-up waits
    ASSERT_TRUE(receiver.next()) << "the sender is in its loop";
    // 100 counts are expected as 0.1, which takes 1000 counts per inch for X in plain_setup.
    // Another scale there would need other figures here.
    encoders.set_counts(100, 0, 0, 0);
    ASSERT_TRUE(receiver.wait_for([](const e2e::Positions& p) { return p.x == 0.1f; }, "X 0.1"));
    // A second move shows that the sender is still following the encoder and not just repeating
    // one position.
    encoders.set_counts(200, 0, 0, 0);
    ASSERT_TRUE(receiver.wait_for([](const e2e::Positions& p) { return p.x == 0.2f; }, "X 0.2"));
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));
    EXPECT_TRUE(e2e::same_terminal_settings(sender.termios_before(), sender.termios_after()));
}

// ---- possend without a terminal -----------------------------------------------

TEST_F(Consoles, SenderWithoutATerminalWritesPlainLines)
{
    Program sender(in_namespace(POSSEND_PATH, net.machine_ns, ProgramIo::pipes));
    ASSERT_TRUE(possend_into_loop(sender));
    // The line feed right after the unit also shows that the blanks which pad the figure on a
    // terminal are left out.
    ASSERT_TRUE(sender.wait_for_output(" ms/loop\n"));
    sender.send("d");
    ASSERT_TRUE(sender.wait_for_output("\nY-axis in diameter mode\n"));
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));

    // Lines from the first loop time on: loop times and the mode, nothing else.
    const std::string out = sender.output();
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << "cursor codes without a terminal:\n" << out;
    // Goes back from the first loop time to the start of its line. If no line feed comes before
    // it, rfind gives npos, and adding 1 wraps that to 0, the start of the output.
    const std::size_t first = out.rfind('\n', out.find(" ms/loop\n")) + 1;
    const std::string shown = out.substr(first);
    static const std::regex line("^([0-9]+\\.[0-9]{3} ms/loop|Y-axis in diameter mode)$");
    std::size_t at = 0, lines = 0;
    // Each step takes one finished line, and at ends just past the last line feed. It equals the
    // size only if no unfinished text follows.
    for (std::size_t end; (end = shown.find('\n', at)) != std::string::npos; at = end + 1, ++lines)
        EXPECT_TRUE(std::regex_match(shown.substr(at, end - at), line)) << shown.substr(at, end - at);
    EXPECT_EQ(at, shown.size()) << "an unfinished line";
    // At least one loop time and the mode line. More loop times may come on a slow run, so the
    // count is not exact.
    EXPECT_GE(lines, 2u);
}

// ---- The logger's file --------------------------------------------------------

TEST_F(Consoles, LoggerKeepsThePreviousLogsAndSaysSo)
{
    write_file(dir.file("fout"), "the previous run");
    // With fout.1 taken, the previous log has to move on to fout.2. The checks at the end show
    // that neither old file was overwritten.
    write_file(dir.file("fout.1"), "an older one");
    Program logger(in_namespace(POSLOG_PATH, net.logging_ns, ProgramIo::terminal));
    // The terminal turns the logger's line feed into a carriage return and a line feed.
    ASSERT_TRUE(logger.wait_for_output("The previous fout is kept as fout.2\r\n"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    TestBroadcaster source(net.machine_ns, out_of_eth0);
    ASSERT_TRUE(source.send(numbered(7)));
    ASSERT_TRUE(logger.wait_for_output("got 16 byte packet"));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(e2e::read_bytes(dir.file("fout")), numbered(7));
    EXPECT_EQ(file_text(dir.file("fout.2")), "the previous run");
    EXPECT_EQ(file_text(dir.file("fout.1")), "an older one");
}

// A folder, or a FIFO nobody reads (which would hold the logger), at fout or
// fout.time: refused at once, saying which, before anything is moved.
TEST_F(Consoles, LoggerSaysWhatIsWrongWithTheLogsNames)
{
    struct Case {
        const char* name;
        const char* folder;  // made a folder, or nullptr
        const char* fifo;    // made a FIFO, or nullptr
        std::string says;    // after "cannot open file\n"
    };
    const std::string in = " in " + dir.path();
    const Case cases[] = {
        {"fout a folder", "fout", nullptr, "fout" + in + " is a folder, not a regular file\n"},
        {"fout a FIFO", nullptr, "fout", "fout" + in + " is a FIFO, not a regular file\n"},
        {"fout.time a FIFO", nullptr, "fout.time", "fout.time" + in + " is a FIFO, not a regular file\n"},
        {"both", "fout.time", "fout",
         "fout" + in + " is a FIFO, not a regular file\nfout.time" + in + " is a folder, not a regular file\n"},
    };
    for (const Case& c : cases) {
        if (c.folder != nullptr) ASSERT_EQ(::mkdir(dir.file(c.folder).c_str(), 0755), 0) << c.name;
        if (c.fifo != nullptr) ASSERT_EQ(::mkfifo(dir.file(c.fifo).c_str(), 0644), 0) << c.name;
        Program logger(in_namespace(POSLOG_PATH, net.logging_ns, ProgramIo::null_input));
        EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(1)) << c.name;
        EXPECT_NE(logger.output().find("cannot open file\n" + c.says), std::string::npos)
            << c.name << "\n" << logger.output();
        if (c.folder != nullptr) ::rmdir(dir.file(c.folder).c_str());
        if (c.fifo != nullptr) ::unlink(dir.file(c.fifo).c_str());
    }
}

// ---- The idle logger ----------------------------------------------------------

long voluntary_switches(pid_t pid)
{
    // Linux keeps this count in the process's status file, one name and value per line.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
    // Reached when the process has gone or the line is not there. A real count is never negative.
    return -1;
}

TEST_F(Consoles, IdleLoggerDoesNotWakeUp)
{
    Program logger(in_namespace(POSLOG_PATH, net.logging_ns, ProgramIo::terminal));
    ASSERT_TRUE(logger.wait_for_output("Opening UDP Socket"));
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    TestBroadcaster source(net.machine_ns, out_of_eth0);
    // One datagram is handled first, so the idle time measured is that of a logger that has
    // already worked.
    ASSERT_TRUE(source.send(numbered(1)));
    ASSERT_TRUE(logger.wait_for_output("got 16 byte packet"));
    // The packet line can appear before the logger is back in its wait. Counting from there would
    // include the switch into that wait.
    ASSERT_TRUE(logger.wait_until_waiting_for_input());
    // Asleep in its wait: a wake-up is a voluntary switch. A logger that looks
    // every few milliseconds makes dozens in this idle while; one that waits
    // for something to happen makes none, however long the while is.
    const long before = voluntary_switches(logger.pid());
    // Without this, two failed readings of -1 would be equal and pass as an idle logger.
    ASSERT_GE(before, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(voluntary_switches(logger.pid()), before);
    // The quiet must not come from a logger that hangs, so another datagram has to wake it.
    ASSERT_TRUE(source.send(numbered(2)));
    ASSERT_TRUE(logger.wait_for_output(
        [](const std::string& out, const Screen&) {
            // The first and last match differ only when the line stands in the output at least
            // twice.
            return out.find("got 16 byte packet") != out.rfind("got 16 byte packet");
        },
        "the second datagram"));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
}

// ---- Started in the background --------------------------------------------------

// `PROGRAM > /dev/null &` in an interactive shell: the program runs on
// without touching the terminal's mode (which would stop it), logs in the
// background, and ends on SIGTERM; brought to the foreground it takes the keys.
TEST_F(Consoles, StartedInTheBackgroundItRunsAndEndsOnSigterm)
{
    struct Case {
        const char* name;
        std::string command;
        bool in_machine_namespace;
        bool logs;  // one datagram reaches fout while it runs in the background
        bool fg;    // ended by fg and q instead of SIGTERM
    };
    const Case cases[] = {
        {"possend", POSSEND_PATH, true, false, false},
        {"poslog", POSLOG_PATH, false, true, false},
        {"poslog brought to the foreground", POSLOG_PATH, false, true, true},
        {"posview", std::string(POSVIEW_PATH) + " --ascii", false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(dir.file("fout").c_str());
        ::unlink(dir.file("fout.time").c_str());
        auto sh = shell(c.in_machine_namespace ? net.machine_ns : net.logging_ns);
        sh->send(c.command + " > /dev/null &\n");
        pid_t child = -1;
        ASSERT_TRUE(sh->wait_until_child_waiting_for_input(&child)) << "stopped instead of running on";
        if (c.logs) {
            TestBroadcaster source(net.machine_ns, out_of_eth0);
            ASSERT_TRUE(source.send(numbered(5)));
            ASSERT_TRUE(e2e::wait_for_file_size(dir.file("fout"), 16));
            EXPECT_EQ(e2e::read_bytes(dir.file("fout")), numbered(5));
        }
        std::size_t from = sh->output_size();
        if (c.fg) {
            sh->send("fg\n");
            // A job that runs gets no signal from fg: it finds itself in the
            // foreground and takes the keyboard mode (its input signalled).
            for (int look = 0; look < 2000 && !(sh->terminal_flags_now() & O_ASYNC); ++look)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ASSERT_TRUE(sh->terminal_flags_now() & O_ASYNC) << "the keys after fg";
            sh->send("q");  // no Enter
            ASSERT_TRUE(sh->wait_for_output(prompt, e2e::default_timeout, from));
            sh->send("echo status $?\n");
        } else {
            sh->send("kill -TERM %1; wait %1; echo status $?\n");
        }
        EXPECT_TRUE(sh->wait_for_output("status 0", e2e::default_timeout, from));
        EXPECT_EQ(sh->output().find("Stopped"), std::string::npos) << sh->output();
        sh->send("exit\n");
        EXPECT_EQ(sh->wait_exit(), ExitStatus::exited(0));
        EXPECT_TRUE(e2e::same_terminal_settings(sh->termios_before(), sh->termios_after()));
    }
}

// ---- A crash ------------------------------------------------------------------

// SIGSEGV or SIGABRT: the terminal is put back as it was found, and the
// program dies of the same signal (its parent and a core dump see the crash).
TEST_F(Consoles, CrashPutsTheTerminalBackAndDiesOfItsSignal)
{
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &before), 0);
    rlimit none = before;
    none.rlim_cur = 0;  // no core files from the test's crashes
    ASSERT_EQ(::setrlimit(RLIMIT_CORE, &none), 0);
    for (const int sig : {SIGSEGV, SIGABRT}) {
        SCOPED_TRACE(strsignal(sig));
        Program sender(in_namespace(POSSEND_PATH, net.machine_ns, ProgramIo::terminal));
        ASSERT_TRUE(possend_into_loop(sender));
        sender.signal(sig);
        EXPECT_EQ(sender.wait_exit(), ExitStatus::killed_by(sig));
        EXPECT_TRUE(e2e::same_terminal_settings(sender.termios_before(), sender.termios_after()));
        EXPECT_FALSE(sender.terminal_flags_after() & O_ASYNC);
    }
    ::setrlimit(RLIMIT_CORE, &before);
}

// ---- A slow console -----------------------------------------------------------

// The logger's console through a reader that takes about 40 KB a second (a
// serial line, a slow ssh link), with a pipe of one page between: at the end
// the lines still waiting are left out and counted, and the last messages
// arrive, every line whole.
TEST_F(Consoles, LoggerOnASlowConsoleStillSaysItsLastLines)
{
    const std::string console = dir.file("console");
    ASSERT_EQ(::mkfifo(console.c_str(), 0600), 0);
    // Read and write: the logger's shell opens it at once, and the test reads
    // on after the logger has gone.
    const int reader = ::open(console.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_GE(::fcntl(reader, F_SETPIPE_SZ, 4096), 0);
    std::string out;
    auto read_some = [&](std::size_t most) {
        char bytes[4096];
        const ssize_t n = ::read(reader, bytes, most < sizeof bytes ? most : sizeof bytes);
        if (n > 0) out.append(bytes, static_cast<std::size_t>(n));
        return n > 0;
    };
    ProgramOptions o = in_namespace("/bin/sh", net.logging_ns, ProgramIo::null_input);
    o.args = {"-c", std::string("exec ") + POSLOG_PATH + " > console 2>&1"};
    Program logger(o);
    while (out.find("Opening UDP Socket") == std::string::npos) {
        pollfd in{reader, POLLIN, 0};
        ASSERT_GT(::poll(&in, 1, 10'000), 0) << out;
        read_some(4096);
    }
    ASSERT_TRUE(logger.wait_until_waiting_for_input());

    // Far more lines than the console takes: most are left out while it runs.
    TestBroadcaster source(net.machine_ns, out_of_eth0);
    for (int i = 0; i < 20'000; ++i)
        ASSERT_TRUE(source.send(numbered(i)));
    ASSERT_TRUE(e2e::wait_for_file_size(dir.file("fout"), 5'000 * 16));
    logger.signal(SIGTERM);
    // 2 KB every 50 ms, until the logger has gone and nothing is left.
    for (;;) {
        const bool ended = !logger.running();
        if (!read_some(2048) && ended) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::close(reader);
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));

    const std::size_t records = e2e::read_bytes(dir.file("fout")).size() / 16;
    static const std::regex line(
        "got 16 byte packet|([0-9]+) lines? not shown|[0-9]+ datagrams? dropped by the kernel( in all)?|"
        "\a\r|Terminating program|Warning: .*");
    // The lines from the loop on (the stack's start-up report before).
    std::size_t shown = 0, not_shown = 0, at = out.find("Opening UDP Socket\n") + 19;
    for (std::size_t end; (end = out.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string text = out.substr(at, end - at);
        std::smatch m;
        EXPECT_TRUE(std::regex_match(text, m, line)) << "a broken line: \"" << text << "\"";
        if (text == "got 16 byte packet") ++shown;
        if (m[1].matched) not_shown += std::stoul(m[1].str());
    }
    EXPECT_EQ(at, out.size()) << "the output ends in the middle of a line: " << out.substr(at);
    EXPECT_NE(out.find("\a\r\nTerminating program\n"), std::string::npos) << out.substr(out.size() - 300);
    EXPECT_NE(out.find("dropped by the kernel in all\n"), std::string::npos);
    EXPECT_GT(not_shown, 0u);
    EXPECT_EQ(shown + not_shown, records) << "every record is a line shown or counted";
}

}  // namespace
