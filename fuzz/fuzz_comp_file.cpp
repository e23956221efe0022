// SPDX-License-Identifier: MIT
// comp.cfg as any bytes: the first byte picks the scales (X, Y, Z counts per
// inch and the W scale, negative ones included), the rest is the file. Every
// message is one readable line about comp.cfg; a compensated axis has a table
// that rises; its corrected readings stay near the raw ones, also across zeros.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sender/compensation.h"
#include "sender/setup_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return 0;
    constexpr std::int32_t scales[] = {1000, -2000, 1, 50800, -1, 25400, 7, 100000};
    constexpr float w_scales[] = {20.5254f, -1.0f, 1e-30f, 3e6f};
    SetupResult setup;
    for (int a = 0; a < 3; ++a)
        setup.values.counts_per_inch[a] = scales[(data[0] >> a) & 7];
    setup.values.w_counts_per_unit = w_scales[data[0] >> 6];
    for (int a = 0; a < axis_count; ++a)
        setup.windows[a] = derive_window(setup.values.counts_per_inch[a % 3], 0.001 * (data[0] & 3));
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    const CompFile file = read_comp_text(text, "");
    FUZZ_CHECK(file.errors == static_cast<int>(file.messages.size()));
    CompSetup comp = setup_compensation(file, setup, true);
    for (const std::string& line : comp.lines) {
        FUZZ_CHECK(printable_line(line, 400));
        FUZZ_CHECK(line.rfind("comp.cfg", 0) == 0);
    }
    for (int a = 0; a < axis_count; ++a) {
        AxisCompensation& c = comp.axes[a];
        FUZZ_CHECK(setup.windows[a].width >= 0 && setup.windows[a].width <= dead_band_width_limit);
        if (!c.active) continue;
        FUZZ_CHECK(c.positions.size() <= comp_table_limit && c.positions.size() == c.errors.size());
        for (std::size_t i = 1; i < c.positions.size(); ++i)
            FUZZ_CHECK(c.positions[i] > c.positions[i - 1]);
        for (std::int32_t raw = -8388608; raw < 8388608; raw += 524287) {
            const std::int32_t corrected = compensated_reading(c, raw);
            // |k| <= 0.1, table errors below 2^22 counts (twice, less the one at the origin).
            FUZZ_CHECK(std::fabs(static_cast<double>(corrected) - raw) <= 0.1 * 8388608 + 2 * 4194304 + 1);
            // A zero keeps the machine position: the counter goes on from
            // raw - tracked, and the corrected reading moves by tracked.
            const std::int32_t tracked = corrected % 1000;
            compensation_zeroed(c, tracked);
            FUZZ_CHECK(compensated_reading(c, raw - tracked) == corrected - tracked);
            compensation_zeroed(c, -tracked);  // back, for the next reading
            FUZZ_CHECK(compensated_reading(c, raw) == corrected);
        }
    }
    return 0;
}
