// SPDX-License-Identifier: MIT
// What posweb makes of a request by itself: the route of a request target (an
// embedded file, the JSON, the WebSocket), its
// ?from= choice of sender (the Host and Origin headers: tools/http_host.h).
// Pure functions over any bytes; the HTTP parsing proper
// is the library's.
#pragma once

#include "tools/http_host.h"  // same_origin, host_allowed
#include "tools/posweb/web_files.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

enum class Route {
    file,       // one of the embedded files: "/" the page, "/NAME" its modules and style
    positions,  // "/api/positions": the JSON of the view
    websocket,  // "/ws": the same JSON pushed over a WebSocket
    metrics,    // "/metrics": the Prometheus text of the receiving and the clients
    not_found,  // any other path
};

struct RequestTarget {
    bool valid = false;  // false: a target that is not of the form served (400)
    Route route = Route::not_found;
    const WebFile* file = nullptr;  // Route::file: which
    // The sender asked for with ?from=ADDRESS (host byte order); empty when
    // none was, or the value was empty.
    std::optional<std::uint32_t> from;
};

// Takes the request target of the request line ("/api/positions?from=10.0.0.5").
// Only the origin form is served: a path beginning with '/', an optional query
// of '&'-separated name=value pairs, percent-encoding allowed in names and
// values. Query names other than "from" are ignored; "from" given twice, a
// value that is not a dotted-quad IPv4 address, a bad percent escape or a
// fragment make the target invalid.
RequestTarget parse_target(std::string_view target);

