// SPDX-License-Identifier: MIT
// A status datagram as any bytes, as a receiver takes it from the network:
// what the strict reader makes of it. Whatever it accepts is in the one form
// the sender writes: written again, it gives the same bytes, and the feed of
// a receiver keeps it for the sender of those positions only.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "common/status_datagram.h"
#include "fuzz/fuzz_check.h"
#include "receiver/position_feed.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    SenderStatus status;
    status.sequence = 12345;
    const std::string why = read_status(text, status);
    if (!why.empty()) {
        FUZZ_CHECK(status.sequence == 12345);  // left as it was
        FUZZ_CHECK(printable_line(why, 200));
    } else {
        char again[status_datagram_most];
        const std::size_t n = write_status(status, again);
        FUZZ_CHECK(std::string_view(again, n) == text);
        FUZZ_CHECK(std::strlen(status.title) <= status_title_most);
    }
    // Through the feed: only the source of the positions gets it.
    static PositionFeed feed(0);
    static bool started = false;
    const unsigned char position[position_packet_size] = {};
    if (!started) {
        feed.take(position, sizeof position, 0x0a000001, 1);
        started = true;
    }
    feed.take_status(reinterpret_cast<const char*>(data), size, 0x0a000002, 2);
    FeedView v = feed.view(3);
    FUZZ_CHECK(!feed.view_of(0x0a000002, 3).selected.has_status);
    feed.take_status(reinterpret_cast<const char*>(data), size, 0x0a000001, 3);
    v = feed.view(3);
    if (why.empty()) FUZZ_CHECK(v.selected.has_status && v.selected.status.sequence == status.sequence);
    return 0;
}
