// SPDX-License-Identifier: MIT
// The Wireshark dissector of the position datagram (packaging/wireshark/):
// what possend really puts on the wire, captured by tshark inside a test
// network, decoded by tshark with the dissector, against the positions set on
// the simulated card; and datagrams of other lengths, from a capture the test
// writes itself.
#include "tests/e2e/harness.h"
#include "tests/package/package_support.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using e2e::Positions;
using package_test::Bytes;
using package_test::dissect;
using package_test::shows_float;

// Without kel.cfg every axis has 1000 counts per inch and W 20.5254 counts per
// unit, with no dead band: counts 12500, -3250, 750, 2052 are these positions.
constexpr std::int32_t counts[4] = {12500, -3250, 750, 2052};
const float expected[4] = {12.5f, -3.25f, 0.75f, 2052 / 20.5254f};
constexpr int frames_captured = 20;

// possend on the simulated card with these counts, its datagrams captured by
// tshark in the receiving namespace (`snap` bytes of each frame kept when
// given, as tshark -s takes it) and decoded with the dissector.
package_test::Dissection capture_possend(const TestNet& net, const TempDir& dir, const std::string& snap = "")
{
    e2e::EncoderFile encoders{dir.file("encoders")};
    e2e::PositionReceiver receiver{net.logging_ns};
    EXPECT_TRUE(receiver.ok());

    e2e::Program sender(e2e::possend_options({.path = POSSEND_PATH,
                                              .netns = net.machine_ns,
                                              .dir = dir.path(),
                                              .interface = net.interface,
                                              .card = "sim:" + encoders.path()}));
    if (!e2e::possend_into_loop(sender)) return {};
    encoders.set_counts(counts[0], counts[1], counts[2], counts[3]);
    // From here on every datagram carries these positions.
    if (!receiver.wait_for(
            [](const Positions& p) {
                return e2e::float_near(p.x, expected[0]) && e2e::float_near(p.y, expected[1]) &&
                       e2e::float_near(p.z, expected[2]) && e2e::float_near(p.w, expected[3]);
            },
            "the positions of the counts set")) {
        ADD_FAILURE() << "possend never sent the counts set";
        return {};
    }

    const std::string capture = dir.file("possend.pcap");
    e2e::ProgramOptions tshark;
    tshark.path = "/usr/bin/tshark";
    tshark.args = {"-n", "-i", net.interface, "-f", "udp port 1001", "-c", std::to_string(frames_captured),
                   "-w", capture};
    if (!snap.empty()) tshark.args.insert(tshark.args.end(), {"-s", snap});
    tshark.netns = net.logging_ns;
    tshark.io = e2e::ProgramIo::null_input;
    e2e::Program capturing(tshark);
    EXPECT_TRUE(capturing.started());
    EXPECT_EQ(capturing.wait_exit(), ExitStatus::exited(0)) << capturing.output();
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));
    return dissect(capture, LUA_DISSECTOR, INSTALLED_DISSECTOR);
}

TEST(Dissector, DecodesWhatPossendSendsAsThePositionsOfTheCard)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    const package_test::Dissection d = capture_possend(net, dir);
    ASSERT_TRUE(d.ok) << d.output;
    ASSERT_EQ(d.frames.size(), static_cast<std::size_t>(frames_captured)) << d.output;
    for (const auto& frame : d.frames) {
        EXPECT_EQ(frame.source, net.machine_ip);
        EXPECT_EQ(frame.length, "16");
        EXPECT_TRUE(shows_float(frame.x, expected[0])) << "X " << frame.x;
        EXPECT_TRUE(shows_float(frame.y, expected[1])) << "Y " << frame.y;
        EXPECT_TRUE(shows_float(frame.z, expected[2])) << "Z " << frame.z;
        EXPECT_TRUE(shows_float(frame.w, expected[3])) << "W " << frame.w;
        EXPECT_EQ(frame.trailing, "");
        EXPECT_EQ(frame.expert, "") << "a 16-byte datagram is flagged";
    }
}

// A capture that keeps 50 bytes of a frame holds 8 of the datagram's 16 (14
// Ethernet, 20 IP and 8 UDP bytes come first): the datagram is whole all the
// same, as its UDP length says, and only X and Y are there to show.
TEST(Dissector, JudgesTheLengthAsSentNotAsCaptured)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    const package_test::Dissection d = capture_possend(net, dir, "50");
    ASSERT_TRUE(d.ok) << d.output;
    ASSERT_EQ(d.frames.size(), static_cast<std::size_t>(frames_captured)) << d.output;
    for (const auto& frame : d.frames) {
        EXPECT_EQ(frame.length, "16");
        EXPECT_EQ(frame.expert, "") << "a whole datagram is flagged";
        EXPECT_TRUE(shows_float(frame.x, expected[0])) << "X " << frame.x;
        EXPECT_TRUE(shows_float(frame.y, expected[1])) << "Y " << frame.y;
        EXPECT_EQ(frame.z, "");
        EXPECT_EQ(frame.w, "");
    }
}

// ---- the status datagram ---------------------------------------------------------

// possend's statuses after u, captured by tshark and decoded: the run, the
// sequence, the unit, Y's mode and the title that the text carries.
TEST(Dissector, DecodesPossendsStatus)
{
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};
    e2e::StampedReceiver statuses{net.logging_ns, 1002};
    ASSERT_TRUE(statuses.ok());
    e2e::Program sender(e2e::possend_options({.path = POSSEND_PATH,
                                              .netns = net.machine_ns,
                                              .dir = dir.path(),
                                              .interface = net.interface,
                                              .card = "sim:" + encoders.path(),
                                              .setup = e2e::plain_setup}));
    ASSERT_TRUE(e2e::possend_into_loop(sender));
    sender.send("u");
    // From here on every status says mm; they come once a second.
    e2e::Arrival in_mm;
    ASSERT_TRUE(statuses.wait_for([](const e2e::Arrival& a) { return a.payload.find("\"unit\":\"mm\"") != std::string::npos; },
                                  "in mm", &in_mm));
    const std::string capture = dir.file("status.pcap");
    e2e::ProgramOptions tshark;
    tshark.path = "/usr/bin/tshark";
    tshark.args = {"-n", "-i", net.interface, "-f", "udp port 1002", "-c", "2", "-w", capture};
    tshark.netns = net.logging_ns;
    tshark.io = e2e::ProgramIo::null_input;
    e2e::Program capturing(tshark);
    ASSERT_TRUE(capturing.started());
    EXPECT_EQ(capturing.wait_exit(), ExitStatus::exited(0)) << capturing.output();
    sender.send("q");
    EXPECT_EQ(sender.wait_exit(), ExitStatus::exited(0));

    const package_test::FieldRows d = package_test::dissect_fields(
        capture, LUA_DISSECTOR, INSTALLED_DISSECTOR,
        {"ip.src", "udp.srcport", "posreadout.status.run", "posreadout.status.seq", "posreadout.status.unit",
         "posreadout.status.y", "posreadout.status.title", "_ws.expert.message"});
    ASSERT_TRUE(d.ok) << d.output;
    ASSERT_EQ(d.rows.size(), 2u) << d.output;
    const std::size_t run_at = in_mm.payload.find("\"run\":\"") + 7;
    const std::string run = in_mm.payload.substr(run_at, 16);
    for (const std::vector<std::string>& f : d.rows) {
        EXPECT_EQ(f[0], net.machine_ip);
        EXPECT_EQ(f[1], "1002");
        EXPECT_EQ(f[2], run);
        EXPECT_EQ(f[4], "mm");
        EXPECT_EQ(f[5], "radius");
        EXPECT_EQ(f[6], "PLAIN");
        EXPECT_EQ(f[7], "") << "a status is flagged";
    }
    EXPECT_EQ(std::stoul(d.rows[1][3]), std::stoul(d.rows[0][3]) + 1) << "the sequence";
}

// ---- datagrams of other lengths -------------------------------------------------

struct LengthCase {
    const char* name;
    Bytes payload;
    std::size_t snap;  // bytes of the frame the capture keeps; 42 come before the payload
    std::vector<std::string> axes;  // x, y, z, w as shown; empty where absent
    std::string trailing;
    std::string expert;  // empty: not flagged
};

void PrintTo(const LengthCase& c, std::ostream* out) { *out << c.name; }

Bytes with_tail(Bytes bytes, const Bytes& tail)
{
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

Bytes first(Bytes bytes, std::size_t n)
{
    bytes.resize(n);
    return bytes;
}

const Bytes sixteen = package_test::position_bytes(1.5f, -2.25f, 100.0f, -0.5f);
constexpr std::size_t whole = 65535;

class DissectorLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(DissectorLengths, WholeFloatsShownAndLengthFlagged)
{
    const LengthCase& c = GetParam();
    TempDir dir;
    const std::string capture = dir.file("lengths.pcap");
    ASSERT_TRUE(package_test::write_udp_pcap(capture, {c.payload}, 0xC612FA01, c.snap));
    const package_test::Dissection d = dissect(capture, LUA_DISSECTOR, INSTALLED_DISSECTOR);
    ASSERT_TRUE(d.ok) << d.output;
    ASSERT_EQ(d.frames.size(), 1u) << d.output;
    const auto& f = d.frames[0];
    EXPECT_EQ(f.source, "198.18.250.1");
    EXPECT_EQ(f.length, std::to_string(c.payload.size()));
    const std::string shown[4] = {f.x, f.y, f.z, f.w};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(shown[i], c.axes[i]) << "axis "
                                       << "xyzw"[i];
    EXPECT_EQ(f.trailing, c.trailing);
    EXPECT_EQ(f.expert, c.expert);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Payloads, DissectorLengths,
    ::testing::Values(
        LengthCase{"sixteen", sixteen, whole, {"1.5", "-2.25", "100", "-0.5"}, "", ""},
        LengthCase{"short_eight", first(sixteen, 8), whole, {"1.5", "-2.25", "", ""}, "",
                   "Payload is 8 bytes, not 16"},
        LengthCase{"short_in_a_float", first(sixteen, 15), whole, {"1.5", "-2.25", "100", ""}, "",
                   "Payload is 15 bytes, not 16"},
        LengthCase{"one_byte", Bytes{0x41}, whole, {"", "", "", ""}, "", "Payload is 1 byte, not 16"},
        LengthCase{"empty", Bytes{}, whole, {"", "", "", ""}, "", "Payload is 0 bytes, not 16"},
        LengthCase{"long_twenty", with_tail(sixteen, {0xde, 0xad, 0xbe, 0xef}), whole,
                   {"1.5", "-2.25", "100", "-0.5"}, "deadbeef", "Payload is 20 bytes, not 16"},
        // Cut by the capture, not by the sender: judged by the UDP length.
        LengthCase{"sixteen_captured_eight", sixteen, 50, {"1.5", "-2.25", "", ""}, "", ""},
        LengthCase{"sixteen_captured_in_a_float", sixteen, 56, {"1.5", "-2.25", "100", ""}, "", ""},
        LengthCase{"twenty_captured_eight", with_tail(sixteen, {0xde, 0xad, 0xbe, 0xef}), 50,
                   {"1.5", "-2.25", "", ""}, "", "Payload is 20 bytes, not 16"},
        LengthCase{"twenty_captured_eighteen", with_tail(sixteen, {0xde, 0xad, 0xbe, 0xef}), 60,
                   {"1.5", "-2.25", "100", "-0.5"}, "dead", "Payload is 20 bytes, not 16"},
        LengthCase{"eight_captured_four", first(sixteen, 8), 46, {"1.5", "", "", ""}, "",
                   "Payload is 8 bytes, not 16"}),
    [](const ::testing::TestParamInfo<LengthCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
