// SPDX-License-Identifier: MIT
// Reading a text file the way a DOS text stream reads it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What is read of a file at most: a text file of ours is a few lines, and a
// path that names something endless (/dev/zero) must not fill the memory.
inline constexpr std::size_t text_file_limit = std::size_t{1} << 20;  // 1 MiB
// What is kept of one line at most; the rest of a longer line is skipped, so
// that it never becomes lines of its own.
inline constexpr std::size_t text_line_limit = std::size_t{8} << 10;  // 8 KiB

// What counts as blank around a line's text and its values: the blanks of
// the C locale (space, tab, line feed, vertical tab, form feed, carriage
// return). A format that means less passes its own set.
inline constexpr std::string_view text_blanks = " \t\n\v\f\r";

// The text without the characters of `blanks` at either end.
std::string_view trim_blanks(std::string_view text, std::string_view blanks = text_blanks);

// The whole file is read when it is opened: every carriage return is removed
// wherever it stands and a Ctrl-Z byte (0x1A) ends the text, so files written on
// DOS or Windows read the same as Unix ones. Of a file longer than
// text_file_limit bytes only that many are read.
class TextFile {
public:
    // Returns false when the file cannot be opened or read; error_number() and
    // error_text() then tell why (the errno value and the system's reason, e.g.
    // "No such file or directory"). Opening again first closes what was open.
    bool open(const char* path);
    bool is_open() const { return open_; }
    // The path last given to open(), made absolute with the current folder
    // (as given when the folder cannot be told).
    const std::string& path() const { return path_; }
    // The next line without its line feed, at most text_line_limit bytes of it.
    // Returns false at the end of the text. A last line without a line feed
    // still counts as a line. At the end of the text, or when nothing is open,
    // `line` is left as it was.
    bool read_line(std::string& line);
    // Whether the line last read was longer than text_line_limit (its rest skipped).
    bool line_cut() const { return line_cut_; }
    // Whether the file held more than text_file_limit bytes before its end of
    // text (the rest was not read).
    bool cut() const { return cut_; }
    int error_number() const { return error_number_; }
    const std::string& error_text() const { return error_; }
    void close();

    // Turns raw bytes into text as a DOS text stream does, as open() does with
    // what it reads (for tests and callers with bytes at hand).
    void open_text(std::string bytes);

private:
    std::string text_;
    std::size_t next_ = 0;
    bool open_ = false;
    bool line_cut_ = false;
    bool cut_ = false;
    int error_number_ = 0;
    std::string error_;
    std::string path_;
};
