// SPDX-License-Identifier: MIT
// The receiver tools end to end. posview in a real terminal (a tmux pane, read
// back with capture-pane) and in the harness's pseudo-terminal, inside test
// network namespaces, fed by sockets of the machine namespace; posdump on log
// files on disk (it needs no network).
#include "tests/e2e/harness.h"
#include "tests/e2e/tmux_pane.h"
#include "tests/support/shell_quote.h"
#include "tools/posview/display.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;  // the harness
using Clock = std::chrono::steady_clock;

std::uint32_t address_of(const std::string& dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted.c_str(), &a);
    return ntohl(a.s_addr);
}

// ---- a sender of position datagrams ----------------------------------------

// The test's sender: a plain socket on port 1001 (shared) in the machine
// namespace, bound to one of its addresses (or to any), broadcasting out of
// eth0 as possend does.
BroadcasterSetup sender_from(const std::string& address = "")
{
    return {.port = 1001, .address = address, .interface = "eth0", .share_port = true};
}

// ---- what the pane should show ----------------------------------------------

// The display's own rendering of a state on a terminal of that size.
struct Expected {
    // The layout says which rows hold what, and the frame holds the text composed for that same
    // layout. The two belong together: a row number taken from one layout means nothing in a frame
    // composed for another.
    Layout layout;
    Frame frame;
};

// Runs the display's own choose_layout and compose, so an expectation built here follows a change
// of the rendering by itself. The rows written out as text in the tests below pin the exact
// wording and columns. Size and plain flag must match how the pane was started, or the rows cannot
// agree.
Expected expected_display(int columns, int rows, const FeedView& state, bool plain = false)
{
    Expected e;
    e.layout = choose_layout(columns, rows, plain);
    compose(e.frame, e.layout, state);
    return e;
}

// Builds the part of the feed's state that the digit rows depend on. Without a sender the address
// keeps its default; the tests then check the status and banner rows as text, since digits_shown
// does not look at them.
FeedView state_of(Liveness liveness, float x, float y, float z, float w, const std::string& sender = "")
{
    FeedView s;
    s.selected.liveness = liveness;
    s.selected.position = PositionPacket{{x, y, z, w}};
    if (!sender.empty()) s.selected.address = address_of(sender);
    return s;
}

// True when the rows of the digits (axis letters, numbers, any large message
// over them) are on the screen exactly as the display renders them.
bool digits_shown(const std::vector<std::string>& screen, const Expected& e)
{
    const Layout& l = e.layout;
    // axis_row[3] is the first row of the fourth axis. Large digits go on for glyph_height *
    // scale.y rows from there, hence the minus one: starting at row 20 and 6 rows high, the last
    // would be row 25. In plain layouts the axis is that one row.
    const int last = l.big ? l.axis_row[3] + glyph_height * l.scale.y - 1 : l.axis_row[3];
    // Rows count from 1 as on a terminal, while the captured vector counts from 0. A capture with
    // too few rows counts as not shown instead of being read past its end. The rows between two
    // axes are compared as well, so leftovers there fail too.
    for (int r = l.axis_row[0]; r <= last; ++r)
        if (r > static_cast<int>(screen.size()) ||
            screen[static_cast<std::size_t>(r - 1)] != e.frame.row_text(r))
            return false;
    return true;
}

// Takes the terminal's 1-based row number. A row outside the capture reads as empty text, so the
// wait predicates can run on a capture of any length; a check that a row is empty therefore also
// passes when the row is not there.
std::string row(const std::vector<std::string>& screen, int r)
{
    return r >= 1 && r <= static_cast<int>(screen.size()) ? screen[static_cast<std::size_t>(r - 1)] : "";
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the fixture --------------------------------------------------------------

class Posview : public ::testing::Test {
protected:
    // posview as a tmux pane runs it: in the logging namespace, with its
    // stack's file naming that namespace's interface.
    ProgramOptions posview_options(const std::vector<std::string>& args = {})
    {
        ProgramOptions o;
        o.path = POSVIEW_PATH;
        o.args = {"--ascii"};
        // The caller's arguments come after --ascii, so a pair such as --from and its address
        // stays together and in order.
        o.args.insert(o.args.end(), args.begin(), args.end());
        o.netns = net.logging_ns;
        o.env = {{"NETSTACK_CFG", config}};
        return o;
    }

    // posview in a tmux pane, up and waiting for positions.
    std::unique_ptr<TmuxPane> start_pane(int columns, int rows, const std::vector<std::string>& args = {})
    {
        auto pane = std::make_unique<TmuxPane>(posview_options(args), columns, rows, dir.path());
        // Waiting here makes sure posview is up before a test sends anything, since UDP does not
        // keep a datagram for a receiver that comes later. It is EXPECT and not ASSERT because
        // gtest's ASSERT macros return without a value, which a function returning a pointer
        // cannot do.
        EXPECT_TRUE(pane->wait_for_text("WAITING FOR POSITIONS"));
        return pane;
    }

    // Members are initialised in the order they are declared, and config is built from both dir
    // and net, so it has to stay the last of the three. gtest makes a new fixture for each test,
    // so every test has its own namespaces and folder.
    TestNet net = TestNet::pair();
    TempDir dir;
    std::string config = write_netstack_config(dir.path(), net.interface);
};

// Follows one pane through waiting, the first position, datagrams of wrong sizes and a burst. Each
// step first waits for the state it needs and then looks at details, because the pane is redrawn
// at its own pace after a send.
TEST_F(Posview, ShowsThePositionsSentInLargeDigits)
{
    auto pane = start_pane(100, 30);
    ASSERT_EQ(pane->display("#{pane_width}x#{pane_height}"), "100x30");
    // Before any datagram the digit rows must already match the waiting state. The zeros passed
    // here are placeholders for a position that has not come yet.
    EXPECT_TRUE(
        digits_shown(pane->capture(), expected_display(100, 30, state_of(Liveness::waiting, 0, 0, 0, 0))));

    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(12.3456f, -0.5f, 0.0f, 1.5f));
    const Expected first = expected_display(100, 30, state_of(Liveness::live, 12.3456f, -0.5f, 0.0f, 1.5f));
    // A position that is not followed by another turns into NO SIGNAL after half a second, as the
    // next but one test shows. The wait has to see the live digits before that, so no slow step
    // belongs between the send and this line.
    ASSERT_TRUE(pane->wait_for([&](const auto& s) { return digits_shown(s, first); },
                               "X = +12.3456 in large digits"));
    // The banner is centred: "units unknown" has 13 characters, which leaves 87 of the 100
    // columns, and half of that rounded down gives the 43 spaces expected below.
    std::vector<std::string> screen = pane->capture();
    // A sender without a status: its units are not known, and the banner says so.
    EXPECT_EQ(row(screen, first.layout.banner_row), std::string(43, ' ') + "units unknown") << joined(screen);
    EXPECT_TRUE(row(screen, first.layout.status_row).starts_with("from " + net.machine_ip + "   "))
        << joined(screen);
    EXPECT_EQ(row(screen, first.layout.help_row), "q quit   Ctrl-L redraw");

    // Datagrams of other sizes are counted, not shown.
    ASSERT_TRUE(sender.send(Bytes(20, 0x41)));
    ASSERT_TRUE(sender.send(Bytes(6, 0x42)));
    // An empty datagram is still a datagram in UDP and is delivered with length 0. With the ones
    // of 20 and 6 bytes before it, it makes the 3 awaited below; a position is four 4-byte floats,
    // 16 bytes.
    ASSERT_TRUE(sender.send(Bytes()));
    ASSERT_TRUE(pane->wait_for_text("3 not 16 bytes"));
    // The digits must still be those of the last whole position: a datagram of the wrong size may
    // raise the count but not touch the numbers.
    EXPECT_TRUE(digits_shown(pane->capture(), first)) << joined(pane->capture());

    // A burst: the newest is what stays.
    for (int i = 0; i < 500; ++i)
        ASSERT_TRUE(sender.send_positions(static_cast<float>(i), 100.125f, -3.5f, -0.0001f));
    // The loop sends X from 0 to 499, so 499 is the newest. Which of the values in between reach
    // the screen is left open, as posview may skip frames. The W of -0.0001 is the smallest step
    // four decimals can show and has to keep its sign.
    const Expected last = expected_display(100, 30,
                                           state_of(Liveness::live, 499.0f, 100.125f, -3.5f, -0.0001f));
    EXPECT_TRUE(
        pane->wait_for([&](const auto& s) { return digits_shown(s, last); }, "the newest of a burst"));
}

// A terminal that takes nothing (a hung window, a stalled link): posview
// draws no frame it cannot hand over, never waits for one, and a key still
// ends it at once.
TEST_F(Posview, ATerminalThatTakesNothingHoldsNothingBack)
{
    // This test uses the harness's pseudo-terminal and not a tmux pane, because it must be able to
    // stop reading what posview writes; tmux goes on reading its panes.
    ProgramOptions o;
    o.path = POSVIEW_PATH;
    o.args = {"--ascii"};
    o.netns = net.logging_ns;
    o.env = {{"NETSTACK_CFG", config}};
    Program posview(o);
    ASSERT_TRUE(posview.wait_for_output("WAITING FOR POSITIONS"));
    // The order matters: the waiting text has to be read before reading stops. Filling the output
    // afterwards uses up the room the terminal still has, so that posview's next frame finds none.
    posview.stop_reading();
    ASSERT_TRUE(posview.fill_output());
    TestBroadcaster sender(net.machine_ns, sender_from());
    // Every one of these positions is a reason to draw. Were posview to block in a write to the
    // full terminal, it would not get back to its input, and the q below would go unanswered until
    // wait_exit gives up.
    for (int i = 0; i < 200; ++i)
        ASSERT_TRUE(sender.send_positions(static_cast<float>(i), 1.0f, 2.0f, 3.0f));
    posview.send("q");
    EXPECT_EQ(posview.wait_exit(), ExitStatus::exited(0));
    EXPECT_TRUE(same_terminal_settings(posview.termios_before(), posview.termios_after()));
    // O_NONBLOCK belongs to the open file description, which a program shares with the shell that
    // started it. Left set, it would make the shell's own reads and writes on the terminal fail
    // with EAGAIN after posview has gone.
    EXPECT_EQ(posview.terminal_flags_after() & O_NONBLOCK, 0);
}

TEST_F(Posview, SaysNoSignalAfterHalfASecondAndRecovers)
{
    auto pane = start_pane(100, 30);
    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(12.3456f, 2.0f, 3.0f, 4.0f));
    const Expected live = expected_display(100, 30, state_of(Liveness::live, 12.3456f, 2.0f, 3.0f, 4.0f));
    // The live digits are awaited first, so that the stale display checked next is known to come
    // from silence after a position and not from a start without one.
    ASSERT_TRUE(pane->wait_for([&](const auto& s) { return digits_shown(s, live); }, "the live digits"));

    // Nothing more is sent: after half a second the display says so all over.
    const Expected stale = expected_display(100, 30, state_of(Liveness::stale, 12.3456f, 2.0f, 3.0f, 4.0f));
    ASSERT_TRUE(pane->wait_for(
        [&](const auto& s) {
            // Both conditions are tested on the same capture, so the large message and the banner
            // have to be on the screen together, not one after the other.
            return digits_shown(s, stale) &&
                   has(row(s, stale.layout.banner_row), "NO SIGNAL - nothing from " + net.machine_ip);
        },
        "NO SIGNAL in large letters and in the banner"));
    // digits_shown compares with the display's own frame; this search looks for the letters
    // themselves, so it would notice a frame and a screen that agree but do not carry the words.
    const std::vector<std::string> letters = big_text_rows("NO SIGNAL");
    const std::vector<std::string> screen = pane->capture();
    bool found = false;
    // The top row of the letters is what is searched for, in rows low enough in number for the
    // whole message to fit beneath: 30 rows and letters 5 high would mean r from 0 to 25. Adding
    // on the left, rather than subtracting on the right, keeps the unsigned arithmetic from
    // wrapping when the capture is shorter than the letters.
    for (std::size_t r = 0; r + letters.size() <= screen.size(); ++r)
        found = found || has(screen[r], letters[0]);
    EXPECT_TRUE(found) << joined(screen);

    // The next datagram brings it back.
    ASSERT_TRUE(sender.send_positions(-7.25f, 2.0f, 3.0f, 4.0f));
    const Expected back = expected_display(100, 30, state_of(Liveness::live, -7.25f, 2.0f, 3.0f, 4.0f));
    // The banner is compared as a whole row, so nothing of the longer NO SIGNAL text may be left
    // on either side of the shorter one.
    EXPECT_TRUE(pane->wait_for(
        [&](const auto& s) { return digits_shown(s, back) &&
                            row(s, back.layout.banner_row) == std::string(43, ' ') + "units unknown"; },
        "the live digits again"));
}

TEST_F(Posview, ShowsOneSenderAndCountsTheOthers)
{
    const std::string subnet = net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1);
    const std::string second_ip = subnet + "3";
    // The address is added once, before the loop, and serves both cases. It goes to eth0 in the
    // machine namespace, so both senders broadcast out of the same interface and differ by source
    // address alone.
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + second_ip + "/24 dev eth0"), 0);

    // In both cases the first address sends first. Without --from it is therefore the one shown,
    // with 1.0; with --from its 3.0 has to be passed over and the 2.0 of the second address shown,
    // although that comes later.
    struct Case {
        const char* name;
        bool from_second;  // --from the second address
        float first_x;     // sent by the first address, then
        float second_x;    // sent by the second
        float shown_x;
    } cases[] = {
        {"the first heard", false, 1.0f, 2.0f, 1.0f},
        {"--from", true, 3.0f, 2.0f, 2.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new posview for each case, because the sender it has settled on and its count of
        // others would otherwise carry over from the case before.
        auto pane = start_pane(100, 30, c.from_second ? std::vector<std::string>{"--from", second_ip}
                                                           : std::vector<std::string>{});
        if (c.from_second) {
            // start_pane's own wait is already met by the beginning of this text, so the address
            // after FROM needs a wait of its own.
            EXPECT_TRUE(pane->wait_for_text("WAITING FOR POSITIONS FROM " + second_ip));
        }
        // Each socket is bound to one address. Bound to any, both would send from whichever
        // address the system picks for the interface and look like one sender.
        TestBroadcaster one(net.machine_ns, sender_from(net.machine_ip));
        TestBroadcaster two(net.machine_ns, sender_from(second_ip));
        ASSERT_TRUE(one.send_positions(c.first_x, 0, 0, 0));
        ASSERT_TRUE(two.send_positions(c.second_x, 0, 0, 0));
        const std::string shown_ip = c.from_second ? second_ip : net.machine_ip;
        const Expected e = expected_display(100, 30, state_of(Liveness::live, c.shown_x, 0, 0, 0));
        ASSERT_TRUE(pane->wait_for(
            [&](const auto& s) {
                return digits_shown(s, e) &&
                       row(s, e.layout.status_row).starts_with("from " + shown_ip + " ") &&
                       has(row(s, e.layout.status_row), "1 other sender ignored");
            },
            "the one sender and one other counted"));
        if (c.from_second) {
            EXPECT_EQ(row(pane->capture(), e.layout.help_row),
                      "q quit   Ctrl-L redraw   only " + second_ip + " is shown");
        }
    }
}

// One position is sent and the terminal is resized twice around it. No datagram follows a resize,
// so what appears afterwards has to be drawn from the position posview already holds.
TEST_F(Posview, SmallTerminalGetsPlainLinesAndResizesAreFollowed)
{
    auto pane = start_pane(40, 12);
    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(12.3456f, -0.5f, 0.0f, 1.5f));
    const FeedView state = state_of(Liveness::live, 12.3456f, -0.5f, 0.0f, 1.5f);
    ASSERT_TRUE(pane->wait_for(
        [&](const auto& s) {
            // Each number is right-aligned so that it ends in column 16: "+12.3456" has 8
            // characters and gets 7 spaces after the X, "-0.5000" has 7 and gets 8. W carries no
            // unit, so it has no "units unknown" either.
            return row(s, 2) == "X       +12.3456 units unknown" && row(s, 3) == "Y        -0.5000 units unknown" &&
                   row(s, 4) == "Z        +0.0000 units unknown" && row(s, 5) == "W        +1.5000" &&
                   row(s, 6).starts_with(net.machine_ip + "  ");
        },
        "one plain line per axis"));

    // Large enough now: large digits (SIGWINCH).
    pane->resize(100, 30);
    const Expected big = expected_display(100, 30, state);
    ASSERT_TRUE(
        pane->wait_for([&](const auto& s) { return digits_shown(s, big); }, "large digits after growing"));

    // Too small again.
    pane->resize(50, 20);
    // Row 8 lies below the plain lines. It is checked for being empty because a row 2 that is
    // right does not show that the large digits drawn before have been cleared away.
    EXPECT_TRUE(
        pane->wait_for([&](const auto& s) { return row(s, 2) == "X       +12.3456 units unknown" && row(s, 8).empty(); },
                       "plain lines after shrinking"));
}

TEST_F(Posview, TheSmallestTerminalsSayNoSignalAndAReversedZeroHasNoMinus)
{
    // The heights go down to a single row, where the X line is shown first and the warning then
    // has to take its place. At 80 columns there is room for the longer wording with the sender's
    // address; at 40 the short one is expected.
    struct Case {
        int columns, rows;
        std::string warning_row;  // the last row once nothing comes
    } cases[] = {
        {40, 4, "NO SIGNAL for"},
        {40, 2, "NO SIGNAL for"},
        {40, 1, "NO SIGNAL for"},
        {80, 3, "NO SIGNAL - nothing from " + net.machine_ip + " for"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
        auto pane = start_pane(c.columns, c.rows);
        TestBroadcaster sender(net.machine_ns, sender_from());
        // What a sender with a reversed axis broadcasts at zero: -0.0.
        ASSERT_TRUE(sender.send_positions(-0.0f, -0.0f, 1.0f, 2.0f));
        // Ordinary formatting prints -0.0 as "-0.0000", which is what posdump shows for such a
        // record; posview has to drop the sign. On these terminals X is in row 1, not in row 2 as
        // on the taller ones.
        ASSERT_TRUE(pane->wait_for([&](const auto& s) { return row(s, 1) == "X        +0.0000 units unknown"; },
                                   "X at zero without a minus"));
        // c.rows is also the number of the last row, as rows count from 1. Nothing is sent after
        // the one position, so the warning comes by waiting alone.
        EXPECT_TRUE(pane->wait_for([&](const auto& s) { return row(s, c.rows).starts_with(c.warning_row); },
                                   "NO SIGNAL in the last row"));
    }
}

TEST_F(Posview, PlainOptionGivesPlainLinesOnAnyTerminal)
{
    // A pane of 100x30 gets large digits without the option, as the first test shows, so the plain
    // lines here are due to --plain.
    auto pane = start_pane(100, 30, {"--plain"});
    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(-1.0f, 22.5f, -333.25f, 4444.0f));
    // The last argument has to be true to match --plain; with the default, the expected frame
    // would hold large digits and never agree with the pane.
    const Expected e = expected_display(100, 30, state_of(Liveness::live, -1.0f, 22.5f, -333.25f, 4444.0f),
                                        true);
    EXPECT_TRUE(pane->wait_for(
        [&](const auto& s) {
            return digits_shown(s, e) && row(s, 2) == "X        -1.0000 units unknown" && row(s, 5) == "W     +4444.0000";
        },
        "plain lines"));
}

// possend's own status: each axis shows its unit, Y DIA in diameter mode,
// and the setup file's title; a u or d at the sender changes them.
TEST_F(Posview, ShowsTheUnitsAndTitleOfPossendsStatus)
{
    auto pane = start_pane(40, 12);
    // possend gets a folder of its own because its netstack.cfg and kel.cfg are written into its
    // working folder, and posview's stack config already lives in the fixture's folder.
    const std::string sender_dir = dir.file("sender");
    ASSERT_EQ(mkdir(sender_dir.c_str(), 0755), 0);
    // Declared before possend, so it is destroyed after it: the simulated card reads its counts
    // through this path while possend runs.
    EncoderFile encoders{dir.file("encoders")};
    std::unique_ptr<Program> possend = start_possend({.path = POSSEND_PATH,
                                                      .netns = net.machine_ns,
                                                      .dir = sender_dir,
                                                      .interface = net.interface,
                                                      .card = "sim:" + encoders.path(),
                                                      .setup = plain_setup});
    // start_possend has already answered possend's two start-up waits, so from here on keys go to
    // the readout loop. The pointer is checked because everything below goes through it.
    ASSERT_TRUE(possend);
    // The setup has 1000 counts to the unit and no offsets, so 1000, 2000 and 3000 counts must
    // read 1, 2 and 3 inches.
    encoders.set_counts(1000, 2000, 3000, 0);
    ASSERT_TRUE(pane->wait_for(
        [&](const auto& s) {
            // The title expected in row 1 is the first line of plain_setup. W is an axis without a
            // length unit and stays bare.
            return row(s, 2) == "X        +1.0000 in" && row(s, 3) == "Y        +2.0000 in" &&
                   row(s, 4) == "Z        +3.0000 in" && row(s, 5) == "W        +0.0000" && has(row(s, 1), "PLAIN");
        },
        "inches and the title"));
    possend->send("u");
    ASSERT_TRUE(pane->wait_for([&](const auto& s) { return row(s, 2) == "X       +25.4000 mm"; }, "X in mm"));
    // The steps add up, so their order counts: Y is 2 inches, the u before has made that 50.8 mm,
    // and as a diameter it doubles to 101.6 mm. With d first, the text to wait for would be one in
    // inches.
    possend->send("d");
    EXPECT_TRUE(pane->wait_for([&](const auto& s) { return row(s, 3) == "Y      +101.6000 mm DIA"; },
                               "Y as a diameter in mm"));
    possend->send("q");
    EXPECT_EQ(possend->wait_exit(), ExitStatus::exited(0));
}

// posview runs from a shell script inside the pane, so that the same terminal can be looked at
// after it has ended: first its exit status, then the terminal's modes as stty reports them.
TEST_F(Posview, QuitRestoresTheTerminal)
{
    const std::string script = dir.file("run.sh");
    // The stream is a temporary that is destroyed at the end of this statement, which closes the
    // file before the shell reads it. The echo of $? has to follow posview directly, as any
    // command between would replace the status. In the modes line grep -w keeps echo from matching
    // echoe or echok, a mode that is off shows with its minus, and the sleep keeps the pane open
    // for the checks.
    std::ofstream(script) << command_line(posview_options()) << "\n"
                          << "echo \"posview exited with $?\"\n"
                          << "echo \"modes: $(stty -a | grep -o -w -e '-\\?icanon' -e '-\\?echo' -e "
                             "'-\\?iexten' | tr '\\n' ' ')\"\n"
                          << "exec sleep 60\n";
    ProgramOptions shell;
    shell.path = "/bin/sh";
    shell.args = {script};
    TmuxPane pane(shell, 100, 30, dir.path());
    ASSERT_TRUE(pane.wait_for_text("WAITING FOR POSITIONS"));
    EXPECT_EQ(pane.display("#{cursor_flag}"), "0");  // no cursor over the digits
    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(1.0f, 2.0f, 3.0f, 4.0f));
    // Quitting waits until a frame with a sender is on the screen, so that there is something to
    // clear away.
    ASSERT_TRUE(pane.wait_for_text("from " + net.machine_ip));

    pane.send_keys("q");
    ASSERT_TRUE(pane.wait_for_text("modes:"));  // the script's last line
    const std::vector<std::string> screen = pane.capture();
    // The screen cleared, the shell's lines from the top; line editing, echo and the cursor back.
    EXPECT_EQ(row(screen, 1), "posview exited with 0") << joined(screen);
    // A mode left off would appear here as -icanon, -iexten or -echo. The order is the one in
    // which stty -a lists them.
    EXPECT_EQ(row(screen, 2), "modes: icanon iexten echo") << joined(screen);
    // The pane has 30 rows and the script prints two lines, so all the others must be empty; a
    // leftover digit or status row would show up here.
    for (int r = 3; r <= 30; ++r)
        EXPECT_EQ(row(screen, r), "") << joined(screen);
    EXPECT_EQ(pane.display("#{cursor_flag}"), "1");
}

TEST_F(Posview, EveryWayOutRestoresTheTerminal)
{
    // A case either types a key or sends a signal; the signal counts when typed is null. Ctrl-C
    // goes in as byte 3 through the terminal, like a key press, and not as a signal from the test.
    struct Case {
        const char* name;
        const char* typed;  // keys, or null
        int signal;         // else this signal
    } cases[] = {
        {"q", "q", 0},
        {"Q", "Q", 0},
        {"Ctrl-C", "\x03", 0},
        {"SIGTERM", nullptr, SIGTERM},
    };
    for (const Case& c : cases) {
        ProgramOptions o;
        o.path = POSVIEW_PATH;
        o.args = {"--ascii"};
        o.netns = net.logging_ns;
        o.env = {{"NETSTACK_CFG", config}};
        Program view(o);
        ASSERT_TRUE(view.wait_for_output("WAITING FOR POSITIONS")) << c.name;
        TestBroadcaster sender(net.machine_ns, sender_from());
        ASSERT_TRUE(sender.send_positions(5.0f, 6.0f, 7.0f, 8.0f));
        ASSERT_TRUE(view.wait_for_output("from " + net.machine_ip)) << c.name;
        // The cursor is checked as hidden first, since finding it visible after the exit would
        // otherwise prove nothing about its being restored.
        EXPECT_FALSE(view.screen().cursor_visible()) << c.name;
        if (c.typed)
            view.send(c.typed);
        else
            view.signal(c.signal);
        EXPECT_EQ(view.wait_exit(), ExitStatus::exited(0)) << c.name;
        EXPECT_TRUE(e2e::same_terminal_settings(view.termios_before(), view.termios_after())) << c.name;
        const e2e::Screen screen = view.screen();
        EXPECT_TRUE(screen.cursor_visible()) << c.name;
        // Looks for a piece of the large digits, and the next line for the status row: neither may
        // stay behind on the screen.
        EXPECT_FALSE(screen.contains("####")) << c.name << "\n" << screen.dump();
        EXPECT_FALSE(screen.contains("from " + net.machine_ip)) << c.name << "\n" << screen.dump();
    }
}

TEST_F(Posview, RunsBesideALoggerOnTheSamePort)
{
    // The logger runs in the same namespace and with the same stack config as the pane, and it is
    // listening before posview starts. posview can therefore come up only if both programs share
    // port 1001.
    Program logger(
        poslog_options({.path = POSLOG_PATH, .netns = net.logging_ns, .dir = dir.path(), .netstack_cfg = config}));
    ASSERT_TRUE(poslog_listening(logger));
    auto pane = start_pane(100, 30);

    TestBroadcaster sender(net.machine_ns, sender_from());
    ASSERT_TRUE(sender.send_positions(0.125f, 0.25f, 0.5f, 1.0f));
    const Expected e = expected_display(100, 30, state_of(Liveness::live, 0.125f, 0.25f, 0.5f, 1.0f));
    EXPECT_TRUE(pane->wait_for([&](const auto& s) { return digits_shown(s, e); }, "the digits"));
    // The position was broadcast, and a broadcast is delivered to every socket sharing the port,
    // so one datagram has to serve both programs.
    EXPECT_TRUE(logger.wait_for_output("got 16 byte packet"));
    logger.send("q");
    EXPECT_EQ(logger.wait_exit(), ExitStatus::exited(0));
}

// ---- a program with its standard output and error apart -----------------------

struct RunResult {
    int status = -1;  // exit status; -1 after a signal or a timeout
    std::string out, err;
};

// Runs argv (argv[0] a path) in `cwd` (in `netns` when given) with standard
// input from `input` (a file; empty: /dev/null) and collects both output
// streams apart until it ends.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                      const std::string& input = "", const std::string& netns = "",
                      const std::vector<std::pair<std::string, std::string>>& env = {})
{
    // argv must hold at least the program's path, as its first element is taken without a look at
    // the size. Standard output and error are kept apart so that a test can say on which of them a
    // message belongs.
    ProgramOptions o;
    o.path = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
    o.working_dir = cwd;
    o.netns = netns;
    o.env = env;
    o.io = ProgramIo::apart;
    o.input_file = input;
    Program p(o);
    RunResult result;
    // A program that could not be started gives the defaults: status -1 and no output. The
    // caller's comparison of the status then fails.
    if (!p.started()) return result;
    const ExitStatus status = p.wait_exit();
    // A timeout is recorded here and the function still returns what was collected, so the
    // caller's own checks can show the output so far.
    if (status.timed_out) ADD_FAILURE() << argv[0] << " did not end in time";
    result.status = status.code;
    result.out = p.output();
    result.err = p.error_output();
    return result;
}

TEST_F(Posview, UsageAndStartFailures)
{
    // The refused addresses have too few or too many parts. "198.18.1" matters because the older
    // inet_aton notation accepts it as a short form; posview has to insist on four numbers.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string config;  // the stack's file; empty: the namespace's interface
        bool hold_port;      // a socket holds port 1001 without sharing it
        int status;
        const char* out;  // in standard output, or null
        const char* err;  // in standard error, or null
    } cases[] = {
        {"--help",
         {"--help"},
         "",
         false,
         0,
         "usage: posview [--from ADDRESS] [--plain] [--ascii]\n",
         nullptr},
        {"unknown option",
         {"--bogus"},
         "",
         false,
         2,
         nullptr,
         "posview: unknown argument '--bogus'\nusage: posview [--from ADDRESS] [--plain] [--ascii]\n"},
        {"bad address",
         {"--from", "198.18.1"},
         "",
         false,
         2,
         nullptr,
         "posview: not an IPv4 address: '198.18.1'\nusage:"},
        {"no address", {"--from"}, "", false, 2, nullptr, "posview: missing address after '--from'\nusage:"},
        {"-h", {"-h"}, "", false, 0, "usage: posview [--from ADDRESS] [--plain] [--ascii]\n", nullptr},
        {"bad address after =",
         {"--from=198.18.0.1.2"},
         "",
         false,
         2,
         nullptr,
         "posview: not an IPv4 address: '198.18.0.1.2'\nusage:"},
        {"a value for a flag", {"--plain=maybe"}, "", false, 2, nullptr, "posview: "},
        {"no interface", {}, "# nothing here\n", false, 3, "NO PACKET DRIVER FOUND.", nullptr},
        {"not this host's address",
         {},
         "interface = eth0\nmy_ip = 198.18.250.250\n",
         false,
         7,
         "All attempt (config-file/DHCP/BOOTP/RARP) to get a IP-address failed.",
         nullptr},
        {"DHCP", {}, "interface = eth0\nmy_ip = dhcp\n", false, 255, "DHCP", nullptr},
        {"port taken",
         {},
         "",
         true,
         1,
         nullptr,
         "posview: cannot open UDP port 1001: Address already in use\n"},
    };
    for (const Case& c : cases) {
        TempDir run;
        // A case with its own text gets it in a fresh folder, so the fixture's config stays as it
        // is for the cases that follow.
        const std::string cfg = c.config.empty() ? config : run.file("netstack.cfg");
        if (!c.config.empty()) std::ofstream(cfg) << c.config;
        // Made inside the loop so that the port is released at the end of the case that holds it.
        std::optional<TestBroadcaster> holder;
        if (c.hold_port) {
            // The holder sits in posview's namespace, not the machine's, because each network
            // namespace has its own set of ports; elsewhere it would not be in the way.
            holder.emplace(net.logging_ns, holding_port_alone(1001));
            ASSERT_TRUE(holder->ok());
        }
        std::vector<std::string> argv = {POSVIEW_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, run.path(), "", net.logging_ns, {{"NETSTACK_CFG", cfg}});
        EXPECT_EQ(r.status, c.status) << c.name << "\nout: " << r.out << "\nerr: " << r.err;
        // The two streams are checked differently: the text for standard output may stand anywhere
        // in it, while standard error has to begin with its text. A short one such as "posview: "
        // thus fixes the start and leaves the rest open.
        if (c.out) {
            EXPECT_TRUE(has(r.out, c.out)) << c.name << "\nout: " << r.out;
        }
        if (c.err) {
            EXPECT_TRUE(r.err.starts_with(c.err)) << c.name << "\nerr: " << r.err;
        }
    }
}

// ---- posdump ------------------------------------------------------------------

Bytes record(float x, float y, float z, float w)
{
    // A log record is the four floats as they lie in memory, 16 bytes without any header. Copying
    // the bytes keeps NaN, infinity and the sign of -0.0 exactly; on a little-endian machine 1.0
    // begins the record as 00 00 80 3F.
    const float v[4] = {x, y, z, w};
    Bytes b(16);
    std::memcpy(b.data(), v, 16);
    return b;
}

// Lets a table row put a log together as record(...) + Bytes{...}. The left side is taken by value
// and extended, so named pieces such as dos_record can be used more than once.
Bytes operator+(Bytes a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Posdump, PrintsEveryRecordOfALog)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    // X = 8.625 is 00 00 0A 41; a DOS build of the logger stored it as 00 00 0D 0A 41.
    const Bytes lf_record = record(8.625f, 1.0f, -2.5f, 10.0f);
    // The added byte moves everything after it by one, which gives 17 bytes. Read without
    // --dos-text, X becomes 00 00 0D 0A, a number far below four decimals, Y becomes 41 00 00 80,
    // a tiny negative one printed as -0.0000, and the last byte is left over. The case near the
    // end of the table expects just that.
    const Bytes dos_record = Bytes{0x00, 0x00, 0x0D, 0x0A, 0x41} +
                             Bytes(lf_record.begin() + 4, lf_record.end());
    // A record with a 0x0D byte of its own, which DOS stored as it was.
    Bytes cr_record = record(1.0f, 2.0f, 3.0f, 4.0f);
    // This turns X into 0D 00 80 3F, a hair above 1 that still prints as +1.0000. As no 0x0A
    // follows the 0x0D, --dos-text must keep the byte; dropping it would shift the rest of the
    // log.
    cr_record[0] = 0x0D;

    // The heading row above the records: no status file, so no units.
    const std::string head = "  record             X             Y             Z             W\n";
    // Output, error text and status are compared whole. Bytes after the last whole record cost
    // status 1, but the whole records before them are still printed, and a log with none still
    // gets its heading.
    struct Case {
        const char* name;
        Bytes log;
        std::vector<std::string> args;  // before the file name
        std::string out;
        std::string err;  // "FILE" stands for the log's path
        int status;
    } cases[] = {
        {"one record",
         record(12.3456f, -0.5f, 0.0f, 1.5f),
         {},
         head + "       1      +12.3456       -0.5000       +0.0000       +1.5000\n",
         "",
         0},
        {"several records",
         record(1, 2, 3, 4) + record(-10.5f, 0.0001f, -0.0f, 99999.5f) + record(0, 0, 0, -1),
         {},
         head + "       1       +1.0000       +2.0000       +3.0000       +4.0000\n"
         "       2      -10.5000       +0.0001       -0.0000   +99999.5000\n"
         "       3       +0.0000       +0.0000       +0.0000       -1.0000\n",
         "",
         0},
        {"CSV",
         record(12.3456f, -0.5f, 0.0f, 1.5f) + record(1, 2, 3, 4),
         {"--csv"},
         "record,x,y,z,w\n1,12.3456,-0.5000,0.0000,1.5000\n2,1.0000,2.0000,3.0000,4.0000\n",
         "",
         0},
        {"empty log", {}, {}, head, "", 0},
        {"a partial record at the end",
         record(1, 2, 3, 4) + Bytes{1, 2, 3, 4, 5},
         {},
         head + "       1       +1.0000       +2.0000       +3.0000       +4.0000\n",
         "posdump: FILE: 5 bytes left over after the last whole record\n",
         1},
        {"only part of a record",
         Bytes{1},
         {"--csv"},
         "record,x,y,z,w\n",
         "posdump: FILE: 1 byte left over after the last whole record\n",
         1},
        {"DOS log",
         dos_record + cr_record + dos_record,
         {"--dos-text"},
         head + "       1       +8.6250       +1.0000       -2.5000      +10.0000\n"
         "       2       +1.0000       +2.0000       +3.0000       +4.0000\n"
         "       3       +8.6250       +1.0000       -2.5000      +10.0000\n",
         "",
         0},
        {"DOS log read without --dos-text",
         dos_record,
         {},
         head + "       1       +0.0000       -0.0000       +0.0000       +0.0000\n",
         "posdump: FILE: 1 byte left over after the last whole record\n",
         1},
        {"NaN and infinity",
         record(nan, inf, -inf, -nan),
         {},
         head + "       1           nan           inf          -inf           nan\n",
         "",
         0},
        {"NaN and infinity in CSV",
         record(nan, inf, -inf, 0.5f),
         {"--csv"},
         "record,x,y,z,w\n1,nan,inf,-inf,0.5000\n",
         "",
         0},
    };
    // The DOS fixture really holds what a DOS build wrote.
    ASSERT_EQ(dos_record.size(), 17u);
    // These two hold the premise of the DOS case: a 0x0D whose next byte is not 0x0A.
    ASSERT_EQ(cr_record[0], 0x0D);
    ASSERT_EQ(cr_record[1], 0x00);

    for (const Case& c : cases) {
        TempDir d;
        const std::string path = d.file("log");
        {
            // The inner block closes the stream, and so writes out its buffer, before posdump
            // opens the file.
            std::ofstream f(path, std::ios::binary);
            f.write(reinterpret_cast<const char*>(c.log.data()), static_cast<std::streamsize>(c.log.size()));
        }
        std::vector<std::string> argv = {POSDUMP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(path);
        const RunResult r = run_program(argv);
        std::string err = c.err;
        // The path is known only now, so it is put in for the 4 letters of FILE. One replacement
        // is enough, as each message in the table names the log once.
        if (const std::size_t at = err.find("FILE"); at != std::string::npos) err.replace(at, 4, path);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

TEST(Posdump, DefaultLogStandardInputAndBadUsage)
{
    TempDir d;
    const Bytes log = record(1, 2, 3, 4);
    // The first case gives no name at all and has to find this file as fout in the working folder,
    // so posdump is run with d as its current directory.
    std::ofstream(d.file("fout"), std::ios::binary).write(reinterpret_cast<const char*>(log.data()), 16);
    const std::string line =
        "  record             X             Y             Z             W\n"
        "       1       +1.0000       +2.0000       +3.0000       +4.0000\n";
    const std::string usage =
        "usage: posdump [--csv] [--dos-text] [--times TIMES] [--local] [--since TIME] [--until TIME]\n"
        "               [--summary] [--plot PICTURE] [FILE]\n";

    // "-" stands for standard input. Nothing there is an empty log and no error: the expected text
    // is the heading alone, cut from line up to and including its first line break.
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string input;  // standard input from this file; empty: /dev/null
        std::string out, err;
        int status;
    } cases[] = {
        {"fout by default", {}, "", line, "", 0},
        {"standard input", {"-"}, d.file("fout"), line, "", 0},
        {"empty standard input", {"-"}, "/dev/null", line.substr(0, line.find('\n') + 1), "", 0},
        {"a file that is not there",
         {"missing"},
         "",
         "",
         "posdump: cannot open missing: No such file or directory\n",
         1},
        {"a folder", {"."}, "", "", "posdump: cannot read .: Is a directory\n", 1},
        {"unknown option", {"--bogus"}, "", "", "posdump: unknown option '--bogus'\n" + usage, 2},
        {"two files",
         {"fout", "fout"},
         "",
         "",
         "posdump: one log at a time; extra argument 'fout'\n" + usage,
         2},
        {"--help", {"--help"}, "", "", "", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {POSDUMP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, d.path(), c.input);
        // The help text goes on after the usage lines, so its beginning and one option are checked
        // and the table's empty out is not compared.
        if (std::string(c.name) == "--help") {
            EXPECT_TRUE(r.out.starts_with(usage)) << r.out;
            EXPECT_TRUE(has(r.out, "--dos-text")) << r.out;
        } else {
            EXPECT_EQ(r.out, c.out) << c.name;
        }
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
}

// ---- posdump with the times file ------------------------------------------------

// 2025-12-25T15:20:00Z in nanoseconds since the epoch.
constexpr std::uint64_t noon_ns = 1'766'676'000ull * 1'000'000'000ull;

// The layout of a times file: 8 bytes for each record, lowest byte first whatever the machine's
// own order. 0x1234 is written as 34 12 and six zero bytes.
Bytes times_of(std::initializer_list<std::uint64_t> ns)
{
    Bytes b;
    for (const std::uint64_t t : ns)
        for (int i = 0; i < 8; ++i)
            b.push_back(static_cast<unsigned char>(t >> (8 * i)));
    return b;
}

void write_bytes(const std::string& path, const Bytes& b)
{
    // The stream closes when the function returns, so the file is complete before a program is
    // started on it.
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Four records: 0.25 s apart, then a gap of 0.75 s, then 0.2 s.
const Bytes four_records = record(1, 2, 3, 4) + record(1.5f, 2, 3, 4) + record(-1, 2.5f, 3, 4) + record(0, 0, 3, 4);
// The odd nanoseconds show that printed times are cut off and not rounded: 1'234 ns prints as
// .000001, and 1'200'999'999 ns as 01.200999, not 01.201000.
const Bytes four_times = times_of({noon_ns + 1'234, noon_ns + 250'000'000, noon_ns + 1'000'000'000,
                                   noon_ns + 1'200'999'999});

TEST(Posdump, TimesSelectionAndSummary)
{
    ::setenv("TZ", "<+0130>-1:30", 1);  // --local: 90 minutes east of UTC
    // The heading row above the records: no status file, so no units.
    const std::string head =
        "  record  time                                    X             Y             Z             W\n";
    // The expected lines are kept one by one, so that a selection can be written as the heading
    // and the records it should let through, such as head + l2 + l3.
    const std::string l1 = "       1  2025-12-25T15:20:00.000001Z       +1.0000       +2.0000       +3.0000       +4.0000\n";
    const std::string l2 = "       2  2025-12-25T15:20:00.250000Z       +1.5000       +2.0000       +3.0000       +4.0000\n";
    const std::string l3 = "       3  2025-12-25T15:20:01.000000Z       -1.0000       +2.5000       +3.0000       +4.0000\n";
    const std::string l4 = "       4  2025-12-25T15:20:01.200999Z       +0.0000       +0.0000       +3.0000       +4.0000\n";
    // How the summary's numbers come about: X goes 1, 1.5, -1, 0 and so travels 0.5 + 2.5 + 1 = 4.
    // Four records have three intervals, and 3 / 1.200999 s gives 2.5 records a second. The span
    // is the difference in nanoseconds, 1.200998765 s, rounded to six places.
    const std::string axes_head = "axis            min           max     travelled\n";
    const std::string usage =
        "usage: posdump [--csv] [--dos-text] [--times TIMES] [--local] [--since TIME] [--until TIME]\n"
        "               [--summary] [--plot PICTURE] [FILE]\n";
    struct Case {
        const char* name;
        Bytes log;
        // No value means that no times file is written; an empty one is a file without any times.
        // The summary tells them apart, naming the file in the second case and saying "no times
        // file" in the first.
        std::optional<Bytes> times;  // FILE.time; none: no times file
        // Both limits include a record that falls exactly on them. A time with an offset is turned
        // into UTC first: 10:20:00.1-05:00 is 15:20:00.1Z, which lets only record 1 through. With
        // --local, a bare time of day is local time, so 16:50:00.25 means 15:20:00.25Z and takes
        // in records 1 and 2.
        std::vector<std::string> args;
        std::string out, err;  // "LOG" stands for the log's path
        // Missing times are reported but leave the status at 0, while leftover bytes in the log
        // give 1, and options that cannot be used give 2 with the usage text.
        int status;
    } cases[] = {
        {"a time column", four_records, four_times, {}, head + l1 + l2 + l3 + l4, "", 0},
        {"CSV with times", four_records, four_times, {"--csv"},
         "record,time,x,y,z,w\n1,2025-12-25T15:20:00.000001Z,1.0000,2.0000,3.0000,4.0000\n"
         "2,2025-12-25T15:20:00.250000Z,1.5000,2.0000,3.0000,4.0000\n"
         "3,2025-12-25T15:20:01.000000Z,-1.0000,2.5000,3.0000,4.0000\n"
         "4,2025-12-25T15:20:01.200999Z,0.0000,0.0000,3.0000,4.0000\n",
         "", 0},
        {"local time", four_records, four_times, {"--local", "--csv", "--until", "16:50:00.25"},
         "record,time,x,y,z,w\n1,2025-12-25T16:50:00.000001+01:30,1.0000,2.0000,3.0000,4.0000\n"
         "2,2025-12-25T16:50:00.250000+01:30,1.5000,2.0000,3.0000,4.0000\n",
         "", 0},
        {"since and until, both taken in", four_records, four_times,
         {"--since", "2025-12-25T15:20:00.25Z", "--until", "2025-12-25 15:20:01"}, head + l2 + l3, "", 0},
        {"a time of day falls on the first record's day", four_records, four_times, {"--since", "15:20:01"},
         head + l3 + l4, "", 0},
        {"an offset", four_records, four_times, {"--until", "2025-12-25T10:20:00.1-05:00"}, head + l1, "", 0},
        {"a day alone is its midnight", four_records, four_times, {"--since", "2025-12-26"}, head, "", 0},
        {"the times file ends early", four_records, times_of({noon_ns, noon_ns + 1}), {"--csv"},
         "record,time,x,y,z,w\n1,2025-12-25T15:20:00.000000Z,1.0000,2.0000,3.0000,4.0000\n"
         "2,2025-12-25T15:20:00.000000Z,1.5000,2.0000,3.0000,4.0000\n"
         "3,,-1.0000,2.5000,3.0000,4.0000\n4,,0.0000,0.0000,3.0000,4.0000\n",
         "posdump: LOG.time: no time for the last 2 records\n", 0},
        {"times past the last record are passed over", record(1, 2, 3, 4), four_times, {}, head + l1, "", 0},
        {"a partial record at the end", four_records + Bytes{9, 9}, four_times, {}, head + l1 + l2 + l3 + l4,
         "posdump: LOG: 2 bytes left over after the last whole record\n", 1},
        {"--since without a times file", four_records, std::nullopt, {"--since", "15:20"}, "",
         "posdump: --since and --until need the times file LOG.time\n" + usage, 2},
        {"not a time", four_records, four_times, {"--until", "25.12.2025"}, "",
         "posdump: --until: not a time '25.12.2025'\n" + usage, 2},
        {"not a day", four_records, four_times, {"--until", "2025-02-29T10:00"}, "",
         "posdump: --until: not a time '2025-02-29T10:00'\n" + usage, 2},
        {"summary with times and a gap", four_records, four_times, {"--summary"},
         "log: LOG, times from LOG.time\nrecords: 4\n"
         "span: 2025-12-25T15:20:00.000001Z to 2025-12-25T15:20:01.200999Z (1.200999 s)\n"
         "rate: 2.5 records a second\nunits: unknown (no status file)\n" + axes_head +
         "X           -1.0000       +1.5000        4.0000\n"
         "Y           +0.0000       +2.5000        3.0000\n"
         "Z           +3.0000       +3.0000        0.0000\n"
         "W           +4.0000       +4.0000        0.0000\n"
         "gaps longer than 0.5 s: 1\n  2025-12-25T15:20:00.250000Z for 0.750000 s, after record 2\n",
         "", 0},
        {"summary without times", four_records, std::nullopt, {"--summary"},
         "log: LOG, no times file\nrecords: 4\nspan, rate and gaps: unknown without times\nunits: unknown (no status file)\n" + axes_head +
         "X           -1.0000       +1.5000        4.0000\n"
         "Y           +0.0000       +2.5000        3.0000\n"
         "Z           +3.0000       +3.0000        0.0000\n"
         "W           +4.0000       +4.0000        0.0000\n",
         "", 0},
        {"summary of a selection, a partial record at the end", four_records + Bytes{1}, four_times,
         {"--summary", "--until", "15:20:00.5"},
         "log: LOG, times from LOG.time\nrecords: 2\n"
         "span: 2025-12-25T15:20:00.000001Z to 2025-12-25T15:20:00.250000Z (0.249999 s)\n"
         "rate: 4.0 records a second\nunits: unknown (no status file)\n" + axes_head +
         "X           +1.0000       +1.5000        0.5000\n"
         "Y           +2.0000       +2.0000        0.0000\n"
         "Z           +3.0000       +3.0000        0.0000\n"
         "W           +4.0000       +4.0000        0.0000\n"
         "gaps longer than 0.5 s: 0\n",
         "posdump: LOG: 1 byte left over after the last whole record\n", 1},
        {"summary of an empty log", {}, Bytes{}, {"--summary"},
         "log: LOG, times from LOG.time\nrecords: 0\nspan, rate and gaps: unknown without times\n", "", 0},
        {"CSV and a summary do not go together", four_records, four_times, {"--csv", "--summary"}, "",
         "posdump: --csv goes with the records, not with --summary or --plot\n" + usage, 2},
    };
    for (const Case& c : cases) {
        TempDir d;
        const std::string path = d.file("log");
        write_bytes(path, c.log);
        if (c.times) write_bytes(path + ".time", *c.times);
        std::vector<std::string> argv = {POSDUMP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        argv.push_back(path);
        const RunResult r = run_program(argv);
        std::string out = c.out, err = c.err;
        // The summary names the log several times, so every LOG is replaced, in both texts. The
        // search goes on behind the inserted path; starting again at the same place would find a
        // LOG inside the path itself and never end.
        for (std::string* text : {&out, &err})
            for (std::size_t at = text->find("LOG"); at != std::string::npos; at = text->find("LOG", at + path.size()))
                text->replace(at, 3, path);
        EXPECT_EQ(r.out, out) << c.name;
        EXPECT_EQ(r.err, err) << c.name;
        EXPECT_EQ(r.status, c.status) << c.name;
    }
    ::unsetenv("TZ");
}

}  // namespace

namespace {

// A PNG's width and height from its header; false when it is no whole PNG
// (signature, header chunk first, end chunk last).
bool png_size(const Bytes& b, unsigned& width, unsigned& height)
{
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // The least a PNG can have: 8 bytes of signature, 25 of header chunk (length 4, type 4, data
    // 13, checksum 4) and 12 of an end chunk without data, 45 in all. Checking this first keeps
    // every access below within the bytes.
    if (b.size() < 8 + 25 + 12 || !std::equal(signature, signature + 8, b.begin())) return false;
    // The type of the first chunk follows the signature and the 4-byte length, hence offset 12.
    if (std::string(b.begin() + 12, b.begin() + 16) != "IHDR") return false;
    // The end chunk has no data, so the file's last 8 bytes are its type and its checksum. A
    // picture cut short while being written fails here.
    if (std::string(b.end() - 8, b.end() - 4) != "IEND") return false;
    // PNG stores numbers with the highest byte first: 00 00 03 E8 is 1000. Each byte is made
    // unsigned before the shift, as shifting it as an int could reach the sign bit.
    auto be32 = [&](std::size_t at) {
        return unsigned(b[at]) << 24 | unsigned(b[at + 1]) << 16 | unsigned(b[at + 2]) << 8 | unsigned(b[at + 3]);
    };
    width = be32(16);
    height = be32(20);
    return width > 0 && height > 0;
}

// The closing tag is asked for as well as the opening one, so a drawing that stops halfway does
// not pass.
bool is_svg(const Bytes& b)
{
    const std::string text(b.begin(), b.end());
    return text.starts_with("<?xml") && text.find("<svg") != std::string::npos &&
           text.find("</svg>") != std::string::npos;
}

// A times file that is no file (a device, a FIFO nobody writes) would give
// times without end, or none ever: refused, at once.
TEST(Posdump, ATimesFileThatIsNoFileIsRefused)
{
    TempDir d;
    write_bytes(d.file("fout"), four_records);
    // Opening a FIFO for reading normally blocks until somebody opens it for writing, and nobody
    // does here. posdump therefore has to find out what the file is without waiting on it; a hang
    // would show as a timeout in run_program.
    ASSERT_EQ(::mkfifo(d.file("fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(d.file("fout.time").c_str(), 0600), 0);  // the default times file
    // The third case names no times file: posdump picks up fout.time next to the log by itself,
    // and has to refuse that one in the same way.
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--summary", "--times", "/dev/urandom", "/dev/zero"},
         "posdump: /dev/urandom: not a regular file (a times file is one the logger wrote)\n"},
        {{"--times", "fifo", "fout"}, "posdump: fifo: not a regular file (a times file is one the logger wrote)\n"},
        {{"--plot", "p.png", "fout"}, "posdump: fout.time: not a regular file (a times file is one the logger wrote)\n"},
        {{"--times", ".", "fout"}, "posdump: .: not a regular file (a times file is one the logger wrote)\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {POSDUMP_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run_program(argv, d.path());
        // The third argument serves as the case's label, so a new case needs at least three
        // arguments.
        EXPECT_EQ(r.status, 1) << c.args[2];
        EXPECT_EQ(r.err, c.err) << c.args[2];
        EXPECT_EQ(r.out, "") << c.args[2];
    }
}

TEST(Posdump, PlotIsAPictureDrawnByGnuplot)
{
    const std::string weird = "it's `touch pwned` $(touch pwned2)";  // a log name is never a command
    // The title is how the log's name should read in the SVG: each ' becomes a typographic quote,
    // and control characters and bytes that are not UTF-8 become a question mark. It stays empty
    // for PNG, where no text can be searched. Plot.SVG checks that the ending is accepted in
    // capitals too.
    struct Case {
        const char* name;
        std::string log_name;
        bool with_times;
        std::string picture;  // the --plot file, in the folder
        std::string path_env;  // PATH for posdump; empty: as it is
        int status;
        std::string err;
        bool made;
        std::string title;  // how the SVG's title shows the log's name
    } cases[] = {
        {"PNG with times and a gap", "fout", true, "plot.png", "", 0, "", true, ""},
        {"SVG without times", "fout", false, "plot.svg", "", 0, "", true, "fout"},
        {"a name that is no command", weird, true, "Plot.SVG", "", 0, "", true,
         "it\u2019s `touch pwned` $(touch pwned2)"},
        // Crafted names: each a picture, titled with a form that is safe in gnuplot's quotes.
        {"three quotes in a row", "g''';x", true, "plot.svg", "", 0, "", true, "g\u2019\u2019\u2019;x"},
        {"four quotes alone", "''''", true, "plot.svg", "", 0, "", true, "\u2019\u2019\u2019\u2019"},
        {"a quote at each end", "'a'", false, "plot.svg", "", 0, "", true, "\u2019a\u2019"},
        {"double quotes and backslashes", "a\"b\\\\c\\'", true, "plot.svg", "", 0, "", true,
         "a\"b\\\\c\\\u2019"},
        {"a line break and a tab", "a\nb\tc", true, "plot.svg", "", 0, "", true, "a?b?c"},
        {"UTF-8 and bytes that are none", "caf\u00e9\xff", true, "plot.svg", "", 0, "", true, "caf\u00e9?"},
        {"gnuplot's own syntax", "x'; system('touch pwned'); '", true, "plot.png", "", 0, "", true, ""},
        {"neither PNG nor SVG", "fout", true, "plot.gif", "", 2, "posdump: --plot: a name ending in .png or .svg, not 'plot.gif'\n", false, ""},
        {"no gnuplot to run", "fout", true, "plot.png", "/nonexistent", 1,
         "posdump: cannot run gnuplot: No such file or directory\n", false, ""},
    };
    const std::string usage =
        "usage: posdump [--csv] [--dos-text] [--times TIMES] [--local] [--since TIME] [--until TIME]\n"
        "               [--summary] [--plot PICTURE] [FILE]\n";
    for (const Case& c : cases) {
        TempDir d;
        write_bytes(d.file(c.log_name), four_records);
        if (c.with_times) write_bytes(d.file(c.log_name + ".time"), four_times);
        // Copied into a string, because the pointer from getenv may no longer be good once setenv
        // has changed the variable.
        const std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // posdump inherits this PATH and looks for gnuplot in it, while posdump itself is started
        // by its own path. The old value is put back right after the run, before any check, since
        // a failing ASSERT leaves the function and would carry the changed PATH into later tests.
        if (!c.path_env.empty()) ::setenv("PATH", c.path_env.c_str(), 1);
        const RunResult r = run_program({POSDUMP_PATH, "--plot", c.picture, c.log_name}, d.path());
        ::setenv("PATH", saved_path.c_str(), 1);
        EXPECT_EQ(r.status, c.status) << c.name;
        // Status 2 is the one that adds the usage text to the message, so the table leaves it out
        // and it is appended here.
        EXPECT_EQ(r.err, c.status == 2 ? c.err + usage : c.err) << c.name;
        EXPECT_EQ(r.out, "") << c.name;
        struct stat st {};
        // Checks both ways: a picture has to exist when one was made, and no file may be left
        // under its name after a refusal or a failed start. It is an ASSERT because the lines
        // below read that file.
        ASSERT_EQ(::stat(d.file(c.picture).c_str(), &st) == 0, c.made) << c.name << ": a picture only when made";
        // posdump runs in d, so a touch run from a log's name, by a shell or by gnuplot, would
        // leave its file in this folder.
        EXPECT_NE(::stat(d.file("pwned").c_str(), &st), 0) << c.name;
        EXPECT_NE(::stat(d.file("pwned2").c_str(), &st), 0) << c.name;
        if (!c.made) continue;
        const Bytes picture = e2e::read_bytes(d.file(c.picture));
        unsigned width = 0, height = 0;
        // Plot.SVG does not end in .png, so it takes the SVG branch without a look at its
        // capitals.
        if (c.picture.ends_with(".png")) {
            EXPECT_TRUE(png_size(picture, width, height)) << c.name;
            EXPECT_EQ(width, 1000u) << c.name;
        } else {
            EXPECT_TRUE(is_svg(picture)) << c.name;
            const std::string text(picture.begin(), picture.end());
            // The title: the log's name in its quote-safe form (in the SVG's own escapes).
            EXPECT_NE(text.find(c.title + ", "), std::string::npos) << c.name;
        }
    }
}

}  // namespace
