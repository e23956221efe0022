// SPDX-License-Identifier: MIT
// posweb end to end: possend on a simulated card in the machine namespace,
// posweb in the logging namespace, and curl, raw HTTP connections and
// WebSocket clients in the logging namespace reading what it serves.
#include "tests/e2e/harness.h"
#include "tests/e2e/posweb_client.h"
#include "tests/e2e/prometheus.h"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using e2e::ExitStatus;
using e2e::plain_setup;
using e2e::Program;
using e2e::ProgramIo;
using e2e::ProgramOptions;
using e2e::start_possend;
using posweb_test::Clock;
using posweb_test::curl;
using posweb_test::HttpConnection;
using posweb_test::is_view_json;
using posweb_test::json_float;
using posweb_test::json_value;
using posweb_test::RepeatingSender;
using posweb_test::Reply;
using posweb_test::WebSocketClient;

constexpr std::uint16_t web_port = 8080;

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The JSON carries exactly the floats of the datagram.
bool shows(const std::string& json, const e2e::Positions& p)
{
    return json_value(json, "x") == json_float(p.x) && json_value(json, "y") == json_float(p.y) &&
           json_value(json, "z") == json_float(p.z) && json_value(json, "w") == json_float(p.w);
}

bool in_state(const std::string& json, const char* state)
{
    return json_value(json, "state") == std::string("\"") + state + "\"";
}

class Posweb : public ::testing::Test {
protected:
    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders{dir.file("encoders")};

    // The machine namespace's address with another last number.
    std::string machine_address(int last) const
    {
        return net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1) + std::to_string(last);
    }

    // possend on the simulated card, taken through both start-up waits.
    std::unique_ptr<Program> start_sender() const
    {
        return start_possend({.path = POSSEND_PATH,
                              .netns = net.machine_ns,
                              .dir = dir.path(),
                              .interface = net.interface,
                              .card = "sim:" + encoders.path(),
                              .setup = plain_setup});
    }

    ProgramOptions web_options(const std::vector<std::string>& args)
    {
        ProgramOptions o;
        o.path = POSWEB_PATH;
        o.args = args;
        o.netns = net.logging_ns;
        o.io = ProgramIo::null_input;
        const std::string web_dir = dir.path() + "/web";
        ::mkdir(web_dir.c_str(), 0700);
        o.env = {{"NETSTACK_CFG", write_netstack_config(web_dir, net.interface)}};
        return o;
    }

    // posweb listening on the logging namespace's address, started and ready.
    std::unique_ptr<Program> start_web(std::vector<std::string> args = {})
    {
        args.insert(args.begin(), {"--listen", net.logging_ip + ":" + std::to_string(web_port)});
        auto p = std::make_unique<Program>(web_options(args));
        EXPECT_TRUE(p->wait_for_output("posweb: listening on"));
        return p;
    }

    std::string url(const std::string& target) const
    {
        return "'http://" + net.logging_ip + ":" + std::to_string(web_port) + target + "'";
    }

    std::unique_ptr<WebSocketClient> websocket(const std::string& target = "/ws",
                                               const std::string& origin = "", int receive_buffer = 0)
    {
        return std::make_unique<WebSocketClient>(net.logging_ns, net.logging_ip, web_port, target, origin,
                                                 receive_buffer);
    }
};

// ---- what it serves ------------------------------------------------------------

TEST_F(Posweb, PositionsOfTheSenderAsJsonOverHttpAndWebSocket)
{
    e2e::PositionReceiver wire(net.logging_ns);
    ASSERT_TRUE(wire.ok());
    auto web = start_web();
    auto sender = start_sender();
    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();

    struct Case {
        std::int32_t x, y, z, w;  // encoder counts
    };
    // clang-format off
    const Case cases[] = {
        {25400, -3175, 500, 2052},
        {-1, 1, 0, -999999},
        {123456, -500, 7, 1},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.x) + " " + std::to_string(c.y) + " " + std::to_string(c.z) + " " +
                     std::to_string(c.w));
        encoders.set_counts(c.x, c.y, c.z, c.w);
        e2e::Positions sent;
        ASSERT_TRUE(wire.wait_for([&](const e2e::Positions& p) { return p.x == c.x / 1000.0f; },
                                  "the new counts on the wire", &sent));
        std::string pushed;
        ASSERT_TRUE(ws->wait_for([&](const std::string& j) { return shows(j, sent); },
                                 "the datagram's floats", &pushed));
        EXPECT_TRUE(is_view_json(pushed));
        EXPECT_EQ(json_value(pushed, "source"), "\"" + net.machine_ip + "\"");
        EXPECT_TRUE(in_state(pushed, "live")) << pushed;

        // The same view over plain HTTP, with its headers.
        const std::string response = curl(net.logging_ns, "-i " + url("/api/positions"));
        const std::size_t body_at = response.find("\r\n\r\n");
        ASSERT_NE(body_at, std::string::npos) << response;
        const std::string head = response.substr(0, body_at), body = response.substr(body_at + 4);
        EXPECT_NE(head.find("HTTP/1.1 200 OK"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Type: application/json"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nCache-Control: no-store"), std::string::npos) << head;
        EXPECT_TRUE(is_view_json(body));
        EXPECT_TRUE(shows(body, sent)) << body;
        EXPECT_EQ(json_value(body, "others"), "[]");
        EXPECT_TRUE(in_state(body, "live")) << body;
        EXPECT_NE(json_value(body, "rate"), "0") << body;
    }
}

// Waiting before the first datagram; stale when the datagrams stop for half a
// second; live again with the next one. The WebSocket keeps talking all along.
TEST_F(Posweb, StateWaitingLiveStaleLive)
{
    auto web = start_web();
    const std::string waiting = curl(net.logging_ns, url("/api/positions"));
    EXPECT_TRUE(is_view_json(waiting));
    EXPECT_TRUE(in_state(waiting, "waiting")) << waiting;
    EXPECT_EQ(json_value(waiting, "source"), "null");
    EXPECT_EQ(json_value(waiting, "x"), "null");

    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();
    std::string first;
    ASSERT_TRUE(ws->wait_for([](const std::string&) { return true; }, "a first message", &first));
    EXPECT_TRUE(in_state(first, "waiting")) << first;

    auto sender = start_sender();
    encoders.set_counts(1500, 0, 0, 0);  // the card counts from 0 after its self-test
    ASSERT_TRUE(ws->wait_for(
        [](const std::string& j) { return in_state(j, "live") && json_value(j, "x") == "1.5"; }, "live"));

    sender->signal(SIGSTOP);  // the datagrams stop; the sender is still there
    std::string stale;
    ASSERT_TRUE(ws->wait_for([](const std::string& j) { return in_state(j, "stale"); }, "stale", &stale));
    EXPECT_EQ(json_value(stale, "x"), "1.5") << stale;  // the last positions stay
    EXPECT_GE(std::stoll(json_value(stale, "age_ms")), 500) << stale;
    // Nothing changes now, and still the heartbeat comes, with the age moving on.
    std::string later;
    ASSERT_TRUE(ws->wait_for(
        [&](const std::string& j) {
            return in_state(j, "stale") && json_value(j, "age_ms") != json_value(stale, "age_ms");
        },
        "a heartbeat while stale", &later));
    const std::string polled = curl(net.logging_ns, url("/api/positions"));
    EXPECT_TRUE(in_state(polled, "stale")) << polled;

    sender->signal(SIGCONT);
    ASSERT_TRUE(ws->wait_for([](const std::string& j) { return in_state(j, "live"); }, "live again"));
}

// With several senders: the first heard, or the one --from names, or the one
// a browser asks for with ?from=, and the others listed.
TEST_F(Posweb, WhichSenderIsShown)
{
    const std::string first = machine_address(1);  // the machine namespace's own address
    const std::string second = machine_address(3);
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + second + "/24 dev eth0"), 0);

    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string query;
        std::string shown, other;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"the first heard", {}, "", first, second},
        {"--from", {"--from", second}, "", second, first},
        {"?from=", {}, "?from=" + second, second, first},
        {"?from= over --from", {"--from", second}, "?from=" + first, first, second},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto web = start_web(c.args);
        auto ws = websocket("/ws" + c.query);
        ASSERT_TRUE(ws->open()) << ws->error();
        RepeatingSender one(net.machine_ns, first);
        one.set_positions(1.5f, 0, 0, 0);
        // The first is heard first, before the second sends anything.
        ASSERT_TRUE(ws->wait_for(
            [&](const std::string& j) {
                return json_value(j, "source") == "\"" + first + "\"" ||
                       json_value(j, "others") == "[\"" + first + "\"]";
            },
            "the first sender"));
        RepeatingSender two(net.machine_ns, second);
        two.set_positions(-2.25f, 0, 0, 0);
        const std::string value = c.shown == first ? "1.5" : "-2.25";
        std::string seen;
        ASSERT_TRUE(ws->wait_for(
            [&](const std::string& j) {
                return json_value(j, "source") == "\"" + c.shown + "\"" && json_value(j, "x") == value &&
                       json_value(j, "others") == "[\"" + c.other + "\"]";
            },
            c.shown + " shown with " + c.other + " listed", &seen));
        const std::string polled = curl(net.logging_ns, url("/api/positions" + c.query));
        EXPECT_EQ(json_value(polled, "source"), "\"" + c.shown + "\"") << polled;
        EXPECT_EQ(json_value(polled, "others"), "[\"" + c.other + "\"]") << polled;
        ws.reset();
        web->signal(SIGTERM);
        EXPECT_EQ(web->wait_exit(), ExitStatus::exited(0));
    }
}

// A sender asked for with ?from= that goes quiet stays stale, with its last
// positions and its real age, after the receiving layer has forgotten it
// (two seconds after its last datagram, as it is not the one followed).
TEST_F(Posweb, QuietSenderAskedForStaysStaleWithItsAge)
{
    const std::string second = machine_address(3);
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + second + "/24 dev eth0"), 0);
    auto web = start_web();
    auto ws = websocket();  // follows the first; its messages pace the polls
    ASSERT_TRUE(ws->open()) << ws->error();
    RepeatingSender one(net.machine_ns, net.machine_ip);
    ASSERT_TRUE(ws->wait_for([](const std::string& j) { return in_state(j, "live"); }, "the first live"));
    HttpConnection http(net.logging_ns, net.logging_ip, web_port);
    const std::string target = "/api/positions?from=" + second;
    {
        RepeatingSender two(net.machine_ns, second, std::chrono::milliseconds(5), 20);
        two.set_positions(-2.25f, 0, 0, 0);
        std::string body;
        for (int polls = 0; polls < 300 && !(in_state(body, "live") && json_value(body, "x") == "-2.25"); ++polls) {
            ASSERT_TRUE(ws->next());
            body = http.request(target).body;
        }
        ASSERT_TRUE(in_state(body, "live")) << body;
    }
    // Polled until it is older than the receiving layer's memory: stale all
    // the way, never back to waiting.
    long long age = 0;
    for (int polls = 0; polls < 300 && age <= 2500; ++polls) {
        ASSERT_TRUE(ws->next());
        const std::string body = http.request(target).body;
        if (in_state(body, "live")) continue;
        ASSERT_TRUE(in_state(body, "stale")) << body;
        EXPECT_EQ(json_value(body, "x"), "-2.25") << body;
        const long long now_age = std::stoll(json_value(body, "age_ms"));
        EXPECT_GE(now_age, age) << body;
        age = now_age;
    }
    EXPECT_GT(age, 2500);
}

// A source on another subnet is counted and never shown; one stray datagram
// heard first does not pin the default view: the live sender is shown.
TEST_F(Posweb, StrayAndOutsideSourcesDoNotTakeTheView)
{
    const std::string stray = machine_address(77);
    const std::string routed = "198.51.100.2";  // two routers away, as the source says
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + stray + "/24 dev eth0"), 0);
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + routed + "/32 dev eth0"), 0);
    auto web = start_web();
    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();
    {
        RepeatingSender one(net.machine_ns, stray, std::chrono::milliseconds(5), 1);
        one.set_positions(1111.1111f, 0, 0, 0);
        ASSERT_TRUE(ws->wait_for([&](const std::string& j) { return json_value(j, "source") == "\"" + stray + "\""; },
                                 "the stray datagram shown"));
    }
    RepeatingSender outside(net.machine_ns, routed);
    outside.set_positions(7777, 0, 0, 0);
    RepeatingSender machine(net.machine_ns, net.machine_ip);
    machine.set_positions(2.5f, 0, 0, 0);
    std::string seen;
    ASSERT_TRUE(ws->wait_for(
        [&](const std::string& j) {
            return json_value(j, "source") == "\"" + net.machine_ip + "\"" && in_state(j, "live") &&
                   json_value(j, "x") == "2.5" && json_value(j, "outside_subnet") != "0";
        },
        "the machine shown live, the routed source counted", &seen))
        << seen;
    const std::string polled = curl(net.logging_ns, url("/api/positions"));
    EXPECT_EQ(json_value(polled, "source"), "\"" + net.machine_ip + "\"") << polled;
    EXPECT_EQ(polled.find(routed), std::string::npos) << polled;
    EXPECT_EQ(polled.find("7777"), std::string::npos) << polled;
    EXPECT_NE(json_value(polled, "outside_subnet"), "0") << polled;
    web->signal(SIGTERM);
    EXPECT_EQ(web->wait_exit(), ExitStatus::exited(0));
    EXPECT_NE(web->output().find("posweb: ignored "), std::string::npos) << web->output();
}

// The page is the embedded file itself, byte for byte.
TEST_F(Posweb, ServesTheEmbeddedPage)
{
    auto web = start_web();
    HttpConnection http(net.logging_ns, net.logging_ip, web_port);
    const std::string page = read_file(POSWEB_PAGE_PATH);
    ASSERT_FALSE(page.empty());

    const Reply get = http.request("/");
    EXPECT_EQ(get.status, 200) << get.error;
    EXPECT_EQ(get.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(get.body, page);
    EXPECT_NE(get.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);

    // HEAD: the same headers, no body; the connection goes on with the next request.
    const Reply head = http.request("/?from=198.18.0.9", "HEAD");
    EXPECT_EQ(head.status, 200) << head.error;
    EXPECT_EQ(head.header("Content-Length"), std::to_string(page.size()));
    EXPECT_EQ(head.body, "");
    const Reply json = http.request("/api/positions", "HEAD");
    EXPECT_EQ(json.status, 200) << json.error;
    EXPECT_EQ(json.header("Content-Type"), "application/json");
    const Reply again = http.request("/api/positions");
    EXPECT_EQ(again.status, 200) << again.error;
    EXPECT_TRUE(is_view_json(again.body));
}

// Every other request gets its status, and a malformed one closes the connection.
TEST_F(Posweb, StatusesOfOtherRequests)
{
    auto web = start_web();
    const std::string host = "Host: " + net.logging_ip + ":8080\r\n";
    const std::string long_field = "X-Filler: " + std::string(9000, 'a') + "\r\n";
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
        const char* header = "";  // a header the reply must carry, "Name: value"
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"unknown path", "GET /index.html HTTP/1.1\r\n" + host + "\r\n", 404, false},
        {"a path that names a file", "GET /../../etc/passwd HTTP/1.1\r\n" + host + "\r\n", 404, false},
        {"HEAD of an unknown path", "HEAD /nothing HTTP/1.1\r\n" + host + "\r\n", 404, false},
        {"POST", "POST /api/positions HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\n{}", 405, false,
         "Allow: GET, HEAD"},
        {"PUT", "PUT / HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n", 405, false},
        {"an unknown method", "BREW /ws HTTP/1.1\r\n" + host + "\r\n", 405, false},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400, true},
        {"no Host", "GET / HTTP/1.1\r\n\r\n", 400, true},
        {"a bad ?from=", "GET /api/positions?from=198.18.0.300 HTTP/1.1\r\n" + host + "\r\n", 400, true},
        {"from twice", "GET /?from=10.0.0.1&from=10.0.0.2 HTTP/1.1\r\n" + host + "\r\n", 400, true},
        {"not the origin form", "GET http://x/ HTTP/1.1\r\n" + host + "\r\n", 400, true},
        {"a bare control byte in a field", "GET / HTTP/1.1\r\n" + host + "X-A: b\x01" "c\r\n\r\n", 400, true},
        {"headers over 8 KiB", "GET / HTTP/1.1\r\n" + host + long_field + "\r\n", 431, true},
        {"a request line over 8 KiB", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 431, true},
        {"a body over 8 KiB", "GET / HTTP/1.1\r\n" + host + "Content-Length: 9000\r\n\r\n" + std::string(9000, 'b'),
         413, true},
        {"/ws without an upgrade", "GET /ws HTTP/1.1\r\n" + host + "\r\n", 426, false, "Upgrade: websocket"},
        {"HTTP/1.0, which closes", "GET /api/positions HTTP/1.0\r\n\r\n", 200, true},
        {"Connection: close", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", 200, true},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection http(net.logging_ns, net.logging_ip, web_port);
        ASSERT_TRUE(http.send(c.request));
        const Reply reply = http.read(c.request.rfind("HEAD", 0) == 0);
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (*c.header) {
            const std::string h = c.header;
            const std::size_t colon = h.find(": ");
            EXPECT_EQ(reply.header(h.substr(0, colon)), h.substr(colon + 2));
        }
        if (c.closes) {
            EXPECT_TRUE(http.closed_by_server());
        } else {
            // Keep-alive: the same connection answers the next request.
            const Reply next = http.request("/api/positions");
            EXPECT_EQ(next.status, 200) << next.error;
        }
    }
}

// A WebSocket upgrade from a page of another site is refused; one from the
// page's own site, or from a program that sends no Origin, is taken.
TEST_F(Posweb, WebSocketOriginOfAnotherSiteRefused)
{
    auto web = start_web();
    const std::string own = "http://" + net.logging_ip + ":8080";
    struct Case {
        std::string origin;
        int status;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {own, 101},
        {"", 101},
        {"http://evil.example:8080", 403},
        {"http://" + net.logging_ip + ":8081", 403},
        {"null", 403},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE("Origin \"" + c.origin + "\"");
        auto ws = websocket("/ws", c.origin);
        EXPECT_EQ(ws->handshake_status(), c.status) << ws->error();
        if (c.status == 101) {
            std::string first;
            EXPECT_TRUE(
                ws->wait_for([](const std::string& j) { return bool(is_view_json(j)); }, "a view", &first));
        }
    }
}

// A client that pings gets its pongs and its views whole: once it has
// pinged, its frames go through the library's writes, which never cut a pong
// in two. Views move all the while.
TEST_F(Posweb, PingingClientGetsWholeViews)
{
    auto web = start_web();
    RepeatingSender sender(net.machine_ns, net.machine_ip, std::chrono::milliseconds(5), 600);
    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();
    float x = 0;
    for (int i = 0; i < 60; ++i) {
        sender.set_positions(x += 0.25f, 0, 0, 0);
        ASSERT_TRUE(ws->ping()) << ws->error();
        const auto view = ws->next();
        ASSERT_TRUE(view) << ws->error();
        EXPECT_TRUE(is_view_json(*view)) << *view;
    }
}

// Beyond --max-clients: 503 at once, for HTTP and WebSocket alike; room again
// once a client has gone.
TEST_F(Posweb, ClientsBeyondTheLimitGet503)
{
    auto web = start_web({"--max-clients", "2"});
    HttpConnection one(net.logging_ns, net.logging_ip, web_port);
    EXPECT_EQ(one.request("/api/positions").status, 200);
    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();

    HttpConnection third(net.logging_ns, net.logging_ip, web_port);
    const Reply refused = third.request("/api/positions");
    EXPECT_EQ(refused.status, 503) << refused.error;
    EXPECT_EQ(refused.header("Retry-After"), "5");
    EXPECT_TRUE(third.closed_by_server());
    auto fourth = websocket();
    EXPECT_EQ(fourth->handshake_status(), 503) << fourth->error();

    // The two held are still served.
    EXPECT_EQ(one.request("/").status, 200);
    EXPECT_TRUE(ws->wait_for([](const std::string& j) { return bool(is_view_json(j)); }, "a view"));

    // One goes; a new client gets its place. The server notices the close
    // on its own time: each try is a whole request, answered.
    one.close();
    int status = 0;
    for (int tries = 0; tries < 200 && status != 200; ++tries) {
        HttpConnection next(net.logging_ns, net.logging_ip, web_port);
        status = next.request("/api/positions").status;
    }
    EXPECT_EQ(status, 200);
}

// Only a Host this server answers to gets an answer (DNS rebinding).
TEST_F(Posweb, HostNamesAllowed)
{
    auto web = start_web({"--allow-host", "dro.shop.example"});
    const std::string port = ":" + std::to_string(web_port);
    struct Case {
        const char* name;
        std::string target, hosts;  // hosts: the Host header lines
        int status;
    };
    const std::string upgrade =
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // clang-format off
    const std::vector<Case> cases = {
        {"an IP literal", "/api/positions", "Host: " + net.logging_ip + port + "\r\n", 200},
        {"localhost", "/api/positions", "Host: localhost" + port + "\r\n", 200},
        {"a name given with --allow-host", "/", "Host: DRO.shop.example" + port + "\r\n", 200},
        {"another site's name", "/api/positions", "Host: attacker.example" + port + "\r\n", 421},
        {"another site's name, the page", "/", "Host: attacker.example\r\n", 421},
        {"another site's name, a WebSocket", "/ws", "Host: attacker.example" + port + "\r\n" + upgrade, 421},
        {"two Host headers", "/api/positions",
         "Host: " + net.logging_ip + port + "\r\nHost: attacker.example\r\n", 400},
        {"two Origin headers, a WebSocket", "/ws",
         "Host: " + net.logging_ip + port + "\r\nOrigin: http://" + net.logging_ip + port +
             "\r\nOrigin: http://attacker.example\r\n" + upgrade, 400},
        {"two Origin headers, the same", "/api/positions",
         "Host: " + net.logging_ip + port + "\r\nOrigin: http://" + net.logging_ip + port +
             "\r\nOrigin: http://" + net.logging_ip + port + "\r\n", 400},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HttpConnection http(net.logging_ns, net.logging_ip, web_port);
        ASSERT_TRUE(http.send("GET " + c.target + " HTTP/1.1\r\n" + c.hosts + "\r\n"));
        const Reply reply = http.read();
        EXPECT_EQ(reply.status, c.status) << reply.error;
        if (c.status != 200) {
            EXPECT_EQ(reply.body.find("source"), std::string::npos) << reply.body;
            EXPECT_TRUE(http.closed_by_server());
        }
    }
    web->signal(SIGTERM);
    EXPECT_EQ(web->wait_exit(), ExitStatus::exited(0));
}

// One address cannot take every connection (8 by default), yet a browser that
// keeps idle connections open after its page loads, in several tabs, is not
// locked out: its new connection takes the place of its own one that has
// waited longest for a next request. Only when none of them is idle (each in
// the middle of a request, a WebSocket, or just opened for its first request)
// is the new one refused. Another address is served all the while, and its
// idle connection, the oldest of all, stays.
TEST_F(Posweb, ConnectionsPerAddress)
{
    enum class Held { idle, mid_request, websocket, new_one };
    struct Case {
        const char* name;
        std::vector<Held> held;  // the address's eight connections, opened in this order
        int ninth;               // the status of the ninth
        int closed;              // which of the eight is closed for it (-1: none)
    };
    using H = Held;
    // clang-format off
    const std::vector<Case> cases = {
        {"eight idle", {H::idle, H::idle, H::idle, H::idle, H::idle, H::idle, H::idle, H::idle}, 200, 0},
        {"idle ones among busy ones",
         {H::mid_request, H::websocket, H::idle, H::mid_request, H::idle, H::websocket, H::new_one, H::mid_request},
         200, 2},
        {"eight in the middle of a request",
         {H::mid_request, H::mid_request, H::mid_request, H::mid_request,
          H::mid_request, H::mid_request, H::mid_request, H::mid_request}, 503, -1},
        {"WebSockets and requests under way",
         {H::websocket, H::websocket, H::websocket, H::websocket,
          H::mid_request, H::mid_request, H::new_one, H::new_one}, 503, -1},
    };
    // clang-format on
    const std::string unfinished = "GET /api/positions HTTP/1.1\r\nHost: " + net.logging_ip + "\r\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto web = start_web();
        HttpConnection other(net.machine_ns, net.logging_ip, web_port);
        ASSERT_EQ(other.request("/api/positions").status, 200);

        std::vector<std::unique_ptr<HttpConnection>> http(c.held.size());
        std::vector<std::unique_ptr<WebSocketClient>> ws(c.held.size());
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            if (c.held[i] == H::websocket) {
                ws[i] = websocket();
                ASSERT_TRUE(ws[i]->open()) << ws[i]->error();
                continue;
            }
            http[i] = std::make_unique<HttpConnection>(net.logging_ns, net.logging_ip, web_port);
            ASSERT_TRUE(http[i]->connected());
            if (c.held[i] == H::new_one) continue;
            ASSERT_EQ(http[i]->request("/api/positions").status, 200);
            if (c.held[i] == H::mid_request) {
                ASSERT_TRUE(http[i]->send(unfinished));
            }
        }

        HttpConnection ninth(net.logging_ns, net.logging_ip, web_port);
        const Reply reply = ninth.request("/api/positions");
        EXPECT_EQ(reply.status, c.ninth) << reply.error;
        if (c.ninth == 503) {
            EXPECT_EQ(reply.header("Retry-After"), "5");
            EXPECT_NE(reply.body.find("too many connections from this address"), std::string::npos) << reply.body;
            EXPECT_TRUE(ninth.closed_by_server());
        }
        EXPECT_EQ(other.request("/api/positions").status, 200);
        HttpConnection another(net.machine_ns, net.logging_ip, web_port);
        EXPECT_EQ(another.request("/api/positions").status, 200);

        // The one closed for the ninth is closed; the others are served as before.
        for (std::size_t i = 0; i < c.held.size(); ++i) {
            SCOPED_TRACE("connection " + std::to_string(i));
            if (static_cast<int>(i) == c.closed) {
                EXPECT_TRUE(http[i]->closed_by_server());
                continue;
            }
            Reply served;
            switch (c.held[i]) {
            case H::websocket:  // the view it had on opening, and one more
                EXPECT_TRUE(ws[i]->next() && ws[i]->next()) << ws[i]->error();
                continue;
            case H::idle: served = http[i]->request("/api/positions"); break;
            case H::mid_request:
                ASSERT_TRUE(http[i]->send("\r\n"));
                served = http[i]->read();
                break;
            case H::new_one: served = http[i]->request("/api/positions"); break;
            }
            EXPECT_EQ(served.status, 200) << served.error;
        }
    }
}

// Slow headers from many addresses, each at its --max-per-client, fill every
// place; a connection from another address takes the place of one of them
// (of an address holding the most) and is served, every time.
TEST_F(Posweb, SlowHeadersFromManyAddressesKeepNoOneOut)
{
    for (const int addresses : {8, 20}) {
        SCOPED_TRACE(std::to_string(addresses) + " addresses sending slow headers");
        auto web = start_web();
        std::vector<std::unique_ptr<HttpConnection>> slow;
        for (int a = 0; a < addresses; ++a) {
            const std::string from = machine_address(100 + a);
            ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr replace " + from + "/24 dev eth0"), 0);
            for (int i = 0; i < 8; ++i) {
                slow.push_back(std::make_unique<HttpConnection>(net.machine_ns, net.logging_ip, web_port, from));
                // Accepted or closed by then; a header that never ends.
                slow.back()->send("GET /api/positions HTTP/1.1\r\nHost: " + net.logging_ip + "\r\nX-Slow: ");
            }
        }
        // Each is accepted after every slow one before it (one listening queue).
        for (int served = 0; served < 5; ++served) {
            HttpConnection other(net.machine_ns, net.logging_ip, web_port);
            const Reply reply = other.request("/api/positions");
            EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
        }
        // The places were made by closing slow ones (before the answers came).
        int closed = 0;
        for (auto& c : slow) {
            pollfd p{c->fd(), POLLRDHUP, 0};
            closed += ::poll(&p, 1, 0) == 1 ? 1 : 0;
        }
        EXPECT_GE(closed, 1);
        web->signal(SIGTERM);
        EXPECT_EQ(web->wait_exit(), ExitStatus::exited(0));
    }
}

// A client that stops reading its WebSocket, one that reads everything but
// never acknowledges a view, and one that never finishes its request headers,
// are dropped after 10 s; a client that reads goes on getting its views all
// the while, as often as before.
TEST_F(Posweb, SlowClientsDroppedWithoutSlowingOthers)
{
    auto web = start_web();
    RepeatingSender sender(net.machine_ns, net.machine_ip, std::chrono::milliseconds(5), 6000);
    auto reader = websocket();
    ASSERT_TRUE(reader->open()) << reader->error();
    ASSERT_TRUE(reader->wait_for([](const std::string& j) { return in_state(j, "live"); }, "live"));

    // Never reads again after the handshake.
    auto stalled = websocket("/ws", "", 4096);
    ASSERT_TRUE(stalled->open()) << stalled->error();
    // Never reads either, but sends a pong (masked, empty) every 200 ms.
    auto ponging = websocket("/ws", "", 4096);
    ASSERT_TRUE(ponging->open()) << ponging->error();
    std::atomic<bool> pongs_done{false};
    std::thread ponger([&] {
        const unsigned char pong[6] = {0x8a, 0x80, 1, 2, 3, 4};
        while (!pongs_done && ::send(ponging->fd(), pong, sizeof pong, MSG_NOSIGNAL) == sizeof pong)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    });
    // Reads every view, acknowledges none.
    auto unacknowledging = websocket();
    ASSERT_TRUE(unacknowledging->open()) << unacknowledging->error();
    unacknowledging->never_acknowledge();
    std::atomic<bool> unacknowledging_dropped{false};
    std::thread taking([&] {
        // The views come two a second at least; a safeguard ends the reading.
        const auto give_up = Clock::now() + std::chrono::seconds(25);
        while (Clock::now() < give_up && unacknowledging->next(std::chrono::seconds(2))) {
        }
        unacknowledging_dropped = Clock::now() < give_up;
    });
    // Never ends its headers.
    HttpConnection dawdler(net.logging_ns, net.logging_ip, web_port);
    ASSERT_TRUE(dawdler.send("GET /api/positions HTTP/1.1\r\nHost: x\r\n"));

    // The reader reads, in its own thread, with the positions moving, until
    // both others are gone.
    std::atomic<bool> done{false};
    std::vector<Clock::duration> gaps;
    std::thread reading([&] {
        auto last = Clock::now();
        float x = 0;
        while (!done) {
            sender.set_positions(x += 0.001f, 0, 0, 0);
            if (!reader->next(std::chrono::seconds(5))) break;
            const auto now = Clock::now();
            gaps.push_back(now - last);
            last = now;
        }
    });
    auto gone = [](int fd) {
        pollfd p{fd, POLLRDHUP, 0};
        return ::poll(&p, 1, 30'000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    };
    const auto stalled_at = Clock::now();
    EXPECT_TRUE(gone(dawdler.fd())) << "the client that never ended its headers is still connected";
    EXPECT_TRUE(gone(stalled->fd())) << "the WebSocket client that stopped reading is still connected";
    EXPECT_TRUE(gone(ponging->fd())) << "the WebSocket client that sends pongs but never reads is still connected";
    const auto dropped_after = Clock::now() - stalled_at;
    taking.join();
    EXPECT_TRUE(unacknowledging_dropped) << "the WebSocket client that never acknowledges is still connected: "
                                         << unacknowledging->error();
    pongs_done = true;
    ponger.join();
    done = true;
    reading.join();

    EXPECT_GE(dropped_after, std::chrono::seconds(9));
    ASSERT_TRUE(reader->open()) << "the reading client was dropped: " << reader->error();
    ASSERT_GT(gaps.size(), 100u);  // 30 views a second for 10 s, with the positions moving
    Clock::duration longest{};
    for (const auto g : gaps)
        longest = std::max(longest, g);
    // Views come every 33 ms, heartbeats every 500 ms; the stalled clients
    // never hold the reader up for anything like the 10 s they took.
    EXPECT_LT(longest, std::chrono::seconds(2));
}

// ---- the program -------------------------------------------------------------

TEST_F(Posweb, SaysWhereItListensAndEndsCleanlyOnSignals)
{
    for (const int sig : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(sig));
        auto web = start_web();
        EXPECT_TRUE(web->wait_for_output("posweb: listening on http://" + net.logging_ip +
                                         ":8080/, receiving positions on eth0 port 1001\n"));
        auto ws = websocket();
        ASSERT_TRUE(ws->open()) << ws->error();
        ASSERT_TRUE(ws->next());
        HttpConnection idle(net.logging_ns, net.logging_ip, web_port);
        EXPECT_EQ(idle.request("/api/positions").status, 200);

        web->signal(sig);
        // The WebSocket client gets a close frame, "going away", and the other
        // connection is closed; then the program ends.
        while (ws->next()) {
        }
        EXPECT_EQ(ws->close_code(), 1001) << ws->error();
        EXPECT_TRUE(idle.closed_by_server());
        EXPECT_EQ(web->wait_exit(), ExitStatus::exited(0));
    }
}

TEST_F(Posweb, StartFailuresAndUsage)
{
    // Something else holds the port.
    const int held = socket_in_netns(net.logging_ns, AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(8090);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
    ASSERT_EQ(::listen(held, 1), 0);

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string output;  // a line it must print
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{"--listen", "0.0.0.0:8090"}, 1,
         "posweb: cannot listen on 0.0.0.0:8090: Address already in use\n"},
        {{"--listen", "192.0.2.7:8080"}, 1,
         "posweb: cannot listen on 192.0.2.7:8080: Cannot assign requested address\n"},
        {{"--listen", "8080"}, 2, "not ADDRESS:PORT"},
        {{"--listen", "localhost:8080"}, 2, "not ADDRESS:PORT"},
        {{"--listen", "0.0.0.0:65536"}, 2, "not ADDRESS:PORT"},
        {{"--from", "198.18.0"}, 2, "not an IPv4 address: '198.18.0'"},
        {{"--rate", "0"}, 2, "posweb: --rate: value 0 not in range 1 to 60\nusage: posweb"},
        {{"--rate", "61"}, 2, "posweb: --rate: value 61 not in range 1 to 60\n"},
        {{"--max-clients", "0"}, 2, "posweb: --max-clients: value 0 not in range 1 to 1000\n"},
        {{"--rate"}, 2, "usage: posweb"},
        {{"extra"}, 2, "posweb: unknown argument 'extra'"},
        {{"--help"}, 0, "--max-clients"},
    };
    // clang-format on
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        Program web(web_options(c.args));
        EXPECT_EQ(web.wait_exit(), ExitStatus::exited(c.status));
        EXPECT_NE(web.output().find(c.output), std::string::npos) << web.output();
    }
    ::close(held);
}

// ---- metrics -------------------------------------------------------------------

// /metrics: the receiving and the clients in the Prometheus text, under the
// same Host rule as every path; and Debian's prometheus in the logging
// namespace scraping it: the sender's rate as possend sends it (max_rate
// 100) within 5 %, and up.
TEST_F(Posweb, MetricsScrapedByPrometheus)
{
    auto web = start_web();
    auto sender = start_possend({.path = POSSEND_PATH,
                                 .netns = net.machine_ns,
                                 .dir = dir.path(),
                                 .interface = net.interface,
                                 .card = "sim:" + encoders.path(),
                                 .setup = plain_setup,
                                 .config_extra = "max_rate = 100\n"});
    auto ws = websocket();
    ASSERT_TRUE(ws->open()) << ws->error();
    ASSERT_TRUE(ws->wait_for([](const std::string& j) { return in_state(j, "live"); }, "live"));

    const std::string text = curl(net.logging_ns, "-i " + url("/metrics"));
    EXPECT_NE(text.find("Content-Type: text/plain; version=0.0.4"), std::string::npos) << text;
    const std::string sender_label = "{sender=\"" + net.machine_ip + "\"}";
    EXPECT_EQ(e2e::sample_of(text, "posreadout_sender_live" + sender_label), 1.0) << text;
    EXPECT_TRUE(e2e::sample_of(text, "posreadout_sender_age_seconds" + sender_label)) << text;
    EXPECT_TRUE(e2e::sample_of(text, "posreadout_sender_datagrams_per_second" + sender_label)) << text;
    EXPECT_EQ(e2e::sample_of(text, "posweb_websocket_clients"), 1.0) << text;
    EXPECT_GE(e2e::sample_of(text, "posweb_views_sent_total").value_or(0), 1.0) << text;
    EXPECT_TRUE(e2e::sample_of(text, "posreadout_kernel_drops_total")) << text;
    EXPECT_TRUE(e2e::sample_of(text, "posreadout_outside_subnet_total")) << text;
    EXPECT_NE(text.find("\nposreadout_build_info{tool=\"posweb\",version=\""), std::string::npos) << text;
    // A Host this server does not answer to gets 421 here as on every path.
    EXPECT_EQ(curl(net.logging_ns, "-s -o /dev/null -w '%{http_code}' -H 'Host: rebound.example' " + url("/metrics")),
              "421");

    // prometheus scrapes every second, on its own clock.
    const e2e::PrometheusScraper prometheus(net.logging_ns, dir.path() + "/prometheus",
                                            net.logging_ip + ":" + std::to_string(web_port),
                                            net.logging_ip + ":9090");
    const auto scraped = prometheus.sender_rate(100, 5);
    ASSERT_TRUE(scraped.rate) << scraped.answer;
    EXPECT_NEAR(*scraped.rate, 100, 5) << scraped.answer;
    ASSERT_TRUE(scraped.up);
    EXPECT_EQ(*scraped.up, 1);
}

}  // namespace
