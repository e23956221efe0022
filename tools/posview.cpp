// posview: a digital readout on any PC of the segment. Receives the position
// datagrams on port 1001 and shows X, Y, Z and W in large digits, with the
// sender, its rate and the time since its last datagram under them; says NO
// SIGNAL when the datagrams stop.

#include "common/position_packet.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/netstack.h"
#include "tools/posview_display.h"

#include <arpa/inet.h>
#include <langinfo.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr int exit_ok = 0;
constexpr int exit_no_port = 1;
constexpr int exit_usage = 2;

constexpr const char* usage_line = "usage: posview [--from ADDRESS] [--plain] [--ascii]\n";

constexpr const char* help_text =
    "Shows the positions broadcast by possend on UDP port 1001 in large digits\n"
    "that fill the terminal, with the sender's address, its datagrams per second\n"
    "and the time since its last datagram. NO SIGNAL when nothing has come for\n"
    "half a second. With several senders on the segment the first one heard is\n"
    "shown and the others are counted.\n"
    "\n"
    "  --from ADDRESS  show only the sender with this IPv4 address\n"
    "  --plain         one plain line per axis instead of large digits (also\n"
    "                  what a terminal too small for large digits gets)\n"
    "  --ascii         draw the digits with '#' (default: full blocks when the\n"
    "                  locale's character set is UTF-8)\n"
    "  -h, --help      show this text\n"
    "\n"
    "Keys: q quits, Ctrl-L redraws. Ctrl-C quits too.\n"
    "The network stack's settings come from NETSTACK_CFG (see README).\n"
    "\n"
    "Exit status: 0 normal end; 1 UDP port 1001 cannot be opened or given a\n"
    "receive area; 2 bad usage; 3, 7, 255 the network stack cannot start (its\n"
    "own message says why).\n";

// Timing of the display, in microseconds.
constexpr std::uint64_t frame_interval_us = 33'334;   // at most 30 redraws a second
constexpr std::uint64_t status_interval_us = 100'000; // the times shown move on by themselves
constexpr std::uint64_t stale_after_us = stale_after_ms * 1000ull;
constexpr std::uint64_t rate_window_us = 1'000'000;
constexpr std::uint64_t other_sender_memory_us = 2'000'000;  // a sender counts as seen this long

// The kernel's receive area: room for a few hundred milliseconds of a sender
// flat out, so that nothing is lost between two looks.
constexpr std::size_t receive_area_bytes = 8u << 20;
// What one small datagram costs in the receive area, the kernel's bookkeeping
// included, rounded up.
constexpr std::uint64_t datagram_cost_bytes = 1536;
// Most datagrams taken in one go before the keys and the screen get a turn.
constexpr int most_batches_per_wakeup = 64;

struct Options {
    bool from_given = false;
    std::uint32_t from = 0;  // host byte order
    bool plain = false;
    bool ascii = false;
};

[[noreturn]] void bad_usage(const char* what, std::string_view arg)
{
    std::fprintf(stderr, "posview: %s '%.*s'\n%s", what, static_cast<int>(arg.size()), arg.data(),
                 usage_line);
    std::exit(exit_usage);
}

// A dotted quad into host byte order; false for anything else.
bool parse_address(std::string_view text, std::uint32_t& address)
{
    char copy[INET_ADDRSTRLEN];
    if (text.size() >= sizeof copy)
        return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    in_addr parsed{};
    if (inet_pton(AF_INET, copy, &parsed) != 1)
        return false;
    address = ntohl(parsed.s_addr);
    return true;
}

Options parse_options(int argc, char** argv)
{
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::fputs(usage_line, stdout);
            std::fputs(help_text, stdout);
            std::exit(exit_ok);
        } else if (arg == "--plain") {
            options.plain = true;
        } else if (arg == "--ascii") {
            options.ascii = true;
        } else if (arg == "--from" || arg.starts_with("--from=")) {
            std::string_view value;
            if (arg == "--from") {
                if (i + 1 >= argc)
                    bad_usage("missing address after", arg);
                value = argv[++i];
            } else {
                value = arg.substr(7);
            }
            if (!parse_address(value, options.from))
                bad_usage("not an IPv4 address:", value);
            options.from_given = true;
        } else {
            bad_usage("unknown argument", arg);
        }
    }
    return options;
}

// Full blocks on a UTF-8 terminal, '#' elsewhere.
std::string_view choose_ink(bool ascii)
{
    if (!ascii && std::setlocale(LC_CTYPE, "") != nullptr
        && std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0)
        return "\xe2\x96\x88";  // U+2588 FULL BLOCK
    return "#";
}

// ---- what has been received -------------------------------------------------

struct OtherSender {
    std::uint32_t address = 0;  // host byte order
    std::uint64_t last_us = 0;
};

struct Readout {
    bool have_sender = false;
    std::uint32_t sender = 0;          // the sender shown, host byte order
    bool have_positions = false;
    PositionPacket positions;          // its newest datagram
    std::uint64_t last_us = 0;         // when that came
    std::uint64_t window_start_us = 0; // of the rate count
    std::uint32_t window_count = 0;
    std::uint32_t rate = 0;
    bool first_window = true;
    std::uint64_t odd_sized = 0;
    OtherSender others[32];            // the oldest is forgotten when full
};

void note_other(Readout& r, std::uint32_t address, std::uint64_t now)
{
    OtherSender* oldest = &r.others[0];
    for (OtherSender& o : r.others) {
        if (o.last_us != 0 && o.address == address) {
            o.last_us = now;
            return;
        }
        if (o.last_us < oldest->last_us)
            oldest = &o;
    }
    *oldest = OtherSender{address, now};
}

std::uint32_t others_seen(const Readout& r, std::uint64_t now)
{
    std::uint32_t n = 0;
    for (const OtherSender& o : r.others)
        if (o.last_us != 0 && now - o.last_us < other_sender_memory_us)
            ++n;
    return n;
}

// Takes one datagram; true when it changes what is shown.
bool take_datagram(Readout& r, const UdpDatagram& d, std::uint64_t now)
{
    if (d.length != position_packet_size) {
        ++r.odd_sized;
        return true;
    }
    if (!r.have_sender) {
        r.have_sender = true;
        r.sender = d.source;
    }
    if (d.source != r.sender) {
        note_other(r, d.source, now);
        return false;
    }
    std::memcpy(r.positions.position, d.data, position_packet_size);
    if (!r.have_positions) {
        r.have_positions = true;
        r.window_start_us = now;
    }
    r.last_us = now;
    ++r.window_count;
    return true;
}

// Datagrams per second: the count of the last whole second; in the first
// second, the count so far, which is what that second has brought.
void update_rate(Readout& r, std::uint64_t now)
{
    if (!r.have_positions)
        return;
    const std::uint64_t elapsed = now - r.window_start_us;
    if (elapsed >= rate_window_us) {
        r.rate = static_cast<std::uint32_t>(r.window_count * 1'000'000ull / elapsed);
        r.window_count = 0;
        r.window_start_us = now;
        r.first_window = false;
    } else if (r.first_window) {
        r.rate = r.window_count;
    }
}

ViewState view_of(const Readout& r, std::uint64_t now, std::uint64_t start_us)
{
    ViewState v;
    v.sender = r.sender;
    v.rate = r.rate;
    v.others = others_seen(r, now);
    v.odd_sized = r.odd_sized;
    if (!r.have_positions) {
        v.signal = Signal::waiting;
        v.quiet_ms = (now - start_us) / 1000;
    } else {
        std::memcpy(v.position, r.positions.position, sizeof v.position);
        v.quiet_ms = (now - r.last_us) / 1000;
        v.signal = now - r.last_us >= stale_after_us ? Signal::stale : Signal::live;
    }
    return v;
}

// ---- the screen ------------------------------------------------------------

struct Display {
    Layout layout;
    Frame shown;  // what the terminal shows
    Frame next;
    std::string out;  // the escape sequences of one update; its capacity is kept
    std::string_view ink;
    bool plain_only = false;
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

void redraw(Display& d, Console& console, const ViewState& view)
{
    compose(d.next, d.layout, view);
    d.out.clear();
    write_changes(d.shown, d.next, d.ink, d.out);
    if (!d.out.empty())
        console.write(d.out);
    std::swap(d.shown, d.next);
}

// On a break signal caught while a key is looked for: a clean screen first.
void clear_on_break(void* context)
{
    static_cast<Console*>(context)->write("\x1b[0m\x1b[2J\x1b[H");
}

UdpDatagram batch[udp_receive_batch];  // lives for the run: no allocation per datagram
Display display;
Readout readout;

}  // namespace

int main(int argc, char** argv)
{
    const Options options = parse_options(argc, argv);

    TerminalConsole console;
    console.start();

    UdpEndpoint endpoint;
    netstack_start();  // ends the program with the stack's own status when it cannot start
    if (!udp_open(endpoint, position_port, 0, position_port)) {
        std::fprintf(stderr, "posview: cannot open UDP port %u: %s\n", position_port, std::strerror(errno));
        return exit_no_port;
    }
    if (udp_enable_receive(endpoint, receive_area_bytes) != 0) {
        std::fprintf(stderr, "posview: cannot give UDP port %u a receive area: %s\n", position_port,
                     std::strerror(errno));
        return exit_no_port;
    }

    const std::uint64_t receive_area = udp_receive_area(endpoint);

    console.watch_size();
    console.set_break_hook(clear_on_break, &console);
    Readout& r = readout;
    Display& d = display;
    d.plain_only = options.plain;
    d.ink = choose_ink(options.ascii);
    if (options.from_given) {
        r.have_sender = true;
        r.sender = options.from;
    }

    // While the newest datagram waits to be drawn, the next frame is due one
    // frame interval after the last; otherwise one status interval after it.
    const std::uint64_t start_us = monotonic_microseconds();
    std::uint64_t last_frame_us = 0;
    bool dirty = true;
    Signal shown_signal = Signal::waiting;

    for (;;) {
        if (console.break_requested())
            break;
        bool quit = false;
        bool new_size = console.size_changed();
        while (!quit && console.key_waiting()) {
            const int key = console.read_key();
            if (key == 'q' || key == 'Q')
                quit = true;
            else if (key == 0x0c)  // Ctrl-L
                new_size = true;  // lay out and draw everything anew
        }
        if (quit)
            break;
        if (new_size) {
            take_size(d, console);
            dirty = true;
            last_frame_us = 0;
        }

        // Everything waiting, oldest first: the newest of the sender stays.
        std::uint64_t now = monotonic_microseconds();
        for (int batches = 0; batches < most_batches_per_wakeup; ++batches) {
            const int taken = udp_receive(endpoint, batch, udp_receive_batch);
            if (taken < 0) {
                if (errno == ENOMEM || errno == ENOBUFS)
                    break;  // the system is short of memory now; the next look may do
                console.end_screen();
                std::fprintf(stderr, "posview: cannot receive on UDP port %u: %s\n", position_port,
                             std::strerror(errno));
                return exit_no_port;
            }
            for (int i = 0; i < taken; ++i)
                dirty |= take_datagram(r, batch[i], now);
            if (taken < udp_receive_batch)
                break;
        }

        now = monotonic_microseconds();
        update_rate(r, now);
        ViewState view = view_of(r, now, start_us);
        view.sender_chosen = options.from_given;
        if (view.signal != shown_signal)
            dirty = true;

        const std::uint64_t since_frame = now - last_frame_us;
        if (since_frame >= frame_interval_us && (dirty || since_frame >= status_interval_us)) {
            redraw(d, console, view);
            last_frame_us = now;
            dirty = false;
            shown_signal = view.signal;
        }

        // Wait in the kernel for a datagram, a key, a break or a resize, at most
        // until the next frame is due or the signal goes stale.
        std::uint64_t wake_us = last_frame_us + (dirty ? frame_interval_us : status_interval_us);
        if (view.signal == Signal::live && r.last_us + stale_after_us < wake_us)
            wake_us = r.last_us + stale_after_us;
        now = monotonic_microseconds();
        const int timeout_ms = wake_us > now ? static_cast<int>((wake_us - now + 999) / 1000) : 0;
        // With a new datagram already waiting to be drawn, the ones after it can
        // wait in the kernel until the frame is due, as long as the receive area
        // holds what the sender sends meanwhile: no wakeup per datagram.
        const bool hold = dirty && timeout_ms > 0 &&
                          static_cast<std::uint64_t>(timeout_ms) * r.rate * datagram_cost_bytes <
                              receive_area * 1000 / 2;
        const int wake_fds[2] = {console.input_wait_fd(), console.break_wait_fd()};
        udp_wait(endpoint, wake_fds, 2, timeout_ms, !hold);
    }

    console.end_screen();
    return exit_ok;
}
