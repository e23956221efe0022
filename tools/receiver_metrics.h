// SPDX-License-Identifier: MIT
// What every receiver tool tells Prometheus of its receiving: per sender heard
// its datagrams a second, the age of its last datagram, live or not and its
// datagrams in all; the kernel's drops for the socket, the datagrams from
// outside the subnet and those not 16 bytes long.
#pragma once

#include "receiver/position_receiver.h"
#include "tools/metrics_text.h"

#include <cstdint>

void append_receiver_metrics(MetricsText& out, PositionReceiver& receiver, std::uint64_t now_us);
