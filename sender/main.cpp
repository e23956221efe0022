// possend: reads the axes from the counter card, runs them through their dead
// bands and broadcasts the four positions in every pass of the readout loop.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/ports.h"
#include "platform/text_file.h"
#include "sender/axis_tracker.h"
#include "sender/broadcast.h"
#include "sender/counter_card.h"
#include "sender/setup_file.h"

namespace {

constexpr std::uint16_t passes_per_loop_time = 2000;
constexpr int status_column = 13;  // loop time
constexpr int mode_column = 43;    // Y-axis mode
constexpr int status_row = 22;

// Writes the mean time of one pass over the last 2000 passes.
void show_loop_time(Console& console, std::uint64_t& stamp)
{
    const std::uint64_t now = monotonic_microseconds();
    const float seconds = static_cast<float>(now - stamp) / 1e6f;
    stamp = now;
    char text[48];
    std::snprintf(text, sizeof text, "%2.3f ms/loop     ", seconds / 2.0);
    console.write_at(status_column, status_row, text);
}

// Acts on one key of the readout loop. Returns true when the key ends the program.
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

}  // namespace

int main()
{
    Console console;
    console.start();

    int errors = 0;
    TextFile setup_file;
    if (!setup_file.open(setup_file_name)) {
        std::printf("Cannot open setupfile file kel.cfg!\n");
        ++errors;
    }
    read_setup_title(setup_file);

    std::unique_ptr<PortBus> bus = open_port_bus();
    CounterCard card(*bus);
    const CardTestResult card_test = card.card_init_and_test();
    if (card_test.first_pair != 0) {
        std::printf("No card detected!\n");
        ++errors;
    }
    const bool four_axes = card_test.second_pair == 0;

    const SetupResult setup = read_setup_values(setup_file, four_axes);
    for (const std::string& message : setup.messages)
        std::printf("%s\n", message.c_str());
    errors += setup.errors;

    std::printf("Errorcode = %d\n", errors);
    std::printf("Math CPU = %d       (Zero: No MPU         Nonzero: MPU Present)\n", 3);
    std::printf("Fourth Axis = %d    (Zero: 3-4 detected   Nonzero: Error)\n",
                card_test.second_pair);
    std::printf("Hit any key to continue...\n");
    std::fflush(stdout);
    console.read_key();
    console.clear_screen();

    UdpEndpoint endpoint;
    open_broadcast_socket(endpoint);
    console.read_key();
    console.clear_screen();

    Readout readout(card);
    readout.four_axes = four_axes;
    setup_trackers(readout, setup);

    std::uint16_t passes = 0;
    std::uint64_t stamp = monotonic_microseconds();
    bool quit = false;
    while (!quit) {
        if (passes == passes_per_loop_time) {
            show_loop_time(console, stamp);
            passes = 0;
        }
        ++passes;
        track(readout, axis_x, card.read_channel(1));
        track(readout, axis_y, card.read_channel(2));
        if (four_axes) {
            track(readout, axis_z, card.read_channel(3));
            track(readout, axis_w, card.read_channel(4));
            send_positions(endpoint, readout.packet);
        }
        readout.first_pass = false;
        if (console.key_waiting())
            quit = handle_key(readout, console, console.read_key());
    }

    setup_file.close();
    console.end_screen();
    return 0;
}
