// SPDX-License-Identifier: MIT
// What posweb makes of a request by itself: the route of a request target (an
// embedded file, the JSON, the WebSocket), its
// ?from= choice of sender, and whether a WebSocket upgrade comes from a page of
// the server's own site. Pure functions over any bytes; the HTTP parsing proper
// is the library's.
#pragma once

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

// True when the Origin header of a request names the site its Host header
// names: scheme http or https, the same host (letter case aside) and the same
// port (80 or 443 when left out). "null", other schemes, paths, user names or
// anything malformed give false.
bool same_origin(std::string_view origin, std::string_view host);

// True when a request's Host header names this server in a way that a page
// of another site cannot arrange by pointing its own name at this address (DNS
// rebinding): an IPv4 literal, an IPv6 literal in brackets, "localhost", or
// one of `names` (this machine's host names and those given with
// --allow-host), letter case and a final dot aside, with or without ":PORT".
// Anything else, or anything malformed, gives false.
bool host_allowed(std::string_view host, const std::vector<std::string>& names);
