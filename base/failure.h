// SPDX-License-Identifier: MIT
// One way for a program to fail: a message and an exit status, and the
// "cannot ...: reason" text that tells the user what was tried and why it did
// not work.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

// "cannot WHAT: REASON", REASON in the system's words for error_number (an
// errno value), e.g. cannot("open /srv/kel.cfg", ENOENT) gives
// "cannot open /srv/kel.cfg: No such file or directory".
std::string cannot(std::string_view what, int error_number);

// Writes the message and a line feed to `out` (a message of several lines keeps
// its inner line feeds), flushes standard output and `out`, and ends the program
// with `status`. The exit handlers run, so a terminal the program set up is
// restored. The programs' own fixed messages go to standard output (and to
// standard error too when that is another file, e.g. a service's journal
// beside an output sent to /dev/null); the tools that take a command line
// write theirs to standard error.
[[noreturn]] void fail(int status, std::string_view message, std::FILE* out = stdout);

// Text from a file or the system as a message may show it on any console:
// printable ASCII only (every other byte becomes '.'), and at most `most`
// characters of it, "..." marking a cut.
std::string shown_text(std::string_view text, std::size_t most);
