// SPDX-License-Identifier: MIT
#include "tools/posdump/log_records.h"

#include "tests/support/log_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// Checks the way from the raw bytes of a position log to the text shown for it. DosTextUndo turns
// 0x0D 0x0A pairs back into 0x0A, LogDecoder cuts the result into records of 16 bytes, and the
// format functions turn those into aligned lines, CSV and heading rows. The undo and the decoder
// carry state from one feed to the next and need a finish at the end, so their tests cut the same
// input at many places and expect the same result.
std::string bytes_of(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s += static_cast<char>(b);
    return s;
}

// Four floats in the byte order of the host, 16 bytes in all, the same layout the tests later
// compare with PositionPacket::position.
std::string record_bytes(float x, float y, float z, float w)
{
    const float v[4] = {x, y, z, w};
    return std::string(reinterpret_cast<const char*>(v), sizeof v);
}

// Feeds the input as two pieces to one DosTextUndo, each call writing where the one before
// stopped. A 0x0D at the end of the first piece cannot be settled until the next byte is known,
// and one at the very end of the input comes out through finish at the latest.
std::string undo_in_pieces(const std::string& in, std::size_t split)
{
    DosTextUndo undo;
    // The two spare bytes also give empty input a real buffer to write to.
    std::vector<unsigned char> out(in.size() + 2);
    const auto* bytes = reinterpret_cast<const unsigned char*>(in.data());
    std::size_t n = undo.feed(bytes, split, out.data());
    n += undo.feed(bytes + split, in.size() - split, out.data() + n);
    n += undo.finish(out.data() + n);
    return std::string(reinterpret_cast<const char*>(out.data()), n);
}

TEST(DosTextUndo, TurnsEveryCrLfIntoLfAndNothingElse)
{
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"ab", "ab"},
        {"\r\n", "\n"},
        {"\n", "\n"},
        {"\r", "\r"},
        {"a\rb", "a\rb"},
        {"\n\r", "\n\r"},
        {"\r\r\n", "\r\n"},  // a 0x0D of the record before a stored 0x0A
        {"\r\n\r\n", "\n\n"},
        {"\r\n\n", "\n\n"},  // a bare 0x0A stays
        {"\r\r", "\r\r"},
        {bytes_of({0x00, 0x0D, 0x0A, 0x1A, 0x0D}), bytes_of({0x00, 0x0A, 0x1A, 0x0D})},
    };
    // Splits at 0 and at the full size make one piece empty; the splits between them part each
    // 0x0D from its 0x0A once. In "\r\r\n" only the second 0x0D belongs to the pair, so "\r\n"
    // must remain wherever the cut falls.
    for (const Case& c : cases)
        for (std::size_t split = 0; split <= c.in.size(); ++split)
            EXPECT_EQ(undo_in_pieces(c.in, split), c.out)
                << "in " << testing::PrintToString(c.in) << " split at " << split;
}

TEST(LogDecoder, CutsRecordsAndCountsWhatIsLeftOver)
{
    const std::string a = record_bytes(12.3456f, -0.5f, 0.0f, 1.5f);
    const std::string b = record_bytes(1.0f, 2.0f, 3.0f, 4.0f);
    // X = 8.625 is 00 00 0A 41; a DOS build stored it as 00 00 0D 0A 41.
    const std::string lf = record_bytes(8.625f, 0.0f, 0.0f, 0.0f);
    // Holds only where floats are stored low byte first; elsewhere the test stops here, as the DOS
    // bytes built below would not match.
    ASSERT_EQ(lf.substr(0, 4), bytes_of({0x00, 0x00, 0x0A, 0x41}));
    const std::string lf_dos = bytes_of({0x00, 0x00, 0x0D, 0x0A, 0x41}) + lf.substr(4);
    // A record of its own 0x0D bytes, the last one at the very end of the log.
    const std::string cr = bytes_of({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x0D, 0x0D, 0x0D});

    // The left-over count is taken after the undo. In the last case 17 + 3 = 20 bytes shrink to
    // 18, which is one record and 2 bytes over. Read as binary, the 17 bytes of lf_dos give one
    // record and 1 byte over, with X shifted, so its value is not compared.
    struct Case {
        const char* name;
        std::string bytes;
        bool dos;
        std::size_t records;
        std::size_t left_over;
        float first_x;  // NaN: not looked at
    } cases[] = {
        {"empty", "", false, 0, 0, 0},
        {"one record", a, false, 1, 0, 12.3456f},
        {"two records", a + b, false, 2, 0, 12.3456f},
        {"a partial record", a + b.substr(0, 5), false, 1, 5, 12.3456f},
        {"only a partial record", b.substr(0, 15), false, 0, 15, 0},
        {"0x0A kept without --dos-text", lf, false, 1, 0, 8.625f},
        {"DOS log", lf_dos + a, true, 2, 0, 8.625f},
        {"DOS log read as binary", lf_dos, false, 1, 1, std::nanf("")},
        {"DOS log with its own 0x0D", cr + lf_dos, true, 2, 0, 0},
        {"DOS log ending in 0x0D", lf_dos + cr, true, 2, 0, 8.625f},
        {"DOS log, partial record", lf_dos + bytes_of({0x0D, 0x0A, 0x01}), true, 1, 2, 8.625f},
    };
    for (const Case& c : cases) {
        const DecodedLog log = decode_log(c.bytes, c.dos);
        EXPECT_EQ(log.records.size(), c.records) << c.name;
        EXPECT_EQ(log.left_over, c.left_over) << c.name;
        if (!log.records.empty() && !std::isnan(c.first_x)) {
            EXPECT_EQ(log.records[0].position[0], c.first_x) << c.name;
        }
    }

    // The records themselves, byte for byte, in any piece size.
    const std::string log_bytes = lf_dos + cr + a;
    // The log is 17 + 16 + 16 = 49 bytes, so the pieces run from single bytes up to the whole log
    // at once. That puts cuts inside the 0x0D 0x0A pair and inside records.
    for (std::size_t piece = 1; piece <= log_bytes.size(); ++piece) {
        LogDecoder decoder(true);
        std::vector<PositionPacket> records;
        for (std::size_t at = 0; at < log_bytes.size(); at += piece)
            decoder.feed(reinterpret_cast<const unsigned char*>(log_bytes.data()) + at,
                         std::min(piece, log_bytes.size() - at), records);
        // Must come before the records are counted: finish may still add one, as when a log ends
        // in a 0x0D that had to wait for its next byte.
        EXPECT_EQ(decoder.finish(records), 0u) << "pieces of " << piece;
        ASSERT_EQ(records.size(), 3u) << "pieces of " << piece;
        // Compared as bytes, not as floats, so that a changed bit cannot hide behind values that
        // compare equal, such as 0.0 and -0.0.
        EXPECT_EQ(std::memcmp(records[0].position, lf.data(), 16), 0);
        EXPECT_EQ(std::memcmp(records[1].position, cr.data(), 16), 0);
        EXPECT_EQ(std::memcmp(records[2].position, a.data(), 16), 0);
    }
}

// The sign survives rounding to zero, so -0.0 shows as -0.0000, and 0.00004 rounds down while
// 0.00006 reaches +0.0001. A NaN has no sign in the text whichever way its sign bit is set, and
// plus infinity goes without its plus.
TEST(RecordText, FourDecimalsWithSignAndNanInfShown)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        float value;
        const char* text;
    } cases[] = {
        {12.3456f, "+12.3456"}, {-0.5f, "-0.5000"},    {0.0f, "+0.0000"},        {-0.0f, "-0.0000"},
        {0.00004f, "+0.0000"},  {0.00006f, "+0.0001"}, {-1234.5f, "-1234.5000"}, {nan, "nan"},
        {-nan, "nan"},          {inf, "inf"},          {-inf, "-inf"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(value_text(c.value), c.text) << c.value;
    }
}

// The record number is padded to 8 characters and each value to 14. A number of nine digits is not
// cut: it pushes the whole line one place to the right. The CSV has neither padding nor plus
// signs.
TEST(RecordText, AlignedLinesAndCsv)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::uint64_t number;
        PositionPacket record;
        const char* line;
        const char* csv;
    } cases[] = {
        {1,
         {{12.3456f, -0.5f, 0.0f, 8.625f}},
         "       1      +12.3456       -0.5000       +0.0000       +8.6250",
         "1,12.3456,-0.5000,0.0000,8.6250"},
        {12345,
         {{nan, inf, -inf, -25.4f}},
         "   12345           nan           inf          -inf      -25.4000",
         "12345,nan,inf,-inf,-25.4000"},
        {123456789,
         {{-99999.5f, 0.0001f, 1.0f, -1.0f}},
         "123456789   -99999.5000       +0.0001       +1.0000       -1.0000",
         "123456789,-99999.5000,0.0001,1.0000,-1.0000"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(record_line(c.number, c.record), c.line);
        EXPECT_EQ(record_csv(c.number, c.record), c.csv);
    }
    EXPECT_EQ(csv_header, "record,x,y,z,w");
}

// The heading row names each column with its unit, every name ending where
// the values of its column end.
TEST(RecordText, HeadingRowNamesEachColumnWithItsUnit)
{
    struct Case {
        bool timed;
        const char* unit;  // nullptr: unknown
        const char* heading;
    } cases[] = {
        {false, "in", "  record        X (in)        Y (in)        Z (in)       W (own)"},
        {false, "mm", "  record        X (mm)        Y (mm)        Z (mm)       W (own)"},
        {false, nullptr, "  record             X             Y             Z             W"},
        {true, "in", "  record  time                               X (in)        Y (in)        Z (in)       W (own)"},
        {true, nullptr, "  record  time                                    X             Y             Z             W"},
    };
    const PositionPacket record{{12.3456f, -0.5f, 0.0f, 8.625f}};
    for (const Case& c : cases) {
        const std::string name = std::string(c.timed ? "timed, " : "") + (c.unit ? c.unit : "unknown");
        char out[record_line_size];
        // Copied into a string at once, because the same buffer takes the record line next.
        const std::string heading(out, format_heading_line(c.timed, c.unit, out, sizeof out));
        EXPECT_EQ(heading, c.heading) << name;
        const std::size_t n = c.timed ? format_timed_record_line(1, "2025-12-25T15:20:00.000001Z", record, out,
                                                                 sizeof out)
                                      : format_record_line(1, record, out, sizeof out);
        const std::string line(out, n);
        // Equal lengths already tie the ends of the last column together; the loop below does the
        // same for the others.
        ASSERT_EQ(heading.size(), line.size()) << name;
        for (std::size_t at = 0; at < line.size(); ++at) {
            // A column ends at the last character of the line or at a nonblank with a blank after
            // it.
            const bool column_end = at + 1 == line.size() || (line[at] != ' ' && line[at + 1] == ' ');
            // Skips the record number, 8 characters, and in a timed row the time, two blanks and
            // 27 characters making 29. Their headings are not aligned to the right edge.
            if (column_end && at > 8 + (c.timed ? 29 : 0)) {
                EXPECT_NE(heading[at], ' ') << name << " at " << at;
            }
        }
    }
}

// An unknown unit counts as a unit of its own, so going from nullptr to mm asks for a new heading,
// and so does going back.
TEST(RecordText, HeadingAtTheStartAndAgainWhereTheUnitChanges)
{
    struct Case {
        const char* name;
        std::vector<const char*> units;  // of the records, in their order
        std::vector<bool> heading;       // a heading row before each
    } cases[] = {
        {"one unit", {"in", "in", "in"}, {true, false, false}},
        {"unknown throughout", {nullptr, nullptr}, {true, false}},
        {"a unit change", {"in", "mm", "mm", "in"}, {true, true, false, true}},
        {"a status only after the first records", {nullptr, nullptr, "mm"}, {true, false, true}},
        {"records without a time at the end", {"mm", nullptr}, {true, true}},
    };
    for (const Case& c : cases) {
        // A fresh object for each case, since due() remembers the unit it was last given. It has
        // to be asked once for each record, in listing order.
        ListingHeading heading;
        std::vector<bool> got;
        for (const char* unit : c.units)
            got.push_back(heading.due(unit));
        EXPECT_EQ(got, c.heading) << c.name;
        EXPECT_TRUE(heading.shown()) << c.name;
    }
    // Before the first call of due() no heading counts as shown.
    EXPECT_FALSE(ListingHeading().shown());
}

TEST(RecordText, LargestFloatsFitTheLineBuffer)
{
    const float big = std::numeric_limits<float>::max();
    const PositionPacket record{{-big, -big, -big, -big}};
    char line[record_line_size];
    const std::size_t n = format_record_line(18446744073709551615ull, record, line, sizeof line);
    // Strictly less, so the longest line leaves at least one byte of the buffer free.
    EXPECT_LT(n, sizeof line);
    // The same text as from the string version, so nothing was cut off to make it fit.
    EXPECT_EQ(std::string(line, n), record_line(18446744073709551615ull, record));
    EXPECT_NE(std::string(line, n).find("-3.402823e+38"), std::string::npos);
}

// Every value keeps its column of 14 with a blank before it, however large:
// past 13 characters the exponent form. The CSV keeps the plain form.
TEST(RecordText, LargeValuesKeepTheirColumns)
{
    const float big = std::numeric_limits<float>::max();
    // The limit is 13 characters with the sign: +9999999.0000 just fits. The float nearest to
    // -99999999 is -100000000, hence -1.000000e+08. A csv of nullptr means that the CSV is not
    // compared.
    struct Case {
        float value;
        const char* text;
        const char* csv;
    } cases[] = {
        {99999992.0f, "+9.999999e+07", "99999992.0000"},  // "+99999992.0000" is 14: the exponent form
        {9999999.0f, "+9999999.0000", "9999999.0000"},
        {-9999999.0f, "-9999999.0000", "-9999999.0000"},
        {-99999999.0f, "-1.000000e+08", nullptr},
        {big, "+3.402823e+38", "340282346638528859811704183484516925440.0000"},
        {-big, "-3.402823e+38", "-340282346638528859811704183484516925440.0000"},
        {1.5e20f, "+1.500000e+20", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = value_text(c.value);
        EXPECT_EQ(text, c.text);
        EXPECT_LE(text.size(), value_column_text);
        const PositionPacket record{{c.value, c.value, c.value, c.value}};
        const std::string line = record_line(1, record);
        // 8 for the record number and 4 * 14 for the values, 64 in all; one value wider than its
        // column would make the line longer.
        ASSERT_EQ(line.size(), 8u + 4 * 14);
        for (int column = 0; column < 4; ++column)
            EXPECT_EQ(line[8 + 14 * column], ' ') << line;
        if (c.csv != nullptr) EXPECT_EQ(record_csv(1, record), std::string("1,") + c.csv + "," + c.csv + "," + c.csv + "," + c.csv);
    }
}

}  // namespace
