// SPDX-License-Identifier: MIT
// What posweb parses of a request by itself, as any bytes: the request target
// (path, query, ?from=) and the Origin and Host of a WebSocket upgrade. The
// input is the target, then optionally a line break, the Origin, another line
// break and the Host.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "tools/posweb/request.h"
#include "tools/posweb/web_view.h"

namespace {

std::string_view next_line(std::string_view& rest)
{
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    return line;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = lower(c);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view target = next_line(rest);
    const std::string_view origin = next_line(rest);
    const std::string_view host = next_line(rest);

    const RequestTarget t = parse_target(target);
    if (t.valid) {
        // Only the origin form, never a fragment; a route only for its exact path.
        FUZZ_CHECK(!target.empty() && target.front() == '/');
        FUZZ_CHECK(target.find('#') == std::string_view::npos);
        const std::string_view path = target.substr(0, target.find('?'));
        if (t.route == Route::file)
            FUZZ_CHECK(t.file != nullptr && path.size() >= 1);
        else if (t.route == Route::positions)
            FUZZ_CHECK(path == "/api/positions");
        else if (t.route == Route::websocket)
            FUZZ_CHECK(path == "/ws");
        else if (t.route == Route::metrics)
            FUZZ_CHECK(path == "/metrics");
        else
            FUZZ_CHECK(path != "/" && path != "/api/positions" && path != "/ws" && path != "/metrics");
    }
    if (t.valid && t.from) {
        // An address taken from the query is one written there: its dotted
        // quad stands in the query, maybe percent-encoded, after "from=".
        std::string dotted;
        append_address(dotted, *t.from);
        FUZZ_CHECK(target.find('?') != std::string_view::npos);
        const RequestTarget again = parse_target("/?from=" + dotted);
        FUZZ_CHECK(again.valid && again.from == t.from);
    }
    // The same query means the same thing whatever the path.
    const std::size_t question = target.find('?');
    if (!target.empty() && target.front() == '/' && question != std::string_view::npos &&
        target.substr(0, question).find('#') == std::string_view::npos) {
        const RequestTarget other = parse_target("/ws" + std::string(target.substr(question)));
        FUZZ_CHECK(other.valid == t.valid);
        if (t.valid) FUZZ_CHECK(other.from == t.from && other.route == Route::websocket);
    }

    const bool same = same_origin(origin, host);
    if (same) {
        // Only http and https origins of the Host named, and nothing more.
        const std::string o = lower(origin);
        FUZZ_CHECK(o.rfind("http://", 0) == 0 || o.rfind("https://", 0) == 0);
        const std::string_view authority = origin.substr(origin.find("://") + 3);
        FUZZ_CHECK(authority.find_first_of("/?#@ \t\r\n") == std::string_view::npos);
        FUZZ_CHECK(!host.empty() && host.find_first_of("/?#@ \t\r\n") == std::string_view::npos);
        // Letter case makes no difference, on either side.
        FUZZ_CHECK(same_origin(lower(origin), lower(host)));
    }
    return 0;
}
