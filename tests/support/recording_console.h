// SPDX-License-Identifier: MIT
// A console that records what program logic does with it and gives it the
// keys a test types. No terminal, no descriptor, no signal: a test looks at
// `outputs` afterwards, or at the screen they make.
#pragma once

#include <deque>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/console.h"

class RecordingConsole final : public Console {
public:
    // One thing done to the screen, in order.
    struct Output {
        enum class Kind { clear, at, text, end_screen };
        Kind kind = Kind::text;
        int column = 0, row = 0;  // Kind::at
        std::string text;         // Kind::at and Kind::text

        bool operator==(const Output&) const = default;
    };
    static Output clear() { return {Output::Kind::clear, 0, 0, {}}; }
    static Output at(int column, int row, std::string text)
    {
        return {Output::Kind::at, column, row, std::move(text)};
    }
    static Output text(std::string text) { return {Output::Kind::text, 0, 0, std::move(text)}; }
    static Output end() { return {Output::Kind::end_screen, 0, 0, {}}; }

    // Keys waiting from now on, in order.
    void type(const std::vector<int>& keys);
    // A key that waits once ready() holds; ready() is asked in every look at
    // the keys until then (it may look at this console's outputs).
    void type_when(std::function<bool()> ready, int key);

    // All text written at the cursor (write()), joined.
    std::string written() const;
    // How many lines write() has finished.
    std::size_t lines_written() const;
    // The text at the cells column..column+length-1 of row (from 1) on an
    // 80 x 25 screen made by every output so far; blanks where nothing was
    // written.
    std::string screen_text(int column, int row, int length) const;

    // Console
    bool key_waiting() override;
    int read_key() override;  // key_end_of_input when no key waits
    void clear_screen() override { outputs.push_back(clear()); }
    void write_at(int column, int row, std::string_view t) override
    {
        outputs.push_back(at(column, row, std::string(t)));
    }
    // Left out (false) while `full` says the terminal does not keep up.
    bool write(std::string_view t) override
    {
        if (full) {
            ++left_out;
            return false;
        }
        outputs.push_back(text(std::string(t)));
        return true;
    }
    // Recorded as text at the cursor, and in `messages`.
    void write_message(std::string_view t) override
    {
        outputs.push_back(text(std::string(t)));
        messages += t;
    }
    // Nothing written waits: the lines left out are counted as they are.
    std::uint64_t drop_waiting_lines() override { return 0; }
    bool output_pending() const override { return full; }
    bool output_keeping_up() const override { return !full; }
    bool is_terminal() const override { return terminal; }
    void end_screen() override { outputs.push_back(end()); }
    int input_wait_fd() const override { return -1; }
    int break_wait_fd() const override { return -1; }
    int wait_limit_ms() const override { return wait_limit; }
    void set_break_hook(void (*hook)(void*), void* context) override;
    void size(int& c, int& r) const override
    {
        c = columns;
        r = rows;
    }
    void watch_size() override { size_watched = true; }
    bool size_changed() override;
    bool break_requested() const override { return false; }

    std::vector<Output> outputs;
    std::string messages;  // what write_message() wrote, joined
    bool full = false;     // the terminal takes nothing: write() leaves text out
    int left_out = 0;      // write() calls that left their text out
    bool terminal = true;  // what is_terminal() says
    int wait_limit = -1;   // what wait_limit_ms() says
    int columns = 80, rows = 25;
    bool size_change_pending = false;  // size_changed() says true once
    bool size_watched = false;
    int key_looks = 0;  // key_waiting() calls
    int keys_read = 0;  // read_key() calls
    void (*break_hook)(void*) = nullptr;
    void* break_context = nullptr;

private:
    struct PendingKey {
        std::function<bool()> ready;  // empty: waiting already
        int key;
    };
    std::deque<PendingKey> keys_;
};

std::ostream& operator<<(std::ostream& out, const RecordingConsole::Output& output);
