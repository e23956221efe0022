// SPDX-License-Identifier: MIT
// kel.cfg as any bytes: the first byte chooses two or four axes (its lowest
// bit), the rest is the file as TextFile reads it from disk.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "fuzz/fuzz_check.h"
#include "platform/text_file.h"
#include "sender/setup_file.h"

namespace {

// The text a DOS text stream gives for these bytes: up to the first Ctrl-Z,
// every carriage return removed.
std::string dos_text(std::string bytes)
{
    const std::size_t end = bytes.find('\x1a');
    if (end != std::string::npos) bytes.resize(end);
    std::string text;
    for (char c : bytes)
        if (c != '\r') text += c;
    return text;
}

// The lines read give back the text, each cut at the line limit (and telling
// so), and none holds a carriage return or Ctrl-Z.
void check_lines(const std::string& bytes)
{
    TextFile file;
    file.open_text(bytes);
    FUZZ_CHECK(file.is_open());
    FUZZ_CHECK(file.cut() == (bytes.size() > text_file_limit && bytes.find('\x1a') > text_file_limit));
    const std::string text = dos_text(bytes.substr(0, text_file_limit));
    std::size_t next = 0;
    std::string line;
    while (file.read_line(line)) {
        FUZZ_CHECK(line.find_first_of("\r\n\x1a") == std::string::npos);
        FUZZ_CHECK(next < text.size());
        const std::size_t feed = std::min(text.find('\n', next), text.size());
        const std::size_t length = feed - next;
        FUZZ_CHECK(file.line_cut() == (length > text_line_limit));
        FUZZ_CHECK(line == text.substr(next, std::min(length, text_line_limit)));
        next = feed + 1;
    }
    FUZZ_CHECK(next >= text.size());
    line = "kept";
    FUZZ_CHECK(!file.read_line(line) && line == "kept");
}

void check_parsers(const std::string& text)
{
    bool in_range = true;
    const std::int32_t value = parse_setup_integer(text, &in_range);
    if (!in_range)
        FUZZ_CHECK(value == std::numeric_limits<std::int32_t>::min() ||
                   value == std::numeric_limits<std::int32_t>::max());
    FUZZ_CHECK(parse_setup_integer(text, nullptr) == value);
    FUZZ_CHECK(!std::isnan(parse_setup_real(text)));  // no "nan" is read, and no sum makes one
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    const bool four_axes = (data[0] & 1) != 0;
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    check_lines(bytes);
    check_parsers(bytes);

    TextFile file;
    file.open_text(bytes);
    read_setup_title(file);
    const SetupResult setup = read_setup_values(file, four_axes);

    // One message per error, each one readable line about kel.cfg: at most two
    // for a dead band's line (more than a number, wider than the counter), one
    // for any other value line, and one for a file cut at the limit.
    FUZZ_CHECK(setup.errors == static_cast<int>(setup.messages.size()));
    FUZZ_CHECK(setup.errors <= (four_axes ? 8 + 4 : 4 + 2) + 1);
    for (const std::string& message : setup.messages) {
        FUZZ_CHECK(printable_line(message, 160));
        FUZZ_CHECK(message.rfind("kel.cfg", 0) == 0);
    }

    // Scales the trackers can divide by.
    for (std::int32_t counts : setup.values.counts_per_inch)
        FUZZ_CHECK(counts != 0);
    FUZZ_CHECK(setup.values.w_counts_per_unit != 0.0f && std::isfinite(setup.values.w_counts_per_unit));

    // Windows of the counter's range around 0; the axes not read stay closed.
    const int axes_read = four_axes ? axis_count : 2;
    for (int axis = 0; axis < axis_count; ++axis) {
        const AxisWindow& window = setup.windows[axis];
        if (axis >= axes_read) {
            FUZZ_CHECK(window.width == 0 && window.upper == 0 && window.lower == 0);
            continue;
        }
        FUZZ_CHECK(window.width >= 0 &&
                   (window.width < dead_band_whole_counter || window.width == dead_band_width_limit));
        FUZZ_CHECK(window.lower <= 0 && 0 <= window.upper);
        FUZZ_CHECK(window.upper == window.width / 2 && window.lower == -(window.width / 2));
    }
    return 0;
}
