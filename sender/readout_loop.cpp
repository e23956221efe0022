// SPDX-License-Identifier: MIT
#include "sender/readout_loop.h"

#include "sender/status_broadcast.h"

#include "sender/broadcast.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

// Reads the axes, acts on keys and keeps the status row of the sender's screen up to date.
// handle_key and show_loop_time store their text in SenderScreen before writing it, and
// redraw_screen rebuilds a terminal's screen from that stored state alone. Output goes to fixed
// positions on a terminal and out as whole lines elsewhere. The loop time is right only when
// show_loop_time is called once per 2000 passes.
constexpr const char* diameter_text = "Y-axis in diameter mode";
constexpr const char* radius_text = "Y-axis in radius mode  ";  // as long as the other

// A text of the screen as a line of its own, its trailing blanks left out.
void write_plain_line(Console& console, std::string_view text)
{
    char line[64];
    const std::size_t end = text.find_last_not_of(' ');
    // A text of blanks alone has no last non-blank, so its length is 0 and a bare line feed is
    // written.
    const std::size_t length = end == std::string_view::npos ? 0 : end + 1;
    const int n = std::snprintf(line, sizeof line, "%.*s\n", static_cast<int>(length), text.data());
    // snprintf returns the length the text would have had, so a cut line is limited to the 63
    // characters the buffer really holds.
    if (n > 0) console.write(std::string_view(line, std::min(static_cast<std::size_t>(n), sizeof line - 1)));
}

void show_mode(SenderScreen& screen, Console& console)
{
    if (console.is_terminal())
        console.write_at(mode_column, status_row, screen.mode);
    else
        write_plain_line(console, screen.mode);
}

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

bool handle_key(Readout& readout, SenderScreen& screen, Console& console, int key)
{
    switch (key) {
    case 'x':
    case 'X':
        zero_axis(readout, axis_x);
        break;
    case 'y':
    case 'Y':
        zero_axis(readout, axis_y);
        break;
    case 'z':
    case 'Z':
        zero_axis(readout, axis_z);
        break;
    case 'w':
    case 'W':
        zero_axis(readout, axis_w);
        break;
    case 'u':
    case 'U':
        toggle_units(readout);
        break;
    case 'd':
    case 'D':
        // A result of 2 selects the diameter text. It is stored before it is shown, so a later
        // redraw has it too.
        screen.mode = toggle_diameter(readout) == 2 ? diameter_text : radius_text;
        show_mode(screen, console);
        break;
    case 'q':
    case 'Q':
    case ' ':
        return true;
    default:
        break;  // everything else, extended keys included, does nothing
    }
    return false;
}

void show_loop_time(SenderScreen& screen, Console& console, Clock& clock)
{
    const std::uint64_t now = clock.now_us();
    // 2000 passes in s seconds take s / 2 milliseconds each.
    const float seconds = static_cast<float>(now - screen.stamp) / 1e6f;
    // Moved even when the figure is not written below, so each figure covers only the passes since
    // the previous call.
    screen.stamp = now;
    // With 2000 passes in 1 s, seconds is 1 and the text reads 0.500 ms/loop. The trailing blanks
    // wipe out what a longer earlier figure left behind.
    std::snprintf(screen.loop_time, sizeof screen.loop_time, "%2.3f ms/loop     ", seconds / 2.0);
    if (console.is_terminal()) {
        if (screen.figure_shown && now - screen.figure_us < terminal_loop_time_interval_us) return;
        console.write_at(loop_time_column, status_row, screen.loop_time);
        screen.figure_shown = true;
        screen.figure_us = now;
    } else if (!screen.plain_line_written || now - screen.plain_line_us >= plain_loop_time_interval_us) {
        write_plain_line(console, screen.loop_time);
        screen.plain_line_written = true;
        screen.plain_line_us = now;
    }
}

void redraw_screen(const SenderScreen& screen, Console& console)
{
    if (!console.is_terminal()) return;
    console.clear_screen();
    // Null until the first d key, and then there is no mode to draw.
    if (screen.mode != nullptr) console.write_at(mode_column, status_row, screen.mode);
    if (screen.loop_time[0] != '\0') console.write_at(loop_time_column, status_row, screen.loop_time);
}

void show_notice(Console& console, const char* text)
{
    if (console.is_terminal()) {
        console.write_at(1, notice_row, text);
    } else {
        console.write(text);
        console.write("\n");
    }
}

std::uint64_t pass_deadline_ns(PassPace& pace, const UdpEndpoint& endpoint, bool sending, std::uint64_t now_ns)
{
    if (pace.interval_ns < sleep_least_interval_ns) return 0;
    if (sending) return endpoint.next_send_ns;
    // Nothing sent: the passes keep the same pace on a schedule of their own,
    // started again from now when they fell behind.
    const std::uint64_t due = pace.next_ns;
    pace.next_ns = (due + pace.interval_ns > now_ns ? due : now_ns) + pace.interval_ns;
    return due;
}

void run_readout(Readout& readout, SenderScreen& screen, Console& console, Clock& clock, PortBus& bus,
                 UdpEndpoint& endpoint, DeadlineWait& wait, StatusBroadcast* status)
{
    PassPace pace;
    unsigned passes = 0;
    bool quit = false;
    SendingShown sending;
    while (!quit) {
        pace.interval_ns = endpoint.send_interval_ns;
        // The screen and the card's notices: every passes_per_loop_time passes
        // flat out (a few milliseconds), in every pass when the passes are
        // slept apart (2000 of them may take 20 s).
        const bool paced = pace.interval_ns >= sleep_least_interval_ns;
        const bool look = paced || passes == passes_per_loop_time;
        // Stopped and continued meanwhile: the shell has written over the screen.
        if (look && console.size_changed()) redraw_screen(screen, console);
        if (passes == passes_per_loop_time) {
            show_loop_time(screen, console, clock);
            passes = 0;
        }
        if (look)
            if (const char* notice = bus.take_notice()) show_notice(console, notice);
        ++passes;
        if (pace.interval_ns != 0) {
            const std::uint64_t deadline =
                pass_deadline_ns(pace, endpoint, readout.four_axes, clock.now_us() * 1000);
            if (deadline != 0 && !console.key_waiting()) {
                const int fds[] = {console.input_wait_fd(), console.break_wait_fd()};
                wait.wait_until(deadline, fds, 2, console.wait_limit_ms());
            }
        }
        read_axes(readout);
        if (readout.four_axes) send_positions(endpoint, readout.packet);
        // After a look at the interface (twice a second): the row about not sending.
        if (endpoint.looks != sending.looks) show_sending(sending, console, endpoint);
        readout.first_pass = false;
        int key = -1;
        if (console.key_waiting()) {
            key = console.read_key();
            quit = handle_key(readout, screen, console, key);
        }
        // Passes slept apart look at the clock in each: the status keeps its second.
        if (status != nullptr && readout.four_axes) status_pass(*status, readout, clock, key_changes_meaning(key), paced);
    }
}
