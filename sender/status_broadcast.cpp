// SPDX-License-Identifier: MIT
#include "sender/status_broadcast.h"

#include <cstring>
#include <random>

#include "platform/clock.h"

std::uint64_t new_run_identity()
{
    std::uint64_t run = 0;
    try {
        std::random_device random;
        // The cast comes before the shift because a draw is an unsigned int, too narrow to be
        // moved up 32 bits.
        run = static_cast<std::uint64_t>(random()) << 32 | random();
    } catch (const std::exception&) {
        // No source of randomness: the start time still tells runs apart.
        run = monotonic_microseconds() * 0x9e3779b97f4a7c15ull;
    }
    return run != 0 ? run : 1;
}

void setup_status(StatusBroadcast& broadcast, const Readout& readout, const std::string& title,
                  const CompSetup& comp, std::uint32_t max_rate, std::uint64_t run)
{
    SenderStatus& s = broadcast.status;
    s.run = run;
    set_status_title(s, title);
    s.four_axes = readout.four_axes;
    // Copied once, while send_status_when_due divides by the readout's own scales; the two agree
    // only as long as those stay unchanged.
    for (int a = 0; a < 3; ++a)
        s.counts_per_inch[a] = readout.counts_per_inch[a];
    s.w_counts_per_unit = readout.w_counts_per_unit;
    for (int a = 0; a < axis_count; ++a) {
        const AxisCompensation& c = comp.axes[a];
        // Cleared first because the flags are ORed in; an inactive axis stays at 0 even if it has
        // a table.
        s.comp[a] = 0;
        if (!c.active) continue;
        if (c.linear != 0) s.comp[a] |= status_comp_linear;
        if (!c.positions.empty()) s.comp[a] |= status_comp_table;
        if (c.reversal_counts > 0) s.comp[a] |= status_comp_reversal;
    }
    s.max_rate = max_rate;
}

std::string open_status_socket(StatusBroadcast& broadcast, std::uint16_t port, std::uint16_t position_port)
{
    // A returned line does not always mean a closed endpoint: when only the checksum mode fails,
    // it stays open and statuses still go.
    if (port == 0) return "";
    if (port == position_port)
        return "status_port " + std::to_string(port) + " is the positions' port: no status is sent";
    UdpEndpoint& e = broadcast.endpoint;
    int error = udp_open(e, port, 0, port);
    if (error != 0) return "no status is sent: " + udp_open_failure(e, error);
    // A checksum where the kernel insists on one: the receivers take either.
    if ((error = udp_set_mode(e, udp_mode_no_checksum)) != 0)
        return "status datagrams carry a UDP checksum: send UDP port " + std::to_string(port) +
               " without checksum (SO_NO_CHECK): " + std::strerror(-error);
    return "";
}

bool key_changes_meaning(int key)
{
    switch (key) {
    case 'u': case 'U': case 'd': case 'D': case 'x': case 'X':
    case 'y': case 'Y': case 'z': case 'Z': case 'w': case 'W':
        return true;
    default:
        return false;
    }
}

bool send_status_when_due(StatusBroadcast& b, const Readout& readout, std::uint64_t now_us)
{
    if (b.endpoint.fd < 0) return false;
    // Until a first attempt, last_us holds no real time, so no gap applies.
    if (b.sent_once) {
        const std::uint64_t since = now_us - b.last_us;
        // With 60,000 us since the last attempt, a due status goes and a routine one waits.
        if (since < (b.due ? status_least_gap_us : status_interval_us)) return false;
    }
    SenderStatus& s = b.status;
    s.millimetres = readout.unit_factor != unit_inch;
    s.diameter = readout.diameter_factor == 2;
    const double unit = readout.unit_factor;
    for (int a = 0; a < 3; ++a) {
        const double mode = a == axis_y ? readout.diameter_factor : 1;
        // 500 counts at 1000 per inch give 0.5 times the unit factor, doubled for Y when
        // diameter_factor is 2.
        s.zeroed[a] = mode * unit * static_cast<double>(readout.zeroed_counts[a]) / readout.counts_per_inch[a];
    }
    // W takes neither the unit nor the diameter factor.
    s.zeroed[axis_w] = static_cast<double>(readout.zeroed_counts[axis_w]) / readout.w_counts_per_unit;
    const std::size_t length = write_status(s, b.text);
    // A held datagram can show up only in this counter, with no error returned, so it is compared
    // after the write.
    const std::uint64_t held = b.endpoint.held;
    const int error = udp_write(b.endpoint, b.text, length);
    b.sent_once = true;
    // Set on failure too, so that a refused status is not retried on every pass.
    b.last_us = now_us;
    if (error != 0 || b.endpoint.held != held) {
        b.due = true;  // tried again after the least gap
        return false;
    }
    b.due = false;
    // Raised only after a successful write, so a retry carries the same number.
    ++s.sequence;
    ++b.sent;
    return true;
}
