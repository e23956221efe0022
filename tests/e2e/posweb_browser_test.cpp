// SPDX-License-Identifier: MIT
// The posweb page in a real browser: possend on a simulated card and a second
// sender in the machine namespace, and in the logging namespace
// tests/browser/posweb_browser.js
// (node with playwright-core driving Debian's chromium), which starts posweb
// there itself. Screenshots at phone, tablet and 1080p sizes are kept in the
// build folder (browser-artifacts/).
#include "tests/e2e/harness.h"
#include "tests/e2e/posweb_client.h"

#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

namespace {

using e2e::ExitStatus;
using e2e::possend_into_loop;
using e2e::possend_options;
using e2e::Program;
using e2e::ProgramIo;
using e2e::ProgramOptions;

// X 3200 counts per inch (100 counts are 1/32 inch), Y and Z 1000, W 1000
// counts per unit; no dead band.
const char* const browser_setup = "BROWSER\n3200\n1000\n1000\n1000\n0\n0\n0\n0\n";

bool exists(const std::string& path)
{
    struct stat s {};
    return ::stat(path.c_str(), &s) == 0;
}

TEST(PoswebBrowser, DigitsNoSignalOffsetsAndLayoutInChromium)
{
    const std::string browser_dir = POSWEB_BROWSER_DIR;
    ASSERT_TRUE(exists(browser_dir + "/node_modules/playwright-core"))
        << "playwright-core is not installed: run npm ci in " << browser_dir << " (scripts/test does)";

    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders(dir.file("encoders"));
    Program sender(possend_options({.path = POSSEND_PATH,
                                    .netns = net.machine_ns,
                                    .dir = dir.path(),
                                    .interface = net.interface,
                                    .card = "sim:" + encoders.path(),
                                    .setup = browser_setup}));
    ASSERT_TRUE(possend_into_loop(sender));

    // A second sender on the segment, for the page's choice of sender.
    const std::string second = net.machine_ip.substr(0, net.machine_ip.rfind('.') + 1) + "3";
    ASSERT_EQ(run_setup_command("ip -n " + net.machine_ns + " addr add " + second + "/24 dev eth0"), 0);
    posweb_test::RepeatingSender other(net.machine_ns, second, std::chrono::milliseconds(10), 6000);
    other.set_positions(-2.25f, 0, 0, 0);

    const std::string web_dir = dir.path() + "/web";
    ASSERT_EQ(::mkdir(web_dir.c_str(), 0700), 0);
    ProgramOptions b;
    b.path = "/usr/bin/node";
    b.args = {browser_dir + "/posweb_browser.js",
              "--posweb",
              POSWEB_PATH,
              "--listen",
              net.logging_ip + ":8080",
              "--netstack-cfg",
              write_netstack_config(web_dir, net.interface),
              "--encoders",
              encoders.path(),
              "--sender-pid",
              std::to_string(sender.pid()),
              "--sender",
              net.machine_ip,
              "--other-sender",
              second,
              "--artifacts",
              POSWEB_ARTIFACTS_DIR};
    b.netns = net.logging_ns;
    b.working_dir = dir.path();
    b.io = ProgramIo::null_input;
    b.env = {{"HOME", dir.path()}};  // the browser's own files go with the test
    Program browser(b);
    const ExitStatus status = browser.wait_exit(e2e::Timeout(100'000));
    EXPECT_EQ(status, ExitStatus::exited(0)) << browser.output();
    EXPECT_NE(browser.output().find("all steps passed"), std::string::npos) << browser.output();
    EXPECT_EQ(browser.output().find("not ok"), std::string::npos) << browser.output();
}

// The sender's status on the page: possend's own u, d and zero keys and a
// restart of possend, each pressed here when tests/browser/posweb_status.js
// asks ("press N KEYS", answered "pressed N" once they are typed).
TEST(PoswebBrowser, TheSendersStatusConvertsAndARestartIsMarkedInChromium)
{
    const std::string browser_dir = POSWEB_BROWSER_DIR;
    ASSERT_TRUE(exists(browser_dir + "/node_modules/playwright-core"))
        << "playwright-core is not installed: run npm ci in " << browser_dir << " (scripts/test does)";

    TestNet net = TestNet::pair();
    TempDir dir;
    e2e::EncoderFile encoders(dir.file("encoders"));
    const e2e::PossendSetup setup{.path = POSSEND_PATH,
                                  .netns = net.machine_ns,
                                  .dir = dir.path(),
                                  .interface = net.interface,
                                  .card = "sim:" + encoders.path(),
                                  .setup = browser_setup};
    auto sender = std::make_unique<Program>(possend_options(setup));
    ASSERT_TRUE(possend_into_loop(*sender));

    const std::string web_dir = dir.path() + "/web";
    ASSERT_EQ(::mkdir(web_dir.c_str(), 0700), 0);
    ProgramOptions b;
    b.path = "/usr/bin/node";
    b.args = {browser_dir + "/posweb_status.js", "--posweb", POSWEB_PATH, "--listen", net.logging_ip + ":8080",
              "--netstack-cfg", write_netstack_config(web_dir, net.interface), "--encoders", encoders.path(),
              "--sender", net.machine_ip, "--artifacts", POSWEB_ARTIFACTS_DIR};
    b.netns = net.logging_ns;
    b.working_dir = dir.path();
    b.io = ProgramIo::pipes;
    b.env = {{"HOME", dir.path()}};
    Program browser(b);

    constexpr int most_presses = 40;
    for (int n = 1; n <= most_presses; ++n) {
        const std::string ask = "press " + std::to_string(n) + " ";
        std::string keys;
        bool done = false;
        ASSERT_TRUE(browser.wait_for_output(
            [&](const std::string& out, const e2e::Screen&) {
                if (out.find("steps passed") != std::string::npos || out.find("steps failed") != std::string::npos) {
                    done = true;
                    return true;
                }
                const std::size_t at = out.find(ask);
                const std::size_t end = at == std::string::npos ? at : out.find('\n', at);
                if (end == std::string::npos) return false;
                keys = out.substr(at + ask.size(), end - at - ask.size());
                return true;
            },
            "the page's next request", e2e::Timeout(60'000)));
        if (done) break;
        if (keys == "RESTART") {
            // A power cut: possend ends and starts again, a new run.
            sender->signal(SIGTERM);
            EXPECT_FALSE(sender->wait_exit().timed_out);
            sender = std::make_unique<Program>(possend_options(setup));
            ASSERT_TRUE(possend_into_loop(*sender));
        } else {
            sender->send(keys);
        }
        browser.send("pressed " + std::to_string(n) + "\n");
    }
    const ExitStatus status = browser.wait_exit(e2e::Timeout(60'000));
    EXPECT_EQ(status, ExitStatus::exited(0)) << browser.output();
    EXPECT_NE(browser.output().find("all steps passed"), std::string::npos) << browser.output();
    EXPECT_EQ(browser.output().find("not ok"), std::string::npos) << browser.output();
}

}  // namespace
