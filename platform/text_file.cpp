// Reading a text file the way a DOS text stream reads it.
#include "platform/text_file.h"

#include <algorithm>
#include <cerrno>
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
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

bool TextFile::open(const char* path) {
    close();
    error_.clear();

    Descriptor fd(::open(path, O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) {
        error_ = std::strerror(errno);
        return false;
    }

    std::string bytes;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error_ = std::strerror(errno);
            return false;
        }
        if (n == 0) break;
        bytes.append(chunk, static_cast<std::size_t>(n));
        // Nothing after a Ctrl-Z is text: stop reading there.
        if (std::memchr(chunk, end_of_text, static_cast<std::size_t>(n)) != nullptr) break;
    }

    open_text(std::move(bytes));
    return true;
}

void TextFile::open_text(std::string bytes) {
    const std::size_t end = bytes.find(end_of_text);
    if (end != std::string::npos) bytes.resize(end);
    std::erase(bytes, '\r');

    text_ = std::move(bytes);
    next_ = 0;
    open_ = true;
    error_.clear();
}

bool TextFile::read_line(std::string& line) {
    if (!open_ || next_ >= text_.size()) return false;

    const std::size_t feed = text_.find('\n', next_);
    if (feed == std::string::npos) {
        line.assign(text_, next_, std::string::npos);
        next_ = text_.size();
    } else {
        line.assign(text_, next_, feed - next_);
        next_ = feed + 1;
    }
    return true;
}

void TextFile::close() {
    text_.clear();
    next_ = 0;
    open_ = false;
}
