// SPDX-License-Identifier: MIT
// A program in a real terminal: one pane of a tmux server of the test's own,
// read back with capture-pane. Where e2e::Program's pseudo-terminal stands for
// a terminal, this is one (tmux's own emulation, resizing, the cursor flag).
#pragma once

#include "tests/e2e/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace e2e {

// The shell line that starts the program as e2e::Program would: in its
// namespace and folder, with the test's environment less the card and stack
// settings, the options' own settings, COUNTER_CARD "none" unless given.
std::string command_line(const ProgramOptions& program);

// The rows of a pane, numbered, for a failure message.
std::string joined(const std::vector<std::string>& rows);

// A tmux server of its own (its own socket, in the test's folder `dir`) with
// one pane of the given size running the program. The destructor ends the
// server and waits until what ran in the pane is gone, pass or fail.
class TmuxPane {
public:
    static constexpr std::chrono::milliseconds screen_deadline{5000};

    TmuxPane(const ProgramOptions& program, int columns, int rows, const std::string& dir);
    ~TmuxPane();
    TmuxPane(const TmuxPane&) = delete;
    TmuxPane& operator=(const TmuxPane&) = delete;

    bool started() const { return started_; }

    // The visible rows, trailing blanks removed, one entry per row.
    std::vector<std::string> capture();

    // Looks at the pane until done(rows) holds, at most screen_deadline (tmux
    // tells no change of a pane: it is captured every few ms).
    ::testing::AssertionResult wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                                        const std::string& what);
    ::testing::AssertionResult wait_for_text(const std::string& text);

    // Keys as tmux's send-keys takes them ("q", "C-c", "Escape").
    void send_keys(const std::string& keys);
    void resize(int columns, int rows);
    // tmux's display-message of the format ("#{pane_width}x#{pane_height}").
    std::string display(const std::string& format);

private:
    int tmux(const std::string& args);
    std::string output_of(const std::string& args);

    std::string socket_;
    int rows_;
    bool started_ = false;
    int pane_pid_ = -1;
};

}  // namespace e2e
