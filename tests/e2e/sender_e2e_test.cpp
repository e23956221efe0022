// SPDX-License-Identifier: MIT
// The built possend in a pseudo-terminal, its card simulated by an encoder
// file, its datagrams taken in the logging namespace of a test network. It
// never runs outside that network.
#include "tests/e2e/harness.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace e2e;  // the harness

// Scales of the setup file below: X and Y 2000 counts per inch, Z 1000, W
// 20.5254 counts per unit; dead bands 4, 6, 0 and 30 counts.
const char* const mill_setup = "MILL\n2000\n2000\n1000\n20.5254\n0.002\n0.003\n0\n1.5\n";
constexpr double x_per_inch = 2000, y_per_inch = 2000, z_per_inch = 1000;
constexpr float w_per_unit = 20.5254f;
constexpr double mm = double(25.4f);  // the unit factor of millimetres, a float

const char* const report_key = "k";  // any key ends a start-up wait
const char* const page_down = "\x1b[6~";
const char* const shift_f5 = "\x1b[15;2~";
const char* const f10 = "\x1b[21~";

constexpr int status_row = 22;
constexpr int loop_time_column = 13;
constexpr int mode_column = 43;

struct Expected {
    double x, y, z, w;
};

bool shows(const Positions& p, const Expected& e)
{
    return float_near(p.x, float(e.x)) && float_near(p.y, float(e.y)) && float_near(p.z, float(e.z)) &&
           float_near(p.w, float(e.w));
}

std::string describe(const Expected& e)
{
    char text[120];
    std::snprintf(text, sizeof text, "X=%.7g Y=%.7g Z=%.7g W=%.7g", e.x, e.y, e.z, e.w);
    return text;
}

bool loop_time_shown(const Screen& screen)
{
    static const std::regex loop_time("^-?[0-9]+\\.[0-9]{3} ms/loop");
    return std::regex_search(screen.text_at(loop_time_column, status_row, 30), loop_time);
}

class Sender : public ::testing::Test {
protected:
    // Declared in the order of building; the sender goes first at the end.
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};
    e2e::PositionReceiver receiver{net.logging_ns};
    std::unique_ptr<e2e::Program> sender;
    std::vector<std::pair<std::string, std::string>> more_env;  // for the next start()

    void write_setup(const std::string& text)
    {
        std::ofstream(dir.file("kel.cfg"), std::ios::binary) << text;
    }

    // card: "sim" (all four channels), "sim2" (channels 3-4 absent), "none".
    void start(const std::string& card)
    {
        sender = std::make_unique<e2e::Program>(
            e2e::possend_options({.path = POSSEND_PATH,
                                  .netns = net.machine_ns,
                                  .dir = dir.path(),
                                  .interface = net.interface,
                                  .card = card == "none" ? card : card + ":" + encoders.path(),
                                  .env = more_env}));
        ASSERT_TRUE(sender->started());
    }

    void at_report() { ASSERT_TRUE(sender->wait_for_output(e2e::possend_report_end)); }

    // From the report through both waits into the readout loop.
    void into_loop() { ASSERT_TRUE(e2e::possend_into_loop(*sender)); }

    // Starts the four-axis sender and moves the encoders once it runs, so that
    // the readout starts from these counts.
    void run_at(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w, const Expected& expected)
    {
        write_setup(mill_setup);
        ASSERT_NO_FATAL_FAILURE(start("sim"));
        ASSERT_NO_FATAL_FAILURE(into_loop());
        encoders.set_counts(x, y, z, w);
        ASSERT_NO_FATAL_FAILURE(expect_positions(expected));
    }

    // Waits for a datagram that shows `expected`, then checks that the next
    // one (from a pass that began after the change was seen) still shows it.
    void expect_positions(const Expected& expected)
    {
        Positions p;
        ASSERT_TRUE(receiver.wait_for([&](const Positions& d) { return shows(d, expected); },
                                      describe(expected), &p));
        std::optional<Positions> following = receiver.next();
        ASSERT_TRUE(following) << "the sender stopped sending";
        EXPECT_TRUE(shows(*following, expected))
            << "wanted " << describe(expected) << ", the next datagram: " << *following;
    }

    void expect_ended_cleanly()
    {
        EXPECT_EQ(sender->wait_exit(), ExitStatus::exited(0));
        EXPECT_TRUE(e2e::same_terminal_settings(sender->termios_before(), sender->termios_after()));
        EXPECT_EQ(sender->terminal_flags_after() & O_ASYNC, 0) << "O_ASYNC left on the terminal";
    }
};

// ---- start-up report --------------------------------------------------------

struct ReportCase {
    const char* name;
    const char* setup;  // kel.cfg's text; null: no kel.cfg
    const char* card;
    std::vector<std::string> rows;     // whole rows, in this order; {dir} is the working folder
    std::vector<std::string> absent;   // texts shown nowhere
    const char* setup_link = nullptr;  // kel.cfg a symbolic link to this instead
};

void PrintTo(const ReportCase& c, std::ostream* out) { *out << c.name; }

class Report : public Sender, public ::testing::WithParamInterface<ReportCase> {};

std::string with_folder(std::string row, const std::string& folder)
{
    const std::size_t at = row.find("{dir}");
    if (at != std::string::npos) row.replace(at, 5, folder);
    return row;
}

TEST_P(Report, LinesAndNumbers)
{
    const ReportCase& c = GetParam();
    if (c.setup) write_setup(c.setup);
    if (c.setup_link) {
        ASSERT_EQ(symlink(c.setup_link, dir.file("kel.cfg").c_str()), 0) << std::strerror(errno);
    }
    ASSERT_NO_FATAL_FAILURE(start(c.card));
    ASSERT_NO_FATAL_FAILURE(at_report());
    Screen screen = sender->screen();
    int previous = 0;
    for (const std::string& text : c.rows) {
        const std::string row = with_folder(text, dir.path());
        int found = screen.find_row(row);
        EXPECT_GT(found, previous) << "\"" << row << "\" not where expected\n" << screen.dump();
        if (found) previous = found;
    }
    for (const std::string& text : c.absent)
        EXPECT_FALSE(screen.contains(text)) << "\"" << text << "\" shown\n" << screen.dump();
}

const std::string math_cpu = "Math CPU = 3       (Zero: No MPU         Nonzero: MPU Present)";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Report,
    ::testing::Values(
        ReportCase{"no_setup_no_card", nullptr, "none",
                   {"Cannot open setupfile file kel.cfg!",
                    "cannot open {dir}/kel.cfg: No such file or directory", "No card detected!",
                    "Errorcode = 2", math_cpu},
                   {}},
        ReportCase{"four_axes",
                   mill_setup,
                   "sim",
                   {"Errorcode = 0", math_cpu,
                    "Fourth Axis = 0    (Zero: 3-4 detected   Nonzero: Error)",
                    "Hit any key to continue..."},
                   {"Cannot open", "No card detected!", "cannot", "broadcast"}},
        ReportCase{"channels_3_4_missing",
                   mill_setup,
                   "sim2",
                   {"Errorcode = 0", math_cpu,
                    "Fourth Axis = 6    (Zero: 3-4 detected   Nonzero: Error)",
                    "Only X and Y in use: no positions will be broadcast",
                    "Hit any key to continue..."},
                   {"No card detected!"}},
        ReportCase{"setup_values_not_just_numbers",
                   "MILL\n2,000\n2000\n1000\n20.5254\n0.002\n1e30\n0\n1.5\n",
                   "sim",
                   {"kel.cfg line 2: X counts per inch \"2,000\" is not just a number; read as 2",
                    "kel.cfg line 7: Y dead band 1e30 is wider than the counter; Y stands still",
                    "Errorcode = 2", math_cpu,
                    "Fourth Axis = 0    (Zero: 3-4 detected   Nonzero: Error)",
                    "Hit any key to continue..."},
                   {"Cannot open"}},
        ReportCase{"setup_file_endless",
                   nullptr,
                   "sim",
                   {"kel.cfg: longer than 1 MiB, the rest not read",
                    // the rest of this line wraps onto the next row
                    "kel.cfg ends early: no X counts per inch (line 2); using the defaults for it and",
                    "Errorcode = 2", math_cpu, "Hit any key to continue..."},
                   {"Cannot open"},
                   "/dev/zero"},
        ReportCase{"setup_file_a_folder",
                   nullptr,
                   "sim",
                   {"Cannot open setupfile file kel.cfg!", "cannot open {dir}/kel.cfg: Is a directory",
                    "Errorcode = 1", math_cpu, "Hit any key to continue..."},
                   {},
                   "."}),
    [](const ::testing::TestParamInfo<ReportCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- the two start-up waits -------------------------------------------------

struct FirstKeyCase {
    const char* name;
    const char* key;
};

void PrintTo(const FirstKeyCase& c, std::ostream* out) { *out << c.name; }

class StartupWaits : public Sender, public ::testing::WithParamInterface<FirstKeyCase> {};

// One key, plain or extended, ends the report; the loop starts only with the next.
TEST_P(StartupWaits, EachKeyEndsOneWait)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(at_report());
    sender->send(GetParam().key);
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string&, const Screen& s) {
            return s.row_text(1) == "Opening UDP Socket" && !s.contains("Errorcode");
        },
        "\"Opening UDP Socket\" on a cleared screen"));

    ASSERT_TRUE(sender->wait_until_waiting_for_input());
    EXPECT_EQ(receiver.discard_waiting(), 0u) << "datagrams before the second key";
    EXPECT_EQ(sender->output().find("ms/loop"), std::string::npos);

    sender->send(report_key);
    EXPECT_TRUE(receiver.next()) << "no datagram after the second key";
    EXPECT_TRUE(sender->wait_for_output(
        [](const std::string&, const Screen& s) { return !s.contains("Opening UDP Socket"); },
        "a cleared screen in the loop"));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Keys, StartupWaits,
                         ::testing::Values(FirstKeyCase{"letter", "k"},
                                           FirstKeyCase{"page_down", page_down},
                                           FirstKeyCase{"shift_f5", shift_f5}),
                         [](const ::testing::TestParamInfo<FirstKeyCase>& info) {
                             return std::string(info.param.name);
                         });
// clang-format on

// ---- the screen in the loop -------------------------------------------------

TEST_F(Sender, LoopTimeAtColumn13OfRow22)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(into_loop());
    EXPECT_TRUE(
        sender->wait_for_output([](const std::string&, const Screen& s) { return loop_time_shown(s); },
                                "\"<n>.<nnn> ms/loop\" at column 13 of row 22"));
    EXPECT_EQ(sender->screen().text_at(1, status_row, loop_time_column - 1), "            ");
}

TEST_F(Sender, DiameterKeyTwiceShowsBothModesAtColumn43OfRow22)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(into_loop());
    sender->send("d");
    EXPECT_TRUE(sender->wait_for_text_at(mode_column, status_row, "Y-axis in diameter mode"));
    sender->send("D");
    // The two trailing blanks wipe the end of the longer text.
    EXPECT_TRUE(sender->wait_for_text_at(mode_column, status_row, "Y-axis in radius mode  "));
}

// ---- ending -----------------------------------------------------------------

struct QuitCase {
    const char* name;
    const char* key;
};

void PrintTo(const QuitCase& c, std::ostream* out) { *out << c.name; }

class QuitKey : public Sender, public ::testing::WithParamInterface<QuitCase> {};

TEST_P(QuitKey, EndsWithStatus0ClearedScreenAndTerminalRestored)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(into_loop());
    ASSERT_TRUE(receiver.next()) << "the loop does not run";
    sender->send(GetParam().key);
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly());
    Screen screen = sender->screen();
    EXPECT_TRUE(screen.blank()) << screen.dump();
    EXPECT_EQ(screen.cursor_row(), 1);
    EXPECT_EQ(screen.cursor_column(), 1);
    EXPECT_TRUE(screen.cursor_visible());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Keys, QuitKey,
                         ::testing::Values(QuitCase{"q", "q"}, QuitCase{"Q", "Q"},
                                           QuitCase{"space", " "}),
                         [](const ::testing::TestParamInfo<QuitCase>& info) {
                             return std::string(info.param.name);
                         });
// clang-format on

enum class Stage { report, second_wait, loop };

struct BreakCase {
    const char* name;
    Stage stage;
    const char* key;  // typed, or null to send `sig`
    int sig;
};

void PrintTo(const BreakCase& c, std::ostream* out) { *out << c.name; }

class Break : public Sender, public ::testing::WithParamInterface<BreakCase> {};

TEST_P(Break, TerminatesWithStatus0AndTerminalRestored)
{
    const BreakCase& c = GetParam();
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(at_report());
    if (c.stage != Stage::report) {
        sender->send(report_key);
        ASSERT_TRUE(sender->wait_for_output("Opening UDP Socket"));
    }
    if (c.stage == Stage::loop) {
        sender->send(report_key);
        ASSERT_TRUE(receiver.next()) << "the loop does not run";
    }
    std::size_t before = sender->output_size();
    if (c.key)
        sender->send(c.key);
    else
        sender->signal(c.sig);
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly());

    // The terminal adds a \r before every \n it passes on.
    static const std::regex message("\a\r+\nTerminating program\r*\n");
    std::string output = sender->output().substr(before);
    EXPECT_TRUE(std::regex_search(output, message))
        << "no \"\\a\\r\\nTerminating program\" and a line break in " << ::testing::PrintToString(output);
    EXPECT_GT(sender->screen().find_row("Terminating program"), 0) << sender->screen().dump();
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Cases, Break,
    ::testing::Values(BreakCase{"ctrl_c_in_loop", Stage::loop, "\x03", 0},
                      BreakCase{"sigterm_in_loop", Stage::loop, nullptr, SIGTERM},
                      BreakCase{"sighup_in_loop", Stage::loop, nullptr, SIGHUP},
                      BreakCase{"sigquit_in_loop", Stage::loop, nullptr, SIGQUIT},
                      BreakCase{"ctrl_c_at_report", Stage::report, "\x03", 0},
                      BreakCase{"sigterm_in_second_wait", Stage::second_wait, nullptr, SIGTERM}),
    [](const ::testing::TestParamInfo<BreakCase>& info) { return std::string(info.param.name); });
// clang-format on

// ---- positions on the wire --------------------------------------------------

// X 1000 counts leaves the 4-count window: tracked 1000. Y 1000 likewise (width
// 6), Z 500 (width 0), W 2052 (width 30).
const Expected start_counts{1000 / x_per_inch, 1000 / y_per_inch, 500 / z_per_inch,
                            2052 / double(w_per_unit)};

TEST_F(Sender, FirstDatagramCarriesTheFirstPass)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_TRUE(e2e::possend_to_second_wait(*sender));
    encoders.set_counts(1000, 1000, 500, 2052);  // moved while the sender waits
    sender->send(report_key);
    std::optional<Positions> first = receiver.next();
    ASSERT_TRUE(first) << "no datagram";
    EXPECT_TRUE(shows(*first, start_counts)) << *first;
    EXPECT_EQ(first->length, 16u);
    EXPECT_EQ(first->source_port, 1001);
}

TEST_F(Sender, DeadBandHoldsUntilTheReadingLeavesTheWindow)
{
    ASSERT_NO_FATAL_FAILURE(run_at(1000, 1000, 500, 2052, start_counts));
    // Two counts back stay inside the window 996 ... 1000.
    encoders.set_counts(998, 1000, 500, 2052);
    // Y moves on as a marker that the readings after the step back were taken.
    encoders.set_counts(998, 1010, 500, 2052);
    Expected held = start_counts;
    held.y = 1010 / y_per_inch;
    ASSERT_NO_FATAL_FAILURE(expect_positions(held));
    // Below the window: the window follows, tracked = reading + 4.
    encoders.set_counts(995, 1010, 500, 2052);
    Expected left = held;
    left.x = 999 / x_per_inch;
    ASSERT_NO_FATAL_FAILURE(expect_positions(left));
}

TEST_F(Sender, UnitsAndDiameter)
{
    ASSERT_NO_FATAL_FAILURE(run_at(1000, 1000, 500, 2052, start_counts));
    sender->send("u");
    Expected in_mm{mm * 1000 / x_per_inch, mm * 1000 / y_per_inch, mm * 500 / z_per_inch,
                   start_counts.w};  // W keeps its own unit
    ASSERT_NO_FATAL_FAILURE(expect_positions(in_mm));
    sender->send("d");
    Expected diameter = in_mm;
    diameter.y = 2 * mm * 1000 / y_per_inch;
    ASSERT_NO_FATAL_FAILURE(expect_positions(diameter));
    sender->send("U");
    Expected inches{1000 / x_per_inch, 2 * 1000 / y_per_inch, 500 / z_per_inch, start_counts.w};
    ASSERT_NO_FATAL_FAILURE(expect_positions(inches));
}

TEST_F(Sender, ZeroKeys)
{
    ASSERT_NO_FATAL_FAILURE(run_at(1000, 1000, 500, 2052, start_counts));
    sender->send("u");
    Expected now{mm * 1000 / x_per_inch, mm * 1000 / y_per_inch, mm * 500 / z_per_inch, start_counts.w};
    ASSERT_NO_FATAL_FAILURE(expect_positions(now));
    // clang-format off
    const struct {
        const char* key;
        double Expected::*axis;
    } zeros[] = {{"x", &Expected::x}, {"Y", &Expected::y}, {"z", &Expected::z},
                 {"W", &Expected::w}};
    // clang-format on
    for (const auto& zero : zeros) {
        SCOPED_TRACE(std::string("key ") + zero.key);
        sender->send(zero.key);
        now.*zero.axis = 0;
        ASSERT_NO_FATAL_FAILURE(expect_positions(now));
    }
    // The zeroed X counts on from 0: ten counts on show 10 / 2000 inch in mm.
    encoders.set_counts(1010, 1000, 500, 2052);
    now.x = mm * 10 / x_per_inch;
    ASSERT_NO_FATAL_FAILURE(expect_positions(now));
}

TEST_F(Sender, ExtendedKeysInTheLoopDoNothing)
{
    ASSERT_NO_FATAL_FAILURE(run_at(1000, 1000, 500, 2052, start_counts));
    sender->send(std::string(page_down) + shift_f5 + f10 + "d");
    // Keys are taken in order: once d has acted, the three before it have too.
    ASSERT_TRUE(sender->wait_for_text_at(mode_column, status_row, "Y-axis in diameter mode"));
    Expected diameter = start_counts;
    diameter.y = 2 * 1000 / y_per_inch;
    ASSERT_NO_FATAL_FAILURE(expect_positions(diameter));
    EXPECT_TRUE(sender->running());
}

// With channels 3 and 4 missing the loop runs and takes keys, but nothing is sent.
TEST_F(Sender, TwoAxisCardSendsNothing)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim2"));
    ASSERT_NO_FATAL_FAILURE(into_loop());
    ASSERT_TRUE(sender->wait_for_output(
        [](const std::string&, const Screen& s) { return loop_time_shown(s); }, "the loop time"));
    sender->send("d");
    EXPECT_TRUE(sender->wait_for_text_at(mode_column, status_row, "Y-axis in diameter mode"));
    // Thousands of passes have run by now; a sending loop would have filled the queue.
    EXPECT_TRUE(receiver.nothing_within(std::chrono::milliseconds(200)))
        << receiver.received() << " datagrams, the last: " << *receiver.last();
    sender->send("q");
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly());
}

// The first loop-time figure measures from the program's start: a start-up
// report that waits half a second for its key shows in it as at least 0.25
// ms a pass (2000 passes), many times a pass's real cost.
TEST_F(Sender, FirstLoopTimeMeasuresFromProgramStart)
{
    write_setup(mill_setup);
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_NO_FATAL_FAILURE(at_report());
    ASSERT_TRUE(sender->wait_until_waiting_for_input());
    // The operator reads the report: the time spent here is the stimulus.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    sender->send(report_key);
    ASSERT_TRUE(sender->wait_for_output("Opening UDP Socket"));
    sender->send(report_key);
    static const std::regex figure("([0-9]+\\.[0-9]{3}) ms/loop");
    std::smatch first;
    ASSERT_TRUE(sender->wait_for_output(
        [&](const std::string& output, const Screen&) { return std::regex_search(output, first, figure); },
        "a loop-time figure"));
    std::string output = sender->output();
    ASSERT_TRUE(std::regex_search(output, first, figure));
    EXPECT_GE(std::stod(first[1].str()), 0.25) << "the first figure: " << first[0];
}

// ---- compensation ------------------------------------------------------------

// Without comp.cfg the datagram holds exactly today's floats, byte for byte.
TEST_F(Sender, WithoutCompCfgTheDatagramIsTodaysByteForByte)
{
    ASSERT_NO_FATAL_FAILURE(run_at(1000, 1000, 500, 2052, start_counts));
    std::optional<Positions> p = receiver.next();
    ASSERT_TRUE(p);
    const float fields[4] = {static_cast<float>(1000 / x_per_inch), static_cast<float>(1000 / y_per_inch),
                             static_cast<float>(500 / z_per_inch),
                             static_cast<float>(2052 / static_cast<double>(w_per_unit))};
    std::array<unsigned char, 16> want{};
    for (int i = 0; i < 4; ++i) {
        std::uint32_t bits;
        std::memcpy(&bits, &fields[i], 4);
        for (int b = 0; b < 4; ++b)
            want[4 * i + b] = static_cast<unsigned char>(bits >> (8 * b));
    }
    EXPECT_EQ(p->bytes, want);
}

// A moving encoder under comp.cfg: the receiver gets the corrected X.
TEST_F(Sender, ReceiverGetsTheCompensatedPosition)
{
    write_setup(mill_setup);
    std::ofstream(dir.file("comp.cfg")) << "# the mill's X\nx.linear_ppm = 1000\nx.table = 0:0, 2:0.002\n";
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_TRUE(
        sender->wait_for_output("comp.cfg: X compensated: linear 1000 ppm, a table of 2 points from 0 to 2 "
                                "(its origin is where X stood "
                                "at start: start with X at its reference)\r\nErrorcode = 0"));
    ASSERT_NO_FATAL_FAILURE(into_loop());
    // 1 inch: + 1000 ppm (2 counts) - the table's 0.001 inch (2 counts).
    Expected at_1{1.0, 0, 0, 0};
    for (std::int32_t x = 500; x <= 2000; x += 500)
        encoders.set_counts(x, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(expect_positions(at_1));
    // 3 inches: + 6 counts, the table's end held at 4 counts.
    encoders.set_counts(6000, 0, 0, 0);
    ASSERT_NO_FATAL_FAILURE(expect_positions(Expected{6002 / x_per_inch, 0, 0, 0}));
    sender->send("q");
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly());
}

// ---- an encoder file that cannot be read -------------------------------------

// The encoder file on a tmpfs of two pages in a mount namespace of the
// sender's own, full: a sparse 16-byte file renamed over it cannot be given
// its page, so reading it faults although it is long enough. The sender says
// so once at the bottom of its screen, and the positions stand where they were.
TEST_F(Sender, UnreadableEncoderFileHoldsThePositionsAndIsToldOnScreen)
{
    write_setup(mill_setup);
    const std::string script =
        "cd \"$0\" && mkdir -p m && mount -t tmpfs -o size=8k tmpfs m || exit 99\n"
        "head -c 16 /dev/zero > m/enc\n"
        "exec 3<m/enc\n"  // keeps the first file's page after the rename
        ": > m/enc.new && truncate -s 16 m/enc.new\n"
        "dd if=/dev/zero of=m/fill bs=4096 count=4 2>/dev/null\n"
        "exec \"$1\"\n";
    e2e::ProgramOptions options;
    options.path = "/usr/bin/unshare";
    options.args = {"-m", "sh", "-c", script, dir.path(), POSSEND_PATH};
    options.working_dir = dir.path();
    options.netns = net.machine_ns;
    options.env = {{"COUNTER_CARD", "sim:" + dir.path() + "/m/enc"},
                   {"NETSTACK_CFG", write_netstack_config(dir.path(), net.interface)}};
    sender = std::make_unique<e2e::Program>(options);
    ASSERT_TRUE(sender->started());
    ASSERT_NO_FATAL_FAILURE(into_loop());
    // Through the sender's own view of its folders.
    const std::string inside = "/proc/" + std::to_string(sender->pid()) + "/root" + dir.path() + "/m/";
    {
        e2e::EncoderFile moved(inside + "enc");
        moved.set_counts(1000, 1000, 500, 2052);
    }
    ASSERT_NO_FATAL_FAILURE(expect_positions(start_counts));
    ASSERT_EQ(std::rename((inside + "enc.new").c_str(), (inside + "enc").c_str()), 0) << std::strerror(errno);
    EXPECT_TRUE(
        sender->wait_for_text_at(1, status_row + 1, "encoder file " + dir.path() + "/m/enc cannot be read"));
    ASSERT_NO_FATAL_FAILURE(expect_positions(start_counts));
    sender->send("q");
    ASSERT_NO_FATAL_FAILURE(expect_ended_cleanly());
}

// COMP_CFG names the file; its bad lines are named in the report and counted
// in Errorcode, the good axis is compensated and says so.
TEST_F(Sender, CompCfgNamedByTheEnvironmentInTheReport)
{
    write_setup(mill_setup);
    ASSERT_EQ(mkdir(dir.file("elsewhere").c_str(), 0755), 0);
    std::ofstream(dir.file("elsewhere/mill.comp"))
        << "y.reversal = 0.003\nx.linear_ppm = -30 ppm\nspeed = 3\n";
    std::ofstream(dir.file("comp.cfg")) << "w.linear_ppm = 5\n";  // not the one read
    more_env = {{"COMP_CFG", dir.file("elsewhere/mill.comp")}};
    ASSERT_NO_FATAL_FAILURE(start("sim"));
    ASSERT_TRUE(sender->wait_for_output(
        "comp.cfg line 2: x.linear_ppm \"-30 ppm\" is not a number; X runs uncompensated\r\n"
        "comp.cfg line 3: unknown key \"speed\"\r\n"
        "comp.cfg: Y compensated: reversal 0.003\r\n"
        "Errorcode = 2\r\n"));
    EXPECT_EQ(sender->output().find("W compensated"), std::string::npos);
}

}  // namespace
