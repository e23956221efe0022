// SPDX-License-Identifier: MIT
// Reading a text file the way a DOS text stream reads it.
#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr char end_of_text = '\x1a';  // Ctrl-Z

// Closes the descriptor when the read ends, whichever way it ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The path made absolute with the current folder; as given when that cannot be told.
std::string full_path(const char* path)
{
    if (path[0] == '/') return path;
    char folder[PATH_MAX];
    if (::getcwd(folder, sizeof folder) == nullptr) return path;
    std::string full = folder;
    if (full.back() != '/') full += '/';
    return full + path;
}

}  // namespace

bool TextFile::open(const char* path)
{
    close();
    error_.clear();
    error_number_ = 0;
    path_ = full_path(path);

    auto failed = [this](int error_number) {
        error_number_ = error_number;
        error_ = std::strerror(error_number);
        return false;
    };

    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return failed(errno);

    // One byte past the limit tells open_text() that there was more.
    std::string bytes;
    char chunk[4096];
    while (bytes.size() <= text_file_limit) {
        const std::size_t wanted = std::min(sizeof chunk, text_file_limit + 1 - bytes.size());
        const ssize_t n = ::read(fd.get(), chunk, wanted);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failed(errno);
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Nothing after a Ctrl-Z is text: stop reading there.
        if (std::memchr(chunk, end_of_text, static_cast<std::size_t>(n)) != nullptr) break;
    }

    open_text(std::move(bytes));
    return true;
}

void TextFile::open_text(std::string bytes)
{
    const std::size_t end = bytes.find(end_of_text);
    cut_ = false;
    if (end != std::string::npos && end <= text_file_limit) {
        bytes.resize(end);
    } else if (bytes.size() > text_file_limit) {
        bytes.resize(text_file_limit);
        cut_ = true;
    }
    std::erase(bytes, '\r');

    text_ = std::move(bytes);
    next_ = 0;
    open_ = true;
    line_cut_ = false;
    error_number_ = 0;
    error_.clear();
}

bool TextFile::read_line(std::string& line)
{
    if (!open_ || next_ >= text_.size()) return false;

    const std::size_t feed = text_.find('\n', next_);
    const std::size_t length = (feed == std::string::npos ? text_.size() : feed) - next_;
    line_cut_ = length > text_line_limit;
    line.assign(text_, next_, std::min(length, text_line_limit));
    next_ = feed == std::string::npos ? text_.size() : feed + 1;
    return true;
}

void TextFile::close()
{
    text_.clear();
    next_ = 0;
    open_ = false;
    line_cut_ = false;
    cut_ = false;
}

std::string_view trim_blanks(std::string_view text, std::string_view blanks)
{
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}
