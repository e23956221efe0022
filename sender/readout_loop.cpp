#include "sender/readout_loop.h"

#include <cstdio>

#include "platform/clock.h"

namespace {

constexpr int status_column = 13;  // loop time
constexpr int mode_column = 43;    // Y-axis mode
constexpr int status_row = 22;

}  // namespace

void read_axes(Readout& readout)
{
    track(readout, axis_x, readout.card.read_channel(1));
    track(readout, axis_y, readout.card.read_channel(2));
    if (readout.four_axes) {
        track(readout, axis_z, readout.card.read_channel(3));
        track(readout, axis_w, readout.card.read_channel(4));
    }
}

bool handle_key(Readout& readout, Console& console, int key)
{
    switch (key) {
    case 'x': case 'X': zero_axis(readout, axis_x); break;
    case 'y': case 'Y': zero_axis(readout, axis_y); break;
    case 'z': case 'Z': zero_axis(readout, axis_z); break;
    case 'w': case 'W': zero_axis(readout, axis_w); break;
    case 'u': case 'U': toggle_units(readout); break;
    case 'd': case 'D':
        console.write_at(mode_column, status_row,
                         toggle_diameter(readout) == 2 ? "Y-axis in diameter mode"
                                                       : "Y-axis in radius mode  ");
        break;
    case 'q': case 'Q': case ' ': return true;
    default: break;  // everything else, extended keys included, does nothing
    }
    return false;
}

void show_loop_time(Console& console, std::uint64_t& stamp)
{
    const std::uint64_t now = monotonic_microseconds();
    // 2000 passes in s seconds take s / 2 milliseconds each.
    const float seconds = static_cast<float>(now - stamp) / 1e6f;
    stamp = now;
    char text[48];
    std::snprintf(text, sizeof text, "%2.3f ms/loop     ", seconds / 2.0);
    console.write_at(status_column, status_row, text);
}
