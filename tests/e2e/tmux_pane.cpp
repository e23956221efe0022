// SPDX-License-Identifier: MIT
#include "tests/e2e/tmux_pane.h"

#include "tests/support/run_command.h"
#include "tests/support/shell_quote.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

namespace e2e {

namespace {

using Clock = std::chrono::steady_clock;

// True while the process runs: neither gone nor a zombie waiting for its
// new parent to reap it.
bool running(int pid)
{
    // A process that is gone has no stat file, so the stream fails, the text stays empty and the
    // search below finds no parenthesis: the answer is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself hold blanks or a ')', so the last one
    // counts. In "42 (a) b) S 1" the state letter S lies two characters past it.
    const std::size_t paren = text.rfind(')');
    return paren != std::string::npos && paren + 2 < text.size() && text[paren + 2] != 'Z';
}

}  // namespace

std::string command_line(const ProgramOptions& program)
{
    std::string line;
    if (!program.working_dir.empty()) line += "cd " + shell_quoted(program.working_dir) + " && ";
    if (!program.netns.empty()) line += "ip netns exec " + shell_quoted(program.netns) + " ";
    // env takes its -u options before the settings, so an inherited value goes first and one from
    // program.env can then put it back.
    line += "env -u COUNTER_CARD -u NETSTACK_CFG";
    bool card_given = false;
    for (const auto& [key, value] : program.env) {
        line += " " + shell_quoted(key + "=" + value);
        card_given = card_given || key == "COUNTER_CARD";
    }
    if (!card_given) line += " COUNTER_CARD=none";
    line += " " + shell_quoted(program.path);
    for (const std::string& arg : program.args)
        line += " " + shell_quoted(arg);
    return line;
}

std::string joined(const std::vector<std::string>& rows)
{
    std::string text;
    // Rows count from 1, and a one-digit number gets a second blank, so the bars of rows 9 and 10
    // line up.
    for (std::size_t i = 0; i < rows.size(); ++i)
        text += std::to_string(i + 1) + (i + 1 < 10 ? ":  |" : ": |") + rows[i] + "\n";
    return text;
}

TmuxPane::TmuxPane(const ProgramOptions& program, int columns, int rows, const std::string& dir) : rows_(rows)
{
    // Several panes may share one dir; the number keeps their sockets, and so their servers,
    // apart.
    static std::atomic<unsigned> counter{0};
    // The server's socket lives in the test's folder and goes with it.
    socket_ = dir + "/tmux-" + std::to_string(counter++) + ".sock";
    const std::string config = dir + "/tmux.conf";
    // tmux's status line would take a row from the pane. The temporary stream closes at the end of
    // this statement, so the file is complete before tmux reads it.
    std::ofstream(config) << "set -g status off\n";
    const std::string command = command_line(program);
    // The command is quoted a second time here: the outer shell strips this layer and tmux gets
    // the whole line as one argument, its inner quoting intact.
    started_ = tmux("-f " + config + " new-session -d -s view -x " + std::to_string(columns) + " -y " +
                    std::to_string(rows) + " " + shell_quoted(command)) == 0;
    if (!started_) {
        ADD_FAILURE() << "cannot start tmux for " << command;
        return;
    }
    const std::string pid = output_of("display-message -p -t view '#{pane_pid}'");
    // An empty answer becomes 0, and the destructor then waits for nothing.
    pane_pid_ = std::atoi(pid.c_str());
}

TmuxPane::~TmuxPane()
{
    tmux("kill-server");
    // The pane's processes get SIGHUP from the server's end; wait for them.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    // The pane's process is no child of this one, so waitpid cannot wait for it; /proc is polled
    // instead.
    while (pane_pid_ > 0 && running(pane_pid_) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

std::vector<std::string> TmuxPane::capture()
{
    std::vector<std::string> rows;
    std::string text = output_of("capture-pane -p -t view");
    std::size_t at = 0;
    // Cuts at each newline and keeps empty rows: "ab  \n\nc\n" gives "ab", "" and "c".
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        std::string row = text.substr(at, end - at);
        while (!row.empty() && row.back() == ' ')
            row.pop_back();
        rows.push_back(row);
        at = end + 1;
    }
    // Callers may index any row below rows_, even when tmux printed fewer or nothing at all.
    rows.resize(static_cast<std::size_t>(rows_));
    return rows;
}

::testing::AssertionResult TmuxPane::wait_for(const std::function<bool(const std::vector<std::string>&)>& done,
                                              const std::string& what)
{
    const auto deadline = Clock::now() + screen_deadline;
    std::vector<std::string> rows;
    for (;;) {
        // The capture comes before the deadline check, so the pane is looked at least once and the
        // failure message shows the rows last judged.
        rows = capture();
        if (done(rows)) return ::testing::AssertionSuccess();
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return ::testing::AssertionFailure() << "no " << what << " within " << screen_deadline.count()
                                         << " ms; the pane shows:\n"
                                         << joined(rows);
}

::testing::AssertionResult TmuxPane::wait_for_text(const std::string& text)
{
    return wait_for(
        [&](const std::vector<std::string>& rows) {
            for (const std::string& r : rows)
                if (r.find(text) != std::string::npos) return true;
            return false;
        },
        "\"" + text + "\"");
}

// The keys reach the shell unquoted: "q Enter" becomes two keys, and a key with a character
// special to the shell must come already quoted.
void TmuxPane::send_keys(const std::string& keys) { tmux("send-keys -t view " + keys); }

void TmuxPane::resize(int columns, int rows)
{
    // capture() sizes its result by rows_, so it has to follow the new height.
    rows_ = rows;
    tmux("resize-window -t view -x " + std::to_string(columns) + " -y " + std::to_string(rows));
}

std::string TmuxPane::display(const std::string& format)
{
    return output_of("display-message -p -t view " + shell_quoted(format));
}

int TmuxPane::tmux(const std::string& args)
{
    return run_setup_command("tmux -S " + socket_ + " " + args + " >/dev/null 2>&1");
}

std::string TmuxPane::output_of(const std::string& args)
{
    std::string text = run_command("tmux -S " + socket_ + " " + args + " 2>/dev/null").output;
    // Only display-message answers lose their closing newlines; capture() needs those of
    // capture-pane to tell rows apart.
    while (!text.empty() && text.back() == '\n' && args.starts_with("display"))
        text.pop_back();
    return text;
}

}  // namespace e2e
