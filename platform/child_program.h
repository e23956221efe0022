// SPDX-License-Identifier: MIT
// Another program run as a helper (posdump's plotter): started from its name
// and its arguments, never through a shell; the caller writes to its standard
// input through a pipe, its standard output goes to a descriptor the caller
// gives, its standard error is ours.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct ChildProgram {
    int pid = -1;
    int input_fd = -1;  // our end of the pipe to its standard input; -1 once closed
};

// Starts `program` (looked up in PATH) with `args` after its name. Returns 0,
// or a negative errno (-ENOENT: no such program).
int start_child(ChildProgram& child, const std::string& program, const std::vector<std::string>& args,
                int output_fd);

// Writes all of data to its standard input. Returns 0, or a negative errno
// (-EPIPE: it stopped reading).
int write_to_child(ChildProgram& child, const void* data, std::size_t size);

// Closes its standard input and waits for it to end. Returns its exit status
// (0..255), 128 + the signal that ended it, or a negative errno.
int finish_child(ChildProgram& child);
