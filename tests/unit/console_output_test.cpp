// SPDX-License-Identifier: MIT
// The console's queue of output: the order of what was written, the newest
// text of a place replacing one that still waits, the bound on what may be
// left out; and the queue's thread writing it all to a pipe.
#include "platform/console_output.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// One thing done to the queue: offer (o), put (p) or put at a place (a).
struct Step {
    char kind;
    int place;
    std::string text;
};

struct QueueCase {
    const char* name;
    std::vector<Step> steps;
    std::string written;  // everything taken, in order
};

std::string take_all(PendingOutput& pending, std::size_t most)
{
    std::string all, piece;
    while (pending.take(piece, most))
        all += piece;
    return all;
}

const std::string big(PendingOutput::capacity - 4, 'x');

// clang-format off
const QueueCase queue_cases[] = {
    {"text in order", {{'o', 0, "ab"}, {'p', 0, "cd"}, {'o', 0, "ef"}}, "abcdef"},
    {"a place keeps its point in the stream", {{'p', 0, "clear "}, {'a', 1, "[fig1]"}, {'p', 0, " after"}},
     "clear [fig1] after"},
    {"the newest text of a place stands where it was queued",
     {{'p', 0, "clear "}, {'a', 1, "[fig1]"}, {'p', 0, "mid "}, {'a', 1, "[fig2]"}, {'p', 0, "end"}},
     "clear mid [fig2]end"},
    {"two places, each its newest", {{'a', 1, "[a1]"}, {'a', 2, "[b1]"}, {'a', 1, "[a2]"}, {'a', 2, "[b2]"}},
     "[a2][b2]"},
    {"a full stream leaves an offer out, takes a put",
     {{'o', 0, big}, {'o', 0, "12345"}, {'p', 0, "must"}, {'o', 0, "1234"}}, big + "must"},
    {"a place's text too long for it joins the stream",
     {{'a', 1, std::string(PendingOutput::place_text_max + 1, 'y')}, {'p', 0, "z"}},
     std::string(PendingOutput::place_text_max + 1, 'y') + "z"},
};
// clang-format on

class Queue : public ::testing::TestWithParam<QueueCase> {};

TEST_P(Queue, GivesTheTextInOrder)
{
    const QueueCase& c = GetParam();
    for (std::size_t most : {std::size_t{3}, std::size_t{1} << 20}) {
        PendingOutput pending;
        for (const Step& s : c.steps) {
            if (s.kind == 'o')
                pending.offer(s.text);
            else if (s.kind == 'p')
                pending.put(s.text);
            else
                pending.put_at(s.place, s.text);
        }
        EXPECT_EQ(take_all(pending, most), c.written) << c.name << ", pieces of at most " << most;
        EXPECT_TRUE(pending.empty());
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Queue, ::testing::ValuesIn(queue_cases),
                         [](const ::testing::TestParamInfo<QueueCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// ---------------------------------------------------------------------------
// Dropping what may be left out, at the end: the offered lines still waiting
// go (counted), a line already begun is finished, what must be written stays
// in its order.

struct DropCase {
    const char* name;
    std::vector<Step> steps;  // o, p, a as above; t: take `place` bytes first
    std::uint64_t dropped;    // lines the drop reports
    std::string written;      // everything taken, before and after the drop
};

// clang-format off
const DropCase drop_cases[] = {
    {"the waiting lines go, the message stays", {{'o', 0, "got 1\ngot 2\n"}, {'p', 0, "Terminating\n"}}, 2,
     "Terminating\n"},
    {"a message between lines keeps its place",
     {{'o', 0, "got 1\n"}, {'p', 0, "3 lines not shown\n"}, {'o', 0, "got 2\ngot 3\n"}, {'p', 0, "end\n"}}, 3,
     "3 lines not shown\nend\n"},
    {"a line begun is finished", {{'o', 0, "got 1\ngot 2\n"}, {'t', 2, ""}, {'p', 0, "end\n"}}, 1,
     "got 1\nend\n"},
    {"a line begun at its very end stays whole", {{'o', 0, "got 1\n"}, {'t', 5, ""}, {'p', 0, "end\n"}}, 0,
     "got 1\nend\n"},
    {"lines taken already are not counted", {{'o', 0, "got 1\n"}, {'t', 6, ""}, {'o', 0, "got 2\n"}}, 1,
     "got 1\n"},
    {"a place after dropped lines keeps its order",
     {{'p', 0, "a "}, {'o', 0, "got 1\n"}, {'a', 1, "[fig]"}, {'o', 0, "got 2\n"}, {'p', 0, " b"}}, 2,
     "a [fig] b"},
};
// clang-format on

class Drop : public ::testing::TestWithParam<DropCase> {};

TEST_P(Drop, LeavesOutTheWaitingLinesOnly)
{
    const DropCase& c = GetParam();
    PendingOutput pending;
    std::string written, piece;
    for (const Step& s : c.steps) {
        if (s.kind == 'o')
            pending.offer(s.text);
        else if (s.kind == 'p')
            pending.put(s.text);
        else if (s.kind == 'a')
            pending.put_at(s.place, s.text);
        else if (pending.take(piece, static_cast<std::size_t>(s.place)))
            written += piece;
    }
    EXPECT_EQ(pending.drop_offered(), c.dropped);
    EXPECT_EQ(written + take_all(pending, 1 << 20), c.written);
    EXPECT_TRUE(pending.empty());
    EXPECT_TRUE(pending.offer(big)) << "the dropped text makes room";
}

INSTANTIATE_TEST_SUITE_P(Table, Drop, ::testing::ValuesIn(drop_cases),
                         [](const ::testing::TestParamInfo<DropCase>& info) {
                             std::string name;
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// What was taken makes room again: the bound is on what waits.
TEST(Queue, TakingMakesRoom)
{
    PendingOutput pending;
    EXPECT_TRUE(pending.offer(big));
    EXPECT_FALSE(pending.offer("12345"));
    std::string piece;
    ASSERT_TRUE(pending.take(piece, 10));
    EXPECT_TRUE(pending.offer("12345"));
}

// The thread writes everything, in order, and drain() waits for it; a pipe
// whose reader has gone ends the writing for good.
TEST(OutputQueue, WritesEverythingAndTellsAReaderGone)
{
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    OutputQueue& queue = OutputQueue::open(ends[1]);
    queue.put("one ");
    queue.put_at(7, "[old]");
    queue.put_at(7, "[new]");
    EXPECT_TRUE(queue.offer("two"));
    EXPECT_TRUE(queue.drain(10'000'000));
    EXPECT_FALSE(queue.pending());
    char got[64] = {};
    const ssize_t n = read(ends[0], got, sizeof got);
    const std::string text(got, n > 0 ? static_cast<std::size_t>(n) : 0);
    EXPECT_TRUE(text == "one [new]two" || text == "one [old][new]two") << text;
    close(ends[0]);
    queue.put("nobody reads this");
    EXPECT_TRUE(queue.drain(10'000'000));
    EXPECT_TRUE(queue.gone());
    EXPECT_FALSE(queue.offer("more"));
}

}  // namespace
