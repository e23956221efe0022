// SPDX-License-Identifier: MIT
// possend: reads the axes from the counter card, runs them through their dead
// bands and broadcasts the four positions in every pass of the readout loop,
// and beside them the status datagram of what they mean.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "base/failure.h"
#include "base/no_arguments.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/deadline_wait.h"
#include "platform/ports.h"
#include "platform/text_file.h"
#include "sender/axis_tracker.h"
#include "sender/broadcast.h"
#include "sender/compensation.h"
#include "sender/counter_card.h"
#include "sender/readout_loop.h"
#include "sender/setup_file.h"
#include "sender/status_broadcast.h"

namespace {

const char* const usage =
    "Usage: possend\n"
    "Reads the counter card and broadcasts the positions; takes no arguments.\n"
    "Settings: kel.cfg (and comp.cfg) in the current folder, netstack.cfg, COUNTER_CARD.\n"
    "  -h, --help  show this and end\n"
    "See possend(1).\n";

// The setup file kel.cfg, opened for the report; a missing one counts as an
// error. Returns its title line.
std::string open_setup_file(TextFile& setup_file, int& errors)
{
    if (!setup_file.open(setup_file_name)) {
        std::printf("Cannot open setupfile file kel.cfg!\n");
        std::printf("%s\n", cannot("open " + setup_file.path(), setup_file.error_number()).c_str());
        ++errors;
    }
    return read_setup_title(setup_file);
}

// The card's self-test; a card that does not answer counts as an error.
CardTestResult test_card(CounterCard& card, int& errors)
{
    const CardTestResult result = card.card_init_and_test();
    if (result.first_pair != 0) {
        std::printf("No card detected!\n");
        ++errors;
    }
    return result;
}

// Each line of the report, each fault counted.
void print_lines(const std::vector<std::string>& lines, int faults, int& errors)
{
    for (const std::string& line : lines)
        std::printf("%s\n", line.c_str());
    errors += faults;
}

// The report's summary, then the first wait for a key.
void print_summary(int errors, const CardTestResult& card_test, bool four_axes)
{
    std::printf("Errorcode = %d\n", errors);
    std::printf("Math CPU = %d       (Zero: No MPU         Nonzero: MPU Present)\n", 3);
    std::printf("Fourth Axis = %d    (Zero: 3-4 detected   Nonzero: Error)\n", card_test.second_pair);
    if (!four_axes) std::printf("Only X and Y in use: no positions will be broadcast\n");
    std::printf("Hit any key to continue...\n");
    std::fflush(stdout);
}

// A start-up wait: any key, then a clear screen. Without a terminal (a
// service, a redirect) the screen is plain lines.
void wait_for_key(TerminalConsole& console)
{
    console.read_key();
    if (console.is_terminal()) console.clear_screen();
}

}  // namespace

int main(int argc, char** argv)
{
    refuse_arguments(argc, argv, "possend", usage);
    // The first loop-time figure measures from here, the start-up dialogue included.
    MonotonicClock clock;
    SenderScreen screen;
    screen.stamp = clock.now_us();
    TerminalConsole console;
    console.start();

    int errors = 0;
    TextFile setup_file;
    const std::string title = open_setup_file(setup_file, errors);
    std::unique_ptr<PortBus> bus = open_port_bus();
    CounterCard card(*bus);
    const CardTestResult card_test = test_card(card, errors);
    const bool four_axes = card_test.second_pair == 0;
    SetupResult setup = read_setup_values(setup_file, four_axes);
    print_lines(setup.messages, setup.errors, errors);
    const CompSetup comp = setup_compensation(read_comp_file(), setup, four_axes);
    print_lines(comp.lines, comp.errors, errors);
    print_summary(errors, card_test, four_axes);
    wait_for_key(console);

    UdpEndpoint endpoint;
    open_broadcast_socket(endpoint);
    static StatusBroadcast status;  // lives for the run
    if (const std::string line = open_status_socket(status, netstack_status_port(), position_port); !line.empty())
        std::printf("%s\n", line.c_str());
    // The status goes out of the interface the positions go out of, bound anew with them.
    if (status.endpoint.fd >= 0) udp_follow_along(endpoint, status.endpoint);
    wait_for_key(console);

    Readout readout(card);
    readout.four_axes = four_axes;
    setup_trackers(readout, setup, comp);
    setup_status(status, readout, title, comp, netstack_max_rate(), new_run_identity());
    // What the numbers mean goes before the first of them.
    if (four_axes) send_status_when_due(status, readout, clock.now_us());
    TimerDeadlineWait wait;
    run_readout(readout, screen, console, clock, *bus, endpoint, wait, &status);

    setup_file.close();
    if (console.is_terminal())
        console.end_screen();
    else
        console.restore();
    return 0;
}
