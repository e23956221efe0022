// SPDX-License-Identifier: MIT
// End-to-end test harness: the built programs in a pseudo-terminal (or on
// pipes) and the screen they show (program.h, screen.h), possend taken into
// its loop (possend_start.h), the position datagrams on the wire
// (datagrams.h), the simulated encoder input and the files a program writes
// (files.h); with the shared test support: network
// namespaces, a temporary folder, the test broadcaster and a thread kept on
// one CPU.
//
// Every wait here is for an event (output on the terminal, a datagram, a
// process exit, a change of a file) and carries a deadline only as a
// safeguard against a hang (timeouts.h).
#pragma once

#include "tests/e2e/datagrams.h"
#include "tests/e2e/files.h"
#include "tests/e2e/poslog_start.h"
#include "tests/e2e/possend_start.h"
#include "tests/e2e/program.h"
#include "tests/e2e/screen.h"
#include "tests/e2e/timeouts.h"
#include "tests/support/one_cpu.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_broadcaster.h"
#include "tests/support/test_netns.h"

#include <cstddef>
#include <string>

namespace e2e {

// How often `what` stands in `text` at or after `from`, each place counted
// once (a line, a message).
inline std::size_t count_of(const std::string& text, const std::string& what, std::size_t from = 0)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what, from); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

}  // namespace e2e
