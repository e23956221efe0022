// SPDX-License-Identifier: MIT
#include "tests/e2e/possend_start.h"

#include "tests/support/test_netns.h"

#include <fstream>

namespace e2e {

namespace {
const char* const start_key = "k";  // any key ends a start-up wait
}

ProgramOptions possend_options(const PossendSetup& setup)
{
    // The temporary stream is closed at the end of this statement, so kel.cfg is whole on disk
    // before a Program is made from these options.
    if (!setup.setup.empty()) std::ofstream(setup.dir + "/kel.cfg", std::ios::binary) << setup.setup;
    ProgramOptions o;
    o.path = setup.path;
    o.netns = setup.netns;
    o.working_dir = setup.dir;
    o.io = setup.io;
    o.env = {{"COUNTER_CARD", setup.card},
             {"NETSTACK_CFG", setup.netstack_cfg.empty()
                                  ? write_netstack_config(setup.dir, setup.interface, setup.config_extra)
                                  : setup.netstack_cfg}};
    o.env.insert(o.env.end(), setup.env.begin(), setup.env.end());
    return o;
}

::testing::AssertionResult possend_to_second_wait(Program& possend)
{
    if (!possend.started()) return ::testing::AssertionFailure() << "possend did not start";
    // The key goes out after the report's last line was seen, so it answers that wait; on a
    // timeout no key is sent.
    if (auto at_report = possend.wait_for_output(possend_report_end); !at_report) return at_report;
    possend.send(start_key);
    return possend.wait_for_output("Opening UDP Socket");
}

::testing::AssertionResult possend_into_loop(Program& possend)
{
    // A failed first stage is handed back unchanged and the second key stays unsent.
    if (auto second = possend_to_second_wait(possend); !second) return second;
    possend.send(start_key);
    return ::testing::AssertionSuccess();
}

std::unique_ptr<Program> start_possend(const PossendSetup& setup)
{
    auto possend = std::make_unique<Program>(possend_options(setup));
    // EXPECT, since ASSERT needs a void function: the caller gets its Program even after a failed
    // start.
    EXPECT_TRUE(possend_into_loop(*possend));
    return possend;
}

}  // namespace e2e
