// SPDX-License-Identifier: MIT
#include "tests/support/recording_console.h"

#include <algorithm>
#include <cstdio>

// Feeds queued keys to the code under test and answers questions about the output it recorded.
// Keys leave one queue from the front, so a key whose condition does not hold yet also holds back
// those behind it. The text queries go through outputs afresh in each call and keep no state of
// their own.
void RecordingConsole::type(const std::vector<int>& keys)
{
    for (int key : keys)
        keys_.push_back({{}, key});
}

void RecordingConsole::type_when(std::function<bool()> ready, int key)
{
    keys_.push_back({std::move(ready), key});
}

std::string RecordingConsole::written() const
{
    std::string all;
    for (const Output& o : outputs)
        if (o.kind == Output::Kind::text) all += o.text;
    return all;
}

std::size_t RecordingConsole::lines_written() const
{
    std::size_t lines = 0;
    for (const Output& o : outputs)
        if (o.kind == Output::Kind::text)
            for (char c : o.text)
                lines += c == '\n';
    return lines;
}

std::string RecordingConsole::screen_text(int column, int row, int length) const
{
    constexpr int screen_columns = 80, screen_rows = 25;
    std::vector<std::string> screen(screen_rows, std::string(screen_columns, ' '));
    int x = 0, y = 0;  // the cursor, from 0
    // Text past column 80 is dropped, not wrapped, until a newline or a new position. A newline on
    // the last row does not scroll: the cursor returns to the start of that row and later text
    // overwrites it.
    auto put = [&](const std::string& text) {
        for (char c : text) {
            if (c == '\n') {
                x = 0;
                y = std::min(y + 1, screen_rows - 1);
            } else if (x < screen_columns && y < screen_rows) {
                screen[static_cast<std::size_t>(y)][static_cast<std::size_t>(x++)] = c;
            }
        }
    };
    for (const Output& o : outputs) {
        switch (o.kind) {
        case Output::Kind::clear:
        case Output::Kind::end_screen:
            screen.assign(screen_rows, std::string(screen_columns, ' '));
            x = y = 0;
            break;
        case Output::Kind::at:
            x = o.column - 1;
            y = o.row - 1;
            put(o.text);
            break;
        case Output::Kind::text:
            put(o.text);
            break;
        }
    }
    // A start outside the screen gives an empty string, while a length that runs past the right
    // edge is cut: column 78 with length 10 gives 3 characters.
    if (row < 1 || row > screen_rows || column < 1 || column > screen_columns) return {};
    return screen[static_cast<std::size_t>(row - 1)].substr(static_cast<std::size_t>(column - 1),
                                                            static_cast<std::size_t>(length));
}

bool RecordingConsole::key_waiting()
{
    ++key_looks;
    if (keys_.empty()) return false;
    PendingKey& next = keys_.front();
    if (next.ready && !next.ready()) return false;
    // Dropping the condition keeps the key available even if ready() would turn false again, so a
    // key reported here is still there for read_key().
    next.ready = nullptr;  // waiting now, until taken
    return true;
}

int RecordingConsole::read_key()
{
    ++keys_read;
    // This look also runs a pending condition and counts in key_looks, so each read adds to both
    // counters.
    if (!key_waiting()) return key_end_of_input;
    const int key = keys_.front().key;
    keys_.pop_front();
    return key;
}

void RecordingConsole::set_break_hook(void (*hook)(void*), void* context)
{
    break_hook = hook;
    break_context = context;
}

bool RecordingConsole::size_changed()
{
    const bool changed = size_change_pending;
    size_change_pending = false;
    return changed;
}

std::ostream& operator<<(std::ostream& out, const RecordingConsole::Output& o)
{
    switch (o.kind) {
    case RecordingConsole::Output::Kind::clear:
        return out << "clear";
    case RecordingConsole::Output::Kind::end_screen:
        return out << "end screen";
    case RecordingConsole::Output::Kind::at:
        return out << "at " << o.column << "," << o.row << " \"" << o.text << "\"";
    case RecordingConsole::Output::Kind::text:
        return out << "text \"" << o.text << "\"";
    }
    return out;
}
