// SPDX-License-Identifier: MIT
// The status broadcast: what the positions mean (common/status_datagram.h),
// sent from the port netstack.cfg names (status_port, 1002) beside them: once
// before the first position, once a second, and as soon as allowed after a key
// that changes the meaning, at most 20 a second.
//
// The pass stays lean: a pass without such a key costs one increment and one
// compare, and the clock is read only every status_clock_passes passes (or
// while a status waits to go); the text is written only when a status goes,
// into storage of the run, without allocation.
#pragma once

#include <cstdint>
#include <string>

#include "common/status_datagram.h"
#include "platform/clock.h"
#include "platform/netstack.h"
#include "sender/axis_tracker.h"
#include "sender/compensation.h"

inline constexpr std::uint64_t status_interval_us = 1'000'000;  // once a second
inline constexpr std::uint64_t status_least_gap_us = 50'000;    // never more than 20 a second
// Passes between two looks at the clock for the once-a-second status.
inline constexpr unsigned status_clock_passes = 64;

struct StatusBroadcast {
    UdpEndpoint endpoint;  // closed (fd -1): no status is sent
    SenderStatus status;   // the fields fixed for the run; the rest are filled when one goes
    char text[status_datagram_most];
    bool due = true;           // a status is to go as soon as the least gap allows
    bool sent_once = false;    // one has gone
    std::uint64_t last_us = 0;  // when the last went (or was tried)
    unsigned passes = 0;       // since the clock was last read
    std::uint64_t sent = 0;    // statuses the kernel took
};

// A random 64-bit run identity, never 0.
std::uint64_t new_run_identity();

// Fills what stays for the run: identity, title, axes, resolution,
// compensation, max_rate.
void setup_status(StatusBroadcast& broadcast, const Readout& readout, const std::string& title,
                  const CompSetup& comp, std::uint32_t max_rate, std::uint64_t run);

// Opens the endpoint of `port` toward 255.255.255.255:port, without checksum,
// as the positions' (the stack started). Port 0 opens nothing. Returns an empty
// string, or a line for the screen: why no status will be sent (the positions
// go on), or that they go with a checksum.
std::string open_status_socket(StatusBroadcast& broadcast, std::uint16_t port, std::uint16_t position_port);

// Whether a key of the readout loop changes what the numbers mean (u, d, x, y, z, w).
bool key_changes_meaning(int key);

// Sends the status when it is due and allowed at now_us: a status waiting
// (due) once status_least_gap_us have passed since the last, else once
// status_interval_us have. A status the kernel refused or max_rate held back
// stays due. Returns whether one went.
bool send_status_when_due(StatusBroadcast& broadcast, const Readout& readout, std::uint64_t now_us);

// The step of every pass: marks the status due after a key that changes the
// meaning, and sends it when due (send_status_when_due), reading the clock only
// while one is due or every status_clock_passes passes (in every pass with
// every_pass: passes slept apart).
inline void status_pass(StatusBroadcast& broadcast, const Readout& readout, Clock& clock, bool meaning_changed,
                        bool every_pass = false)
{
    if (broadcast.endpoint.fd < 0) return;
    if (meaning_changed) broadcast.due = true;
    if (!broadcast.due && !every_pass && ++broadcast.passes < status_clock_passes) return;
    broadcast.passes = 0;
    send_status_when_due(broadcast, readout, clock.now_us());
}
