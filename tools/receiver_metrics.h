// SPDX-License-Identifier: MIT
// What every receiver tool tells Prometheus of its receiving: per sender its
// datagrams a second, the age of its last datagram, live or not and its
// datagrams in all; the kernel's drops for the socket, the datagrams from
// outside the subnet and those not 16 bytes long. The senders are those heard
// in the last feed_other_sender_memory_us, the one selected (shown) and the
// ones the tool names (posmtc's devices) whether heard lately or not, their
// ages growing: an alert on the age sees a machine that went quiet.
#pragma once

#include "receiver/position_receiver.h"
#include "tools/metrics_text.h"

#include <cstdint>

// also: more senders' views (count of them), each given once whatever else lists it.
void append_receiver_metrics(MetricsText& out, PositionReceiver& receiver, std::uint64_t now_us,
                             const SenderView* also = nullptr, int also_count = 0);
