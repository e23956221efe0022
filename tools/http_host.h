// SPDX-License-Identifier: MIT
// Which names an HTTP server of the tools answers to (posweb, the /metrics
// of posmtc and posmqtt): the Host and Origin headers of a request, read as
// pure functions over any bytes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// This machine's names as a browser may ask for them: its host name, the
// same without its domain, and that with ".local" (the local network's
// multicast DNS).
std::vector<std::string> own_host_names();
