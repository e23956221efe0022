// SPDX-License-Identifier: MIT
// What posweb makes of a request target (the route, ?from=) and of the Origin
// of a WebSocket upgrade: the decisions between a page, a 400, a 404 and a 403.

#include "tools/posweb/request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct TargetCase {
    std::string target;
    bool valid;
    Route route = Route::not_found;
    std::optional<std::uint32_t> from = std::nullopt;
};

// Percent escapes are decoded in the names and values of the query but not in the path, so
// "/api%2Fpositions" is an unknown path. A broken escape makes the target invalid even in a
// parameter that is otherwise ignored. An empty `from` means none given, but a second one is
// invalid even when empty. An unknown path is still a valid target with the route not_found,
// unless its query is bad: "/nothing?from=junk" is invalid.
TEST(PoswebRequest, TargetRouteAndFrom)
{
    // clang-format off
    const std::vector<TargetCase> cases = {
        {"/", true, Route::file},
        {"/api/positions", true, Route::positions},
        {"/ws", true, Route::websocket},
        {"/ws?from=10.0.0.5", true, Route::websocket, 0x0A000005},
        {"/metrics", true, Route::metrics},
        {"/metrics/", true, Route::not_found},
        {"/?from=198.18.250.1", true, Route::file, 0xC612FA01},
        {"/api/positions?from=255.255.255.255", true, Route::positions, 0xFFFFFFFF},
        {"/api/positions?", true, Route::positions},
        {"/?from=", true, Route::file},
        {"/?from", true, Route::file},
        {"/?x=1&from=10.0.0.5&y", true, Route::file, 0x0A000005},
        {"/?&&from=10.0.0.5&&", true, Route::file, 0x0A000005},
        {"/?fromage=10.0.0.5", true, Route::file},
        {"/?FROM=10.0.0.5", true, Route::file},
        {"/?from=10%2E0%2e0.5", true, Route::file, 0x0A000005},
        {"/?f%72om=10.0.0.5", true, Route::file, 0x0A000005},
        {"/?other=%zz", false},
        {"/?from=10.0.0.5%", false},
        {"/?from=10.0.0.5%4", false},
        {"/?from=10.0.0.5%00", false},
        {"/?from=10.0.0.5&from=10.0.0.6", false},
        {"/?from=10.0.0.5&from=", false},
        {"/?from=10.0.0", false},
        {"/?from=10.0.0.5.6", false},
        {"/?from=10.0.0.256", false},
        {"/?from=10.0.0.-1", false},
        {"/?from=localhost", false},
        {"/?from=::1", false},
        {"/?from=+10.0.0.5", false},
        {"/?from=10.0.0.5+", false},
        {"/?from=%2010.0.0.5", false},
        // Paths are compared as they are: no file names, no normalising.
        {"/index.html", true, Route::not_found},
        {"/dro.mjs", true, Route::file},
        {"/dro.mjs?from=10.0.0.5", true, Route::file, 0x0A000005},
        {"/DRO.mjs", true, Route::not_found},
        {"/api/positions/", true, Route::not_found},
        {"/api/Positions", true, Route::not_found},
        {"/api%2Fpositions", true, Route::not_found},
        {"//", true, Route::not_found},
        {"/ws/", true, Route::not_found},
        {"/../etc/passwd", true, Route::not_found},
        {"/nothing?from=10.0.0.5", true, Route::not_found, 0x0A000005},
        {"/nothing?from=junk", false},
        // Not the origin form.
        {"", false},
        {"*", false},
        {"ws", false},
        {"http://198.18.0.2:8080/", false},
        {"/#top", false},
        {"/?from=10.0.0.5#x", false},
    };
    // clang-format on
    for (const TargetCase& c : cases) {
        // Names the target in a failure, as the checks in the loop share the same lines for the
        // whole table.
        SCOPED_TRACE("target \"" + c.target + "\"");
        const RequestTarget t = parse_target(c.target);
        EXPECT_EQ(t.valid, c.valid);
        // Nothing is required of the route and the address of an invalid target, so callers have
        // to look at `valid` first.
        if (!c.valid) continue;
        EXPECT_EQ(t.route, c.route);
        // Compares optionals: "/?from=" has to give no address at all, which differs from the
        // address 0.
        EXPECT_EQ(t.from, c.from);
    }
}

// `origin` is the value of the Origin header and `host` that of the Host header of the same
// request.
struct OriginCase {
    const char* origin;
    const char* host;
    bool same;
};

TEST(PoswebRequest, OriginOfTheSiteItself)
{
    // clang-format off
    const std::vector<OriginCase> cases = {
        {"http://198.18.0.2:8080", "198.18.0.2:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"http://shop-pc.local:8080", "SHOP-PC.local:8080", true},
        {"HTTP://shop-pc.local:8080", "shop-pc.local:8080", true},
        {"http://shop-pc.local", "shop-pc.local", true},
        {"http://shop-pc.local", "shop-pc.local:80", true},
        {"http://shop-pc.local:80", "shop-pc.local", true},
        {"https://shop-pc.local", "shop-pc.local:443", true},
        {"https://shop-pc.local", "shop-pc.local", true},
        {"http://[::1]:8080", "[::1]:8080", true},
        // Another site, or another port of this one.
        {"http://evil.example:8080", "198.18.0.2:8080", false},
        {"http://198.18.0.2:8081", "198.18.0.2:8080", false},
        {"http://198.18.0.2", "198.18.0.2:8080", false},
        {"https://198.18.0.2:8080", "198.18.0.2", false},
        {"http://198.18.0.20:8080", "198.18.0.2:8080", false},
        {"http://198.18.0.2.evil.example:8080", "198.18.0.2:8080", false},
        {"http://[::1]:8080", "[::2]:8080", false},
        // Not an origin a browser sends for a page of this server.
        {"null", "198.18.0.2:8080", false},
        {"", "198.18.0.2:8080", false},
        {"file://", "198.18.0.2:8080", false},
        {"ws://198.18.0.2:8080", "198.18.0.2:8080", false},
        {"http://", "", false},
        {"http://198.18.0.2:8080/", "198.18.0.2:8080", false},
        {"http://198.18.0.2:8080/page", "198.18.0.2:8080", false},
        {"http://user@198.18.0.2:8080", "198.18.0.2:8080", false},
        {"http://198.18.0.2:8080?x", "198.18.0.2:8080", false},
        {"http://198.18.0.2:", "198.18.0.2", false},
        {"http://198.18.0.2:99999", "198.18.0.2:99999", false},
        {"http://198.18.0.2:8080", "", false},
        {"http://198.18.0.2:8080", "198.18.0.2:8080/", false},
        {"http://[::1:8080", "[::1:8080", false},
    };
    // clang-format on
    for (const OriginCase& c : cases) {
        SCOPED_TRACE(std::string("Origin \"") + c.origin + "\", Host \"" + c.host + "\"");
        EXPECT_EQ(same_origin(c.origin, c.host), c.same);
    }
}

// The Host check against DNS rebinding: literals, localhost and the names
// this machine answers to pass; any other name gets 421.
TEST(PoswebRequest, HostAllowedOnlyForLiteralsAndOwnNames)
{
    // One name is written with a final dot, the absolute form in DNS. The cases show that the dot
    // makes no difference, either in this list or in the Host header.
    const std::vector<std::string> names = {"shopfloor-pc", "dro.shop.example."};
    // A port may follow the host and its number is not compared, but it must be a possible one:
    // 99999 is refused. Names must match as a whole, so a known name at the front of a longer one
    // does not count, nor does an address at the front of "198.18.0.2.nip.io". An IPv4 literal
    // needs its four parts, which refuses "1.2.3".
    struct Case {
        const char* host;
        bool allowed;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"198.18.0.2:8080", true}, {"198.18.0.2", true}, {"[::1]:8080", true}, {"[fe80::1]", true},
        {"localhost:8080", true}, {"LOCALHOST", true}, {"localhost.", true},
        {"shopfloor-pc:8080", true}, {"ShopFloor-PC", true}, {"dro.shop.example", true},
        {"dro.shop.example.:8080", true},
        {"attacker.example:8080", false}, {"attacker.example", false},
        {"shopfloor-pc.attacker.example", false}, {"localhost.attacker.example", false},
        {"198.18.0.2.nip.io", false}, {"1.2.3", false}, {"[::g]", false}, {"[]", false},
        {"", false}, {":8080", false}, {"198.18.0.2:99999", false}, {"a b", false},
        {"198.18.0.2:8080/x", false}, {"user@198.18.0.2", false},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("Host \"") + c.host + "\"");
        EXPECT_EQ(host_allowed(c.host, names), c.allowed);
    }
    // The name passes above only because it is in the list; unlike localhost, it is not built in.
    EXPECT_FALSE(host_allowed("shopfloor-pc", {}));
}

}  // namespace
