// Reading a text file the way a DOS text stream reads it.
#pragma once

#include <string>

// The whole file is read when it is opened: every carriage return is removed
// wherever it stands and a Ctrl-Z byte (0x1A) ends the text, so files written on
// DOS or Windows read the same as Unix ones. A line may be of any length.
class TextFile {
public:
    // Returns false when the file cannot be opened or read; error_text() then
    // tells why (the system's reason, e.g. "No such file or directory").
    // Opening again first closes what was open.
    bool open(const char* path);
    bool is_open() const { return open_; }
    // The next line without its line feed. Returns false at the end of the text.
    // A last line without a line feed still counts as a line. At the end of the
    // text, or when nothing is open, `line` is left as it was.
    bool read_line(std::string& line);
    const std::string& error_text() const { return error_; }
    void close();

    // Turns raw bytes into text as a DOS text stream does (for tests and callers with bytes at hand).
    void open_text(std::string bytes);

private:
    std::string text_;
    std::size_t next_ = 0;
    bool open_ = false;
    std::string error_;
};
