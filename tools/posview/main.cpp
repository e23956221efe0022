// SPDX-License-Identifier: MIT
// posview: a digital readout on any PC of the segment. Receives the position
// datagrams on port 1001 and shows X, Y, Z and W in large digits, with the
// sender, its rate and the time since its last datagram under them; says NO
// SIGNAL when the datagrams stop.

#include "base/failure.h"
#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/netstack.h"
#include "receiver/position_receiver.h"
#include "tools/command_line.h"
#include "tools/posview/display.h"

#include <langinfo.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* usage_line = "usage: posview [--from ADDRESS] [--plain] [--ascii]\n";

constexpr const char* description =
    "Shows the positions broadcast by possend on UDP port 1001 in large digits\n"
    "that fill the terminal, with the sender's address, its datagrams per second\n"
    "and the time since its last datagram. NO SIGNAL when nothing has come for\n"
    "half a second. With several senders on the segment the first one heard is\n"
    "shown and the others are counted; when it stops and another sends, that one\n"
    "is shown. Datagrams from outside the interface's subnet are counted, never\n"
    "shown.\n";

constexpr const char* footer =
    "Keys: q quits, Ctrl-L redraws. Ctrl-C quits too.\n"
    "The network stack's settings come from NETSTACK_CFG (see netstack.cfg(5)).\n"
    "\n"
    "Exit status: 0 normal end; 1 UDP port 1001 cannot be opened, given a\n"
    "receive area or received on; 2 bad usage; 3, 7, 255 the network stack\n"
    "cannot start (its own message says why). More in posview(1).";

// Timing of the display, in microseconds.
constexpr std::uint64_t frame_interval_us = 33'334;    // at most 30 redraws a second
constexpr std::uint64_t status_interval_us = 100'000;  // the times shown move on by themselves

struct Options {
    bool from_given = false;
    std::uint32_t from = 0;  // host byte order
    bool plain = false;
    bool ascii = false;
};

Options parse_options(int argc, char** argv)
{
    Options options;
    ToolCommandLine command_line("posview", usage_line, description, footer);
    CLI::App& app = command_line.app();
    add_from_option(app, options.from, options.from_given);
    app.add_flag("--plain", options.plain,
                 "one plain line per axis instead of large digits (also\n"
                 "what a terminal too small for large digits gets)");
    app.add_flag("--ascii", options.ascii,
                 "draw the digits with '#' (default: full blocks when the\n"
                 "locale's character set is UTF-8)");
    const std::vector<std::string> rest = command_line.parse(argc, argv);
    if (!rest.empty()) command_line.bad_argument("unknown argument", rest.front());
    return options;
}

// Full blocks on a UTF-8 terminal, '#' elsewhere.
std::string_view choose_ink(bool ascii)
{
    if (!ascii && std::setlocale(LC_CTYPE, "") != nullptr && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return "\xe2\x96\x88";  // U+2588 FULL BLOCK
    return "#";
}

// ---- the screen ------------------------------------------------------------

struct Display {
    Layout layout;
    Frame shown;  // what the terminal shows
    Frame next;
    std::string out;  // the escape sequences of one update; its capacity is kept
    std::string_view ink;
    bool plain_only = false;
    bool lost_frame = false;  // the console left a frame out: the screen is not `shown`
};

// Takes the terminal's (new) size: a new layout and a cleared screen, so that the
// next update draws everything.
void take_size(Display& d, Console& console)
{
    int columns = 0, rows = 0;
    console.size(columns, rows);
    d.layout = choose_layout(columns, rows, d.plain_only);
    d.shown.resize(columns, rows);
    d.next.resize(columns, rows);
    d.out.reserve(static_cast<std::size_t>(columns) * static_cast<std::size_t>(rows) * 8);
    console.clear_screen();
    console.write("\x1b[?25l");  // no cursor over the digits; the console shows it again at the end
}

// Draws the view unless the terminal has not taken the last frame yet: then
// nothing is drawn now, and the next frame drawn is the newest. Returns
// whether it drew. A frame the console had no room for leaves the screen
// unknown: the next one is drawn whole.
bool redraw(Display& d, Console& console, const FeedView& view)
{
    if (console.output_pending()) return false;
    if (d.lost_frame) {
        d.lost_frame = false;
        take_size(d, console);
    }
    compose(d.next, d.layout, view);
    d.out.clear();
    write_changes(d.shown, d.next, d.ink, d.out);
    if (!d.out.empty() && !console.write(d.out)) d.lost_frame = true;
    std::swap(d.shown, d.next);
    return true;
}

// On a break signal caught while a key is looked for: a clean screen first.
void clear_on_break(void* context) { static_cast<Console*>(context)->write("\x1b[0m\x1b[2J\x1b[H"); }

Display display;

// What the screen shows, to tell when the next frame is due: while the newest
// datagram waits to be drawn, one frame interval after the last; otherwise
// one status interval after it.
struct OnScreen {
    std::uint64_t last_frame_us = 0;
    bool dirty = true;
    Liveness liveness = Liveness::waiting;
    std::uint64_t drops = 0;
    std::uint64_t outside = 0;
};

// The keys typed since the last look: false once q is typed. Ctrl-L lays out
// and draws everything anew, as a new size does.
bool take_keys(Console& console, bool& new_size)
{
    new_size = console.size_changed();
    while (console.key_waiting()) {
        const int key = console.read_key();
        if (key == 'q' || key == 'Q') return false;
        if (key == 0x0c) new_size = true;  // Ctrl-L
    }
    return true;
}

// Draws a frame of the view when one is due.
void show(Display& d, Console& console, OnScreen& shown, const FeedView& view, std::uint64_t now)
{
    if (view.selected.liveness != shown.liveness || view.kernel_drops != shown.drops ||
        view.outside_subnet != shown.outside)
        shown.dirty = true;
    const std::uint64_t since_frame = now - shown.last_frame_us;
    if (since_frame < frame_interval_us || (!shown.dirty && since_frame < status_interval_us)) return;
    shown.last_frame_us = now;  // a terminal behind is looked at again a frame later
    if (redraw(d, console, view)) {
        shown.dirty = false;
        shown.liveness = view.selected.liveness;
        shown.drops = view.kernel_drops;
        shown.outside = view.outside_subnet;
    }
}

// Waits in the kernel for a datagram, a key, a break or a resize, at most
// until the next frame is due or the view changes by itself. With a new
// datagram already waiting to be drawn, the ones after it can wait in the
// kernel until the frame is due, as long as the receive area holds what the
// senders send meanwhile: no wakeup per datagram.
void wait_for_next(PositionReceiver& receiver, Console& console, const OnScreen& shown, bool more_waiting)
{
    const std::uint64_t now = monotonic_microseconds();
    const std::uint64_t frame_due_us = shown.last_frame_us +
                                       (shown.dirty ? frame_interval_us : status_interval_us);
    const ReceiveWait wait = receiver.plan_wait(
        now, frame_due_us, shown.dirty && frame_due_us > now && !more_waiting ? frame_due_us - now : 0);
    const int wake_fds[2] = {console.input_wait_fd(), console.break_wait_fd()};
    udp_wait(receiver.endpoint(), wake_fds, 2, more_waiting ? 0 : wait.timeout_ms, wait.wake_for_datagrams);
}

// The readout until q or a break.
void run(Display& d, Console& console, PositionReceiver& receiver)
{
    OnScreen shown;
    for (;;) {
        if (console.break_requested()) return;
        bool new_size = false;
        if (!take_keys(console, new_size)) return;
        if (new_size) {
            take_size(d, console);
            shown.dirty = true;
            shown.last_frame_us = 0;
        }

        // Everything waiting, oldest first: the newest of the sender stays.
        const Drained drained = receiver.drain();
        if (drained.error != 0) {
            console.end_screen();
            fail(exit_failure, receiver.failure_text(drained.error), stderr);
        }
        shown.dirty |= drained.changed;
        const std::uint64_t now = monotonic_microseconds();
        show(d, console, shown, receiver.view(now), now);
        wait_for_next(receiver, console, shown, drained.more);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);

    TerminalConsole console;
    console.start();

    netstack_start();  // ends the program with the stack's own status when it cannot start
    PositionReceiver receiver("posview", monotonic_microseconds());
    receiver.open();

    console.watch_size();
    console.set_break_hook(clear_on_break, &console);
    display.plain_only = options.plain;
    display.ink = choose_ink(options.ascii);
    if (options.from_given) receiver.select(options.from);

    run(display, console, receiver);
    console.end_screen();
    return exit_ok;
}
