// SPDX-License-Identifier: MIT
#include "tests/e2e/poslog_start.h"

#include "tests/support/test_netns.h"

namespace e2e {

// Turns a PoslogSetup into the options of a process, starts it and waits until it listens. With a
// wrapper the wrapper becomes the program and poslog its last argument: wrapper {"setpriv", "--x"}
// and path "/p" run "setpriv" with {"--x", "/p"}.
ProgramOptions poslog_options(const PoslogSetup& setup)
{
    ProgramOptions o;
    o.path = setup.wrapper.empty() ? setup.path : setup.wrapper.front();
    if (!setup.wrapper.empty()) {
        o.args.assign(setup.wrapper.begin() + 1, setup.wrapper.end());
        o.args.push_back(setup.path);
    }
    o.netns = setup.netns;
    o.working_dir = setup.dir;
    o.io = setup.io;
    o.env = {{"NETSTACK_CFG", setup.netstack_cfg.empty()
                                  ? write_netstack_config(setup.dir, setup.interface, setup.config_extra)
                                  : setup.netstack_cfg}};
    o.env.insert(o.env.end(), setup.env.begin(), setup.env.end());
    return o;
}

::testing::AssertionResult poslog_listening(Program& poslog)
{
    if (!poslog.started()) return ::testing::AssertionFailure() << "poslog did not start";
    if (auto opened = poslog.wait_for_output("Opening UDP Socket"); !opened) return opened;
    return poslog.wait_until_waiting_for_input();
}

// A failed wait is recorded with EXPECT_TRUE, which does not end the test, so the caller gets a
// Program object back even then.
std::unique_ptr<Program> start_poslog(const PoslogSetup& setup)
{
    auto poslog = std::make_unique<Program>(poslog_options(setup));
    EXPECT_TRUE(poslog_listening(*poslog));
    return poslog;
}

}  // namespace e2e
