// SPDX-License-Identifier: MIT
// possend's status datagram on the wire of a test network: before the first
// position, once a second, after each key that changes what the positions
// mean, and never more than 20 a second. Counted and read in the logging
// namespace; the sender never runs outside the test network.
#include "tests/e2e/harness.h"

#include "common/status_datagram.h"

#include <cmath>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace e2e;  // the harness

// X and Y 2000 counts per inch, Z 1000, W 20.5254 counts per unit; dead
// bands 4, 6, 0 and 30 counts.
const char* const mill_setup = "MILL 2\n2000\n2000\n1000\n20.5254\n0.002\n0.003\n0\n1.5\n";
constexpr double mm = double(25.4f);  // the unit factor of millimetres, a float
constexpr std::int64_t second_ns = 1'000'000'000;

SenderStatus read(const Arrival& a)
{
    SenderStatus s;
    const std::string why = read_status(a.payload, s);
    EXPECT_EQ(why, "") << a.payload;
    return s;
}

bool near(double a, double b) { return std::fabs(a - b) <= 1e-6 * std::max(1.0, std::fabs(b)); }

class Status : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    EncoderFile encoders{dir.file("encoders")};
    StampedReceiver statuses{net.logging_ns, 1002};
    StampedReceiver positions{net.logging_ns, 1001};
    std::unique_ptr<Program> sender;

    void start(const std::string& config_extra = "")
    {
        std::ofstream(dir.file("kel.cfg"), std::ios::binary) << mill_setup;
        sender = std::make_unique<Program>(possend_options({.path = POSSEND_PATH,
                                                            .netns = net.machine_ns,
                                                            .dir = dir.path(),
                                                            .interface = net.interface,
                                                            .card = "sim:" + encoders.path(),
                                                            .config_extra = config_extra}));
        ASSERT_TRUE(sender->started());
        ASSERT_TRUE(possend_to_second_wait(*sender));
        encoders.set_counts(1000, 1000, 500, 2052);
        sender->send("k");
    }
};

TEST_F(Status, GoesBeforeTheFirstPositionThenOnceASecond)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<Arrival> first = statuses.next();
    ASSERT_TRUE(first) << "no status";
    std::optional<Arrival> first_position = positions.next();
    ASSERT_TRUE(first_position) << "no position";
    EXPECT_LE(first->at_ns, first_position->at_ns) << "the first position came before the first status";
    EXPECT_EQ(first->source_port, 1002);

    const SenderStatus s = read(*first);
    EXPECT_EQ(s.sequence, 0u);
    EXPECT_STREQ(s.title, "MILL 2");
    EXPECT_TRUE(s.four_axes);
    EXPECT_FALSE(s.millimetres);
    EXPECT_FALSE(s.diameter);
    for (int a = 0; a < axis_count; ++a) {
        EXPECT_EQ(s.zeroed[a], 0.0) << a;
        EXPECT_EQ(s.comp[a], 0) << a;
    }
    EXPECT_EQ(s.counts_per_inch[0], 2000);
    EXPECT_EQ(s.counts_per_inch[1], 2000);
    EXPECT_EQ(s.counts_per_inch[2], 1000);
    EXPECT_EQ(s.w_counts_per_unit, 20.5254f);
    EXPECT_EQ(s.max_rate, 0u);
    EXPECT_NE(s.run, 0u);

    // Without a key: the next two a second apart (the sender cannot send
    // them sooner; a busy machine may deliver them later), the same run, the
    // sequence one on each time.
    std::int64_t before = first->at_ns;
    for (std::uint32_t sequence = 1; sequence <= 2; ++sequence) {
        std::optional<Arrival> next = statuses.next();
        ASSERT_TRUE(next) << "no status " << sequence;
        const SenderStatus n = read(*next);
        EXPECT_EQ(n.sequence, sequence);
        EXPECT_EQ(n.run, s.run);
        EXPECT_GE(next->at_ns - before, second_ns * 9 / 10) << "status " << sequence << " too soon";
        before = next->at_ns;
    }
}

TEST_F(Status, EachKeyThatChangesTheMeaningSendsIt)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<Arrival> first = statuses.next();
    ASSERT_TRUE(first);
    std::uint32_t sequence = read(*first).sequence;
    // Each key and what the status shows after it: the unit, Y's mode, what
    // a zero took away (in the unit and mode shown).
    struct Case {
        const char* key;
        bool millimetres, diameter;
        int axis;       // zeroed, or -1
        double zeroed;  // what it took away
    };
    const Case cases[] = {
        {"u", true, false, -1, 0},
        {"d", true, true, -1, 0},
        {"x", true, true, axis_x, mm * 1000 / 2000},
        {"Y", true, true, axis_y, 2 * mm * 1000 / 2000},
        {"z", true, true, axis_z, mm * 500 / 1000},
        {"W", true, true, axis_w, 2052 / double(20.5254f)},
        {"U", false, true, axis_y, 2 * 1000 / 2000.0},  // the zeroed Y, now in inches
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("key ") + c.key);
        sender->send(c.key);
        Arrival got;
        int taken = 0;
        ASSERT_TRUE(statuses.wait_for(
            [&](const Arrival& a) {
                const SenderStatus s = read(a);
                return s.millimetres == c.millimetres && s.diameter == c.diameter &&
                       (c.axis < 0 || near(s.zeroed[c.axis], c.zeroed));
            },
            "showing the key", &got, &taken));
        // The one after the key, or the once-a-second one between.
        EXPECT_LE(taken, 2);
        sequence += static_cast<std::uint32_t>(taken);
        EXPECT_EQ(read(got).sequence, sequence) << "a status was lost or sent twice";
    }
}

TEST_F(Status, ABurstOfKeysSendsAtMost20ASecond)
{
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<Arrival> first = statuses.next();
    ASSERT_TRUE(first);
    // 30 d keys, taken one a pass, then u: without the limit 31 statuses.
    sender->send(std::string(30, 'd') + "u");
    std::vector<Arrival> seen;
    ASSERT_TRUE(statuses.wait_for(
        [&](const Arrival& a) {
            seen.push_back(a);
            const SenderStatus s = read(a);
            return s.millimetres && !s.diameter;
        },
        "in mm and radius after the burst"));
    // The sender leaves 50 ms between two; delivered, they may crowd a little.
    const std::int64_t span = seen.back().at_ns - first->at_ns;
    EXPECT_LE(static_cast<std::int64_t>(seen.size()), 1 + span / (second_ns / 25))
        << seen.size() << " statuses in " << span / 1000000 << " ms";
    EXPECT_LE(seen.size(), 10u);
}

TEST_F(Status, GoesToTheStatusPortOfTheStacksFile)
{
    StampedReceiver other(net.logging_ns, 5002);
    ASSERT_NO_FATAL_FAILURE(start("status_port = 5002\n"));
    std::optional<Arrival> got = other.next();
    ASSERT_TRUE(got) << "no status on port 5002";
    EXPECT_EQ(got->source_port, 5002);
    EXPECT_EQ(read(*got).sequence, 0u);
}

}  // namespace
