// SPDX-License-Identifier: MIT
// Tests of the end-to-end harness itself: the screen interpreter, starting and
// ending programs, and the datagram receiver.
#include "tests/e2e/harness.h"

#include <gtest/gtest-spi.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace {

using namespace e2e;  // the harness

// ---- Screen -----------------------------------------------------------------

struct ScreenCase {
    const char* name;
    // Raw terminal bytes. A hex escape in a literal takes in every hex digit after it, so "\x1b"
    // followed by 7 or 8 has to be split into two literals, as save_restore does.
    std::string bytes;
    // Both count from 1, column first, the reverse of the escape sequence: "\x1b[22;43H" puts text
    // at column 43, row 22.
    int column, row;
    std::string text;
};

// Joins n copies of s; n of 0 or less gives an empty string. In scroll_at_bottom "second" stands
// on row 2, so 23 line feeds reach row 25 and the 24th scrolls once, which brings it to row 1.
std::string repeated(const std::string& s, int n)
{
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// GoogleTest finds this by the type's namespace and prints the case name in failures; without it
// the report would show the object's raw bytes.
void PrintTo(const ScreenCase& c, std::ostream* out) { *out << c.name; }

class ScreenText : public ::testing::TestWithParam<ScreenCase> {};

// Each case checks one place, so a sequence that draws twice appears as two cases. cursor_moves
// starts at column 5, row 5, goes up 2 and right 3, and draws x at 8,3. The cursor is then at
// column 9; down 1 and left 2 puts y at 7,4.
TEST_P(ScreenText, ShowsTextAtItsPlace)
{
    const ScreenCase& c = GetParam();
    Screen screen;
    screen.feed(c.bytes);
    // Reads exactly as many cells as the expected text has. Erased cells read as spaces, so a case
    // about erasing must spell them out: "ab    " checks that four cells after "ab" are empty.
    EXPECT_EQ(screen.text_at(c.column, c.row, static_cast<int>(c.text.size())), c.text) << screen.dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Sequences, ScreenText,
    ::testing::Values(
        ScreenCase{"plain", "hello", 1, 1, "hello"},
        ScreenCase{"crlf", "ab\r\ncd", 1, 2, "cd"},
        ScreenCase{"bare_lf_keeps_column", "ab\ncd", 3, 2, "cd"},
        ScreenCase{"position_H", "\x1b[22;43HY-axis", 43, 22, "Y-axis"},
        ScreenCase{"position_f", "\x1b[5;10fxy", 10, 5, "xy"},
        ScreenCase{"home", "abc\x1b[Hz", 1, 1, "zbc"},
        ScreenCase{"row_only", "\x1b[3Hr", 1, 3, "r"},
        ScreenCase{"clear_screen", "text\x1b[2J", 1, 1, "    "},
        ScreenCase{"clear_keeps_cursor", "ab\x1b[2Jc", 1, 1, "  c"},
        ScreenCase{"erase_below", "abc\r\ndef\x1b[1;2H\x1b[J", 1, 1, "a  "},
        ScreenCase{"erase_below_next_row", "abc\r\ndef\x1b[1;2H\x1b[J", 1, 2, "   "},
        ScreenCase{"erase_to_line_end", "abcdef\x1b[1;3H\x1b[K", 1, 1, "ab    "},
        ScreenCase{"erase_line", "\x1b[10;10Habc\x1b[10;1H\x1b[2K", 10, 10, "   "},
        ScreenCase{"backspace", "abc\bX", 1, 1, "abX"},
        ScreenCase{"bell_ignored", "a\ab", 1, 1, "ab"},
        ScreenCase{"tab", "a\tb", 9, 1, "b"},
        ScreenCase{"colours_ignored", "\x1b[1;31mred\x1b[0m!", 1, 1, "red!"},
        ScreenCase{"cursor_flag_no_text", "\x1b[?25lhid\x1b[?25h", 1, 1, "hid"},
        ScreenCase{"osc_title_skipped", "\x1b]0;title\x07ok", 1, 1, "ok"},
        ScreenCase{"charset_skipped", "\x1b(Bok", 1, 1, "ok"},
        ScreenCase{"report_request_skipped", "\x1b[6nok", 1, 1, "ok"},
        ScreenCase{"intermediate_skipped", "\x1b[3 qok", 1, 1, "ok"},
        ScreenCase{"cursor_moves", "\x1b[5;5H\x1b[2A\x1b[3Cx\x1b[B\x1b[2Dy", 8, 3, "x"},
        ScreenCase{"cursor_moves_second", "\x1b[5;5H\x1b[2A\x1b[3Cx\x1b[B\x1b[2Dy", 7, 4, "y"},
        ScreenCase{"save_restore", "\x1b[3;3H\x1b" "7\x1b[9;9Hq\x1b" "8s", 3, 3, "s"},
        ScreenCase{"wrap_at_80", repeated("a", 80) + "b", 1, 2, "b"},
        ScreenCase{"no_double_line_after_80", repeated("a", 80) + "\r\nc", 1, 2, "c"},
        ScreenCase{"scroll_at_bottom", "first\r\nsecond" + repeated("\n", 24), 1, 1, "second"},
        ScreenCase{"position_clamped", "\x1b[99;99Hz", 80, 25, "z"}),
    [](const ::testing::TestParamInfo<ScreenCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(Screen, SequenceSplitAcrossReads)
{
    // The cuts fall inside both numbers: "2" and "2" must join to row 22, "4" and "3" to column
    // 43. The screen therefore has to keep a half-read sequence, digits included, from one feed to
    // the next.
    Screen screen;
    screen.feed("\x1b[2");
    screen.feed("2;4");
    screen.feed("3Hx");
    EXPECT_EQ(screen.text_at(43, 22, 1), "x");
}

TEST(Screen, CursorShownFlagAndClears)
{
    Screen screen;
    EXPECT_TRUE(screen.cursor_visible());
    screen.feed("\x1b[?25l");
    EXPECT_FALSE(screen.cursor_visible());
    // Clearing leaves the cursor at column 4, after "abc"; the separate "\x1b[H" is what brings it
    // home for the position checks below. That move does not count as a clear.
    screen.feed("abc\x1b[2J\x1b[H\x1b[?25h");
    EXPECT_TRUE(screen.cursor_visible());
    EXPECT_TRUE(screen.blank());
    EXPECT_EQ(screen.clears(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
    EXPECT_EQ(screen.cursor_row(), 1);
}

TEST(Screen, RowsFoundByTheirWholeText)
{
    Screen screen;
    screen.feed("Errorcode = 0   \r\nMath CPU = 3\r\n");
    // The row was written with three spaces at its end and still matches, so trailing spaces do
    // not count.
    EXPECT_EQ(screen.find_row("Errorcode = 0"), 1);
    EXPECT_EQ(screen.find_row("Math CPU = 3"), 2);
    // Part of a row is no match for find_row, and 0 means no row, which cannot be mistaken for a
    // real one as rows count from 1. contains does accept a part.
    EXPECT_EQ(screen.find_row("Math CPU"), 0);
    EXPECT_TRUE(screen.contains("CPU = 3"));
}

// ---- Program ----------------------------------------------------------------

ProgramOptions shell(const std::string& script, ProgramIo io = ProgramIo::terminal)
{
    ProgramOptions options;
    options.path = "/bin/sh";
    // The arguments leave out the program's own name. The script is a single argument, so the
    // shell does all its quoting and splitting.
    options.args = {"-c", script};
    options.io = io;
    return options;
}

TEST(Program, TerminalOutputAndExitStatus)
{
    // The doubled backslash hands \n to the shell's printf, which makes the line feed. Nothing
    // ends the second line, so the output holds a single line break.
    Program p(shell("printf 'one\\ntwo'; exit 3"));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(3));
    // The terminal turns the program's \n into \r\n.
    EXPECT_EQ(p.output(), "one\r\ntwo");
    EXPECT_EQ(p.screen().row_text(1), "one");
    EXPECT_EQ(p.screen().row_text(2), "two");
}

TEST(Program, TerminalIsEightyByTwentyFiveAndControlling)
{
    Program p(shell("stty size; tty; test -t 0 && echo stdin-is-terminal"));
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    Screen screen = p.screen();
    // stty prints rows before columns.
    EXPECT_EQ(screen.row_text(1), "25 80") << screen.dump();
    // rfind with position 0 can match at the very start and nowhere else, so this tests a prefix.
    // The number after it differs from run to run.
    EXPECT_EQ(screen.row_text(2).rfind("/dev/pts/", 0), 0u) << screen.dump();
    EXPECT_EQ(screen.row_text(3), "stdin-is-terminal") << screen.dump();
}

TEST(Program, KeysReachTheProgramAndCtrlCInterrupts)
{
    Program p(
        shell("trap 'echo got-int; exit 5' INT; echo ready; read line; echo \"line=$line\"; "
              "read more; exit 0"));
    // The trap is set before "ready" is printed, so once this text is seen an interrupt runs the
    // trap instead of killing the shell.
    ASSERT_TRUE(p.wait_for_output("ready\r\n"));
    // Enter sends \r; the terminal in its normal mode turns it into the \n that ends the shell's
    // read.
    p.send("abc\r");
    ASSERT_TRUE(p.wait_for_output("line=abc"));
    // The terminal turns this byte into SIGINT for its foreground processes, which works if it is
    // their controlling terminal. The second read keeps the shell waiting for it; exit status 5
    // shows that the trap ran and not the final exit 0.
    p.send("\x03");
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(5));
    EXPECT_TRUE(p.screen().contains("got-int"));
}

TEST(Program, PipesInAndOut)
{
    ProgramOptions options;
    options.path = "/bin/cat";
    options.io = ProgramIo::pipes;
    Program p(options);
    p.send("ping\n");
    ASSERT_TRUE(p.wait_for_output("ping\n"));
    // cat runs until its input ends, so without this the wait below would last until its deadline.
    p.close_input();
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(p.output(), "ping\n");  // no terminal: no \r added
}

TEST(Program, NullInputGivesEndOfInput)
{
    // cat returns at once on an input that is already at its end; with an open, silent input
    // "done" would not be printed.
    Program p(shell("cat; echo done", ProgramIo::null_input));
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(p.output(), "done\n");
}

TEST(Program, StandardOutputAndErrorApartWithInputFromAFile)
{
    TempDir dir;
    const std::string input = dir.file("input");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program opens it.
    std::ofstream(input, std::ios::binary) << "from the file\n";
    ProgramOptions options = shell("cat; echo to-error >&2; echo to-out; exit 3", ProgramIo::apart);
    options.input_file = input;
    Program p(options);
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(3));
    EXPECT_EQ(p.output(), "from the file\nto-out\n");
    EXPECT_EQ(p.error_output(), "to-error\n");
}

TEST(Program, EnvironmentWorkingFolderAndCardSetting)
{
    TempDir dir;
    ProgramOptions options = shell("pwd; echo \"card=$COUNTER_CARD cfg=$NETSTACK_CFG x=$EXTRA\"",
                                   ProgramIo::null_input);
    options.working_dir = dir.path();
    // COUNTER_CARD is left out here to see the default, "none". The shell expands an unset
    // variable to nothing, so "cfg=" does not tell unset from empty.
    options.env = {{"EXTRA", "1"}};
    Program plain(options);
    EXPECT_EQ(plain.wait_exit(), ExitStatus::exited(0));
    // The card setting is never left unset.
    EXPECT_EQ(plain.output(), dir.path() + "\ncard=none cfg= x=1\n");

    // Replaces the whole list, so EXTRA is gone and x comes out empty, while the working folder
    // stays as set above. A card setting given here takes the place of the default.
    options.env = {{"COUNTER_CARD", "sim:/tmp/enc"}, {"NETSTACK_CFG", "/tmp/n.cfg"}};
    Program given(options);
    EXPECT_EQ(given.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(given.output(), dir.path() + "\ncard=sim:/tmp/enc cfg=/tmp/n.cfg x=\n");
}

TEST(Program, RunsInsideTheNamespace)
{
    TestNet net = TestNet::lone();
    struct stat ns {};
    // A network namespace is known by its inode number. The file under /run/netns and the link in
    // /proc name the same one, so the two numbers can be compared.
    ASSERT_EQ(stat(("/run/netns/" + net.machine_ns).c_str(), &ns), 0);
    ProgramOptions options = shell("readlink /proc/self/ns/net", ProgramIo::null_input);
    options.netns = net.machine_ns;
    Program p(options);
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(p.output(), "net:[" + std::to_string(ns.st_ino) + "]\n");
}

TEST(Program, PositionProgramsRefusedOutsideANamespace)
{
    // No such files exist, so nothing could start even if the refusal did not work. Expecting the
    // namespace message also shows that the refusal comes before the attempt to start, which would
    // report "cannot start".
    for (const char* path : {"/nonexistent/possend", "/nonexistent/poslog"}) {
        ProgramOptions options;
        options.path = path;
        auto start = [&] {
            Program p(options);
            EXPECT_FALSE(p.started());
        };
        // Passes if the call adds exactly one non-fatal failure with this text. A failed started()
        // check inside the lambda would be a second one and fail the test.
        EXPECT_NONFATAL_FAILURE(start(), "runs only inside a test network namespace");
    }
}

TEST(Program, MissingProgramIsReported)
{
    ProgramOptions options;
    options.path = "/nonexistent/program";
    auto start = [&] {
        Program p(options);
        EXPECT_FALSE(p.started());
    };
    EXPECT_NONFATAL_FAILURE(start(), "cannot start /nonexistent/program");
}

TEST(Program, SignalEndsIt)
{
    // exec puts sleep in the shell's place, so the signal reaches the process being waited for and
    // no child is left behind.
    Program p(shell("echo ready; exec sleep 100"));
    ASSERT_TRUE(p.wait_for_output("ready"));
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(), ExitStatus::killed_by(SIGTERM));
}

TEST(Program, KilledAtTheDeadline)
{
    Program p(shell("exec sleep 100"));
    // Running out of time does not just end the wait: the program is killed and collected, so the
    // status holds both timed_out and SIGKILL, and running() is false afterwards.
    ExitStatus status = p.wait_exit(std::chrono::milliseconds(100));
    EXPECT_TRUE(status.timed_out);
    EXPECT_EQ(status.signal, SIGKILL);
    EXPECT_FALSE(p.running());
}

TEST(Program, WaitForOutputFailsWhenTheProgramEnds)
{
    // The awaited text does not come, and the wait ends when the program does. Its message carries
    // the output so far, which shows what was printed instead.
    Program p(shell("echo something-else"));
    ::testing::AssertionResult r = p.wait_for_output("never");
    EXPECT_FALSE(r);
    EXPECT_NE(std::string(r.message()).find("ended before"), std::string::npos) << r.message();
    EXPECT_NE(std::string(r.message()).find("something-else"), std::string::npos) << r.message();
}

TEST(Program, SeesAProgramWaitingForAKey)
{
    Program p(shell("echo ready; exec cat"));
    ASSERT_TRUE(p.wait_for_output("ready"));
    // "ready" comes from the shell, before cat has taken its place and begun to read; this wait
    // covers that gap.
    EXPECT_TRUE(p.wait_until_waiting_for_input());
    // Ctrl-D means end of input here because nothing has been typed on the line yet; after other
    // characters it would just hand those over.
    p.send("\x04");  // end of input on a terminal in its normal mode
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
}

struct TerminalCase {
    const char* name;
    const char* script;
    // Whether the terminal settings after the script should equal those before it.
    bool restored;
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class TerminalSettings : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TerminalSettings, ComparedBeforeAndAfter)
{
    Program p(shell(GetParam().script));
    EXPECT_EQ(p.wait_exit(), ExitStatus::exited(0));
    EXPECT_EQ(bool(e2e::same_terminal_settings(p.termios_before(), p.termios_after())), GetParam().restored);
    // O_ASYNC is not part of the termios settings. It belongs to the open terminal and can outlast
    // the program that set it, so it is checked apart, for each script.
    EXPECT_EQ(p.terminal_flags_after() & O_ASYNC, 0);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Scripts, TerminalSettings,
    ::testing::Values(TerminalCase{"untouched", "true", true},
                      TerminalCase{"left_raw", "stty raw -echo", false},
                      TerminalCase{"raw_then_restored", "s=$(stty -g); stty raw -echo; stty \"$s\"",
                                   true}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- Encoder file and receiver ----------------------------------------------

TEST(EncoderFile, FourLittleEndianCountsRewrittenInPlace)
{
    TempDir dir;
    e2e::EncoderFile encoders(dir.file("enc"), 1, -2, 0x01020304, 0);
    // Three of the four counts differ from the starting ones, so a write that did not happen would
    // show. 1000 is 0x3e8, stored as e8 03 00 00; -1 is four ff bytes.
    encoders.set_counts(1000, -1, 0x01020304, 2052);
    std::ifstream in(dir.file("enc"), std::ios::binary);
    // The extra parentheses keep this from being read as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const unsigned char expected[16] = {0xe8, 0x03, 0,    0,    0xff, 0xff, 0xff, 0xff,
                                        0x04, 0x03, 0x02, 0x01, 0x04, 0x08, 0,    0};
    // Appending instead of rewriting would give 32 bytes. The check must also stop the test on a
    // short file, as memcmp reads 16 bytes.
    ASSERT_EQ(bytes.size(), 16u);
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 16), 0);
}

TEST(PositionReceiver, DecodesLittleEndianFloats)
{
    TestNet net = TestNet::pair();
    e2e::PositionReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());
    EXPECT_TRUE(receiver.nothing_within(std::chrono::milliseconds(20)));

    TestBroadcaster sender(net.machine_ns);
    // X = 1.0, Y = 8.625, Z = -2.0, W = 0.0
    const unsigned char first[16] = {0, 0, 0x80, 0x3f, 0, 0, 0x0a, 0x41, 0, 0, 0, 0xc0, 0, 0, 0, 0};
    // The bytes not listed are zero, so this is still a full 16-byte datagram with Y, Z and W at
    // 0.
    const unsigned char second[16] = {0, 0, 0, 0x40};  // X = 2.0
    for (const unsigned char* payload : {first, second})
        ASSERT_TRUE(sender.send(payload, 16, net.logging_ip));

    auto p = receiver.next();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->length, 16u);
    // Exact comparison is right here: the values are sums of powers of two, such as 8.625 = 8 +
    // 0.5 + 0.125, which a float holds without rounding.
    EXPECT_EQ(p->x, 1.0f);
    EXPECT_EQ(p->y, 8.625f);
    EXPECT_EQ(p->z, -2.0f);
    EXPECT_EQ(p->w, 0.0f);
    // next() took the older datagram; latest() moves on to the second, and received() counts both.
    auto newest = receiver.latest();
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->x, 2.0f);
    EXPECT_EQ(receiver.received(), 2u);
}

TEST(PositionReceiver, WaitForReportsTheLastDatagram)
{
    TestNet net = TestNet::pair();
    e2e::PositionReceiver receiver(net.logging_ns);
    TestBroadcaster sender(net.machine_ns);
    const unsigned char payload[16] = {0, 0, 0x80, 0x3f};
    ASSERT_TRUE(sender.send(payload, 16, net.logging_ip));
    e2e::Positions found;
    EXPECT_TRUE(receiver.wait_for([](const e2e::Positions& p) { return p.x == 1.0f; }, "X = 1", &found));
    EXPECT_EQ(found.x, 1.0f);
    ::testing::AssertionResult r = receiver.wait_for([](const e2e::Positions& p) { return p.x == 5.0f; },
                                                     "X = 5", nullptr, std::chrono::milliseconds(20));
    EXPECT_FALSE(r);
    // The first wait already took this datagram, yet the second one still reports it as the last
    // seen, although nothing arrived during its own 20 ms.
    EXPECT_NE(std::string(r.message()).find("X=1 "), std::string::npos) << r.message();
}

// ---- TestBroadcaster ---------------------------------------------------------

struct BroadcasterFailureCase {
    const char* name;
    BroadcasterSetup setup;
    // The text after "cannot ": the step, then the system's reason.
    const char* failure;  // what the test failure it adds says
};

void PrintTo(const BroadcasterFailureCase& c, std::ostream* out) { *out << c.name; }

class BroadcasterSetupFails : public ::testing::TestWithParam<BroadcasterFailureCase> {};

// Every step of the setup is checked: a failed one fails the test once, says
// which step and why, and the socket then sends nothing.
TEST_P(BroadcasterSetupFails, NamesTheStepAndTheReasonAndSendsNothing)
{
    const BroadcasterFailureCase& c = GetParam();
    TestNet net = TestNet::pair();
    // Holds the port in the same namespace, as each namespace has its own ports. This makes the
    // port_held case fail; the other cases do not ask for port 40000.
    TestBroadcaster holder(net.machine_ns, holding_port_alone(40000));
    ASSERT_TRUE(holder.ok());
    e2e::PositionReceiver receiver(net.logging_ns);
    ASSERT_TRUE(receiver.ok());

    ::testing::TestPartResultArray failures;
    // Starts as true, and sent as success, so the checks below pass only if the broadcaster really
    // reported failure.
    bool ok = true;
    ::testing::AssertionResult sent = ::testing::AssertionSuccess();
    {
        ::testing::ScopedFakeTestPartResultReporter catcher(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        TestBroadcaster broadcaster(net.machine_ns, c.setup);
        ok = broadcaster.ok();
        sent = broadcaster.send("x", net.logging_ip);
    }
    // The block above has to end first: while the catcher lives, failures go into the array and
    // not to this test. One entry is required before the first is read.
    ASSERT_EQ(failures.size(), 1);
    // ADD_FAILURE's own first line, then what the broadcaster says.
    EXPECT_EQ(std::string(failures.GetTestPartResult(0).message()),
              "Failed\ntest broadcaster in " + net.machine_ns + ": cannot " + c.failure);
    EXPECT_FALSE(ok);
    EXPECT_FALSE(sent);
    EXPECT_EQ(std::string(sent.message()), "the test broadcaster could not be set up");
    // Nothing reached the other end (a datagram sent would have been waiting by now).
    TestBroadcaster marker(net.machine_ns);
    // Sent after the broken broadcaster's attempt and to the same receiver. If the first datagram
    // to arrive is the 3 bytes of "end", the 1-byte "x" did not go out.
    ASSERT_TRUE(marker.send("end", net.logging_ip));
    const std::optional<e2e::Positions> first = receiver.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->length, 3u);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, BroadcasterSetupFails,
    ::testing::Values(
        BroadcasterFailureCase{"no_such_interface", {.interface = "nosuch0"},
                               "bind to interface nosuch0: No such device"},
        BroadcasterFailureCase{"port_held", {.port = 40000}, "bind to port 40000: Address already in use"},
        BroadcasterFailureCase{"address_of_another_host", {.address = "198.51.100.7"},
                               "bind to 198.51.100.7 port 0: Cannot assign requested address"},
        BroadcasterFailureCase{"no_address", {.address = "machine"},
                               "bind to 'machine', not an IPv4 address: Invalid argument"}),
    [](const ::testing::TestParamInfo<BroadcasterFailureCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST(TestBroadcaster, SendsPositionsAsFourLittleEndianSinglesFromItsPort)
{
    TestNet net = TestNet::pair();
    e2e::PositionReceiver receiver(net.logging_ns);
    TestBroadcaster sender(net.machine_ns, {.port = 1001, .interface = "eth0", .share_port = true});
    ASSERT_TRUE(sender.ok());
    ASSERT_TRUE(sender.send_positions(1.0f, 8.625f, -2.0f, 0.0f));
    const std::optional<e2e::Positions> p = receiver.next();
    ASSERT_TRUE(p);
    const std::array<unsigned char, 16> expected = {0, 0, 0x80, 0x3f, 0, 0, 0x0a, 0x41,
                                                    0, 0, 0,    0xc0, 0, 0, 0,    0};
    EXPECT_EQ(p->bytes, expected);
    EXPECT_EQ(p->length, 16u);
    EXPECT_EQ(p->source_port, 1001);
    // inet_addr gives network byte order, while the receiver reports the address in host order.
    EXPECT_EQ(p->source, ntohl(inet_addr(net.machine_ip.c_str())));
}

TEST(TestBroadcaster, ASendThatCannotGoSaysWhy)
{
    TestNet net = TestNet::pair();
    // Leaving the permission out is not a setup failure, so ok() holds; the refusal comes with the
    // send to a broadcast address.
    TestBroadcaster plain(net.machine_ns, {.broadcast = false});
    ASSERT_TRUE(plain.ok());
    // The segment's broadcast address, which a socket may not send to unless allowed.
    const std::string segment = net.machine_ip.substr(0, net.machine_ip.rfind('.')) + ".255";
    const ::testing::AssertionResult to_broadcast = plain.send("x", segment);
    EXPECT_FALSE(to_broadcast);
    EXPECT_EQ(std::string(to_broadcast.message()),
              "cannot send 1 bytes to " + segment + " port 1001: Permission denied");
    // Text that is no IPv4 address gets its own message, without the byte count, port and system
    // reason of a send that failed.
    const ::testing::AssertionResult to_nowhere = plain.send("x", "logging PC");
    EXPECT_FALSE(to_nowhere);
    EXPECT_EQ(std::string(to_nowhere.message()), "'logging PC' is not an IPv4 address");
}

}  // namespace
