// SPDX-License-Identifier: MIT
#include "common/status_datagram.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Pins down the one-line JSON form of a sender status from both sides. write_status puts a
// SenderStatus into a caller's buffer and gives the length; read_status fills a SenderStatus from
// such a line and returns an empty string, or else the reason for refusing it. The tests share the
// filled-in status of sample() and its text from written(). The refusal cases take that text with
// one edit, or a text of their own, and also check that a refused text leaves the caller's status
// as it was.
SenderStatus sample()
{
    SenderStatus s;
    s.run = 0x9f86d081884c7d65u;
    s.sequence = 17;
    set_status_title(s, "Mill 2");
    s.millimetres = true;
    s.zeroed[axis_y] = 1.25;
    s.counts_per_inch[0] = s.counts_per_inch[1] = s.counts_per_inch[2] = 10000;
    s.w_counts_per_unit = 20.5254f;
    s.comp[axis_y] = status_comp_linear | status_comp_table;
    s.comp[axis_w] = status_comp_reversal;
    return s;
}

std::string written(const SenderStatus& s)
{
    // No terminator is needed: the returned length says how much to copy. write_status runs as an
    // argument, so the buffer is filled before the string's constructor reads it.
    char out[status_datagram_most];
    return std::string(out, write_status(s, out));
}

TEST(StatusDatagram, TheWrittenFormIsOneJsonLineInItsOrder)
{
    // sample() sets neither four_axes, diameter nor max_rate, so "XYZW", "radius" and 0 also pin
    // the defaults of a new SenderStatus.
    EXPECT_EQ(written(sample()),
              "{\"v\":1,\"run\":\"9f86d081884c7d65\",\"seq\":17,\"title\":\"Mill 2\",\"axes\":\"XYZW\","
              "\"unit\":\"mm\",\"w_unit\":\"own\",\"y\":\"radius\",\"zeroed\":[0,1.25,0,0],"
              "\"counts_per_inch\":[10000,10000,10000],\"w_counts_per_unit\":20.5254,"
              "\"comp\":[\"-\",\"LT\",\"-\",\"R\"],\"max_rate\":0}");
}

TEST(StatusDatagram, ReadsBackWhatItWrote)
{
    SenderStatus s = sample();
    s.four_axes = false;
    s.diameter = true;
    // A small number shows the padding: the reader wants 16 hexadecimal digits, so 1 has to travel
    // with 15 zeros before it.
    s.run = 1;
    s.sequence = 0xffffffffu;
    s.zeroed[axis_x] = -0.1;
    s.zeroed[axis_z] = 123456.7890123;  // carried to 10 digits
    s.max_rate = 500;
    const std::string text = written(s);
    SenderStatus r;
    // Stops here on a refusal, since comparing the fields of an unfilled status would only add
    // noise.
    ASSERT_EQ(read_status(text, r), "") << text;
    EXPECT_EQ(r.run, 1u);
    EXPECT_EQ(r.sequence, 0xffffffffu);
    EXPECT_STREQ(r.title, "Mill 2");
    EXPECT_FALSE(r.four_axes);
    EXPECT_TRUE(r.millimetres);
    EXPECT_TRUE(r.diameter);
    EXPECT_EQ(r.zeroed[axis_x], -0.1);
    EXPECT_EQ(r.zeroed[axis_y], 1.25);
    // 123456.7890123 to ten digits is 123456.7890, which reads back as 123456.789. The shorter
    // -0.1 and 1.25 come back exactly.
    EXPECT_EQ(r.zeroed[axis_z], 123456.789);
    EXPECT_EQ(r.w_counts_per_unit, 20.5254f);
    EXPECT_EQ(r.counts_per_inch[2], 10000);
    EXPECT_EQ(r.comp[axis_y], status_comp_linear | status_comp_table);
    EXPECT_EQ(r.comp[axis_w], status_comp_reversal);
    EXPECT_EQ(r.max_rate, 500u);
}

TEST(StatusDatagram, TheLongestStatusFitsItsDatagram)
{
    SenderStatus s;
    s.run = ~0ull;
    s.sequence = 0xffffffffu;
    // 300 characters go in and status_title_most stay, so an overlong title is cut, not refused.
    set_status_title(s, std::string(300, 'W'));
    s.diameter = true;
    for (double& z : s.zeroed) z = -1.2345678901234567e-300;
    // Written as a subtraction because 2147483648 does not fit an int. The reader would refuse
    // counts below 1, but this text is only measured, never read back.
    for (std::int32_t& c : s.counts_per_inch) c = -2147483647 - 1;
    s.w_counts_per_unit = -1.23456789e-38f;
    for (std::uint8_t& c : s.comp) c = 7;
    s.max_rate = 0xffffffffu;
    const std::string text = written(s);
    EXPECT_LT(text.size(), status_datagram_most);
    // The closing brace shows that the line is complete and did not merely stop at the end of the
    // room.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(std::string(s.title).size(), status_title_most);
}

TEST(StatusDatagram, TheTitleCarriesOnlyWhatNeedsNoEscape)
{
    SenderStatus s;
    set_status_title(s, "Lathe \"big\" \\ caf\xc3\xa9\t \r\n");
    // Quotes, the backslash and each of the two bytes of the accented letter become a question
    // mark. The tab, blank and line end at the end are dropped, not replaced.
    EXPECT_STREQ(s.title, "Lathe ?big? ? caf??");
}

TEST(StatusDatagram, RefusesAllButItsOneForm)
{
    const std::string good = written(sample());
    // Edits the first occurrence in a copy, so "from" must be distinct enough to hit the intended
    // place. If it is not found, the expectation fails and replace() then throws.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string t = good;
        const std::size_t at = t.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return t.replace(at, from.size(), to);
    };
    struct Case {
        std::string text;
        // A part of the reason is enough, as it is looked up with find().
        const char* why;
    };
    // The order of the checks shows here: 513 blanks are not JSON either, but the length is named
    // first. Texts "not in the form the sender writes" can be valid JSON with the right values,
    // such as 1.250 for 1.25 or one blank after a comma. 4294967296 is one more than 32 bits hold.
    const std::vector<Case> cases = {
        {"", "not JSON"},
        {good.substr(0, good.size() - 1), "not JSON"},
        {"[1,2]", "not a JSON object"},
        {std::string(513, ' '), "longer than 512 bytes"},
        {with("Mill", "M\xc3\xa9ll"), "not printable ASCII"},
        {with("Mill", "Mi\nll"), "not printable ASCII"},
        {with("\"v\":1", "\"v\":2"), "version 2 is not understood"},
        {with("\"v\":1", "\"v\":-1"), "\"v\" is not a whole number"},
        {with("\"run\":\"9f86d081884c7d65\",", ""), "no \"run\""},
        {with("9f86d081884c7d65", "9FC53B15D9574745"), "\"run\" is not 16 hexadecimal digits"},
        {with("9f86d081884c7d65", "9f86d081884c7d6"), "\"run\" is not 16 hexadecimal digits"},
        {with("\"seq\":17", "\"seq\":4294967296"), "\"seq\" is not a whole number"},
        {with("\"seq\":17", "\"seq\":1.5"), "\"seq\" is not a whole number"},
        {with("Mill 2", "Mill \\\" 2"), "\"title\" holds a character"},
        {with("Mill 2", "Mill \\u0007"), "\"title\" holds a character"},
        {with("Mill 2", std::string(65, 'x')), "\"title\" is longer than 64"},
        {with("\"XYZW\"", "\"XYZ\""), "\"axes\" is not one of its names"},
        {with("\"mm\"", "\"MM\""), "\"unit\" is not one of its names"},
        {with("\"radius\"", "\"dia\""), "\"y\" is not one of its names"},
        {with("[0,1.25,0,0]", "[0,1.25,0]"), "\"zeroed\" is not 4 numbers"},
        {with("[0,1.25,0,0]", "[0,\"1\",0,0]"), "\"zeroed\" is not 4 numbers"},
        {with("[10000,10000,10000]", "[10000,0,10000]"), "\"counts_per_inch\" is not 3 numbers above 0"},
        {with(":20.5254", ":-1"), "\"w_counts_per_unit\" is not a number above 0"},
        {with(":20.5254", ":1e300"), "not in the form the sender writes"},
        {with("[10000,10000,10000]", "[10000,1e10,10000]"), "not in the form the sender writes"},
        {with("[10000,10000,10000]", "[10000,10000.5,10000]"), "not in the form the sender writes"},
        {with("\"R\"", "\"RL\""), "\"comp\" is not 4 compensation names"},
        {with("\"max_rate\":0", "\"max_rate\":null"), "\"max_rate\" is not a whole number"},
        {with("[0,1.25,0,0]", "[[[[0]]]],1.25,0,0]"), "not JSON"},
        {with("\"v\":1,", "\"v\":1,\"v\":1,"), "not in the form the sender writes"},
        {with("\"v\":1,", "\"v\":1, "), "not in the form the sender writes"},
        {with("1.25", "1.250"), "not in the form the sender writes"},
        {with("\"max_rate\":0", "\"max_rate\":0,\"extra\":1"), "not in the form the sender writes"},
        {"[" + std::string(255, '0').replace(1, 253, std::string(253, ',')) + "]", "not JSON"},
    };
    for (const Case& c : cases) {
        SenderStatus s;
        // The sample carries 17, so 99 surviving shows that nothing was stored before the refusal,
        // even when the fault comes late in the text.
        s.sequence = 99;
        const std::string why = read_status(c.text, s);
        EXPECT_NE(why.find(c.why), std::string::npos) << c.text << "\n -> " << why;
        EXPECT_EQ(s.sequence, 99u) << "left as it was: " << c.text;
    }
}

TEST(StatusDatagram, ManyValuesStayWithinItsRoom)
{
    // Starts at 6 bytes and grows by 2 up to 500, so the finished text has 248 values in 503
    // bytes. That is under the 512 limit, so its length cannot be the reason for the refusal.
    std::string many = "{\"a\":[";
    while (many.size() < 500) many += "0,";
    many += "0]}";
    SenderStatus s;
    EXPECT_NE(read_status(many, s), "");
}

}  // namespace
