// SPDX-License-Identifier: MIT
// One way for a program to fail: a message and an exit status.
#include "base/failure.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

std::string cannot(std::string_view what, int error_number)
{
    std::string text = "cannot ";
    text += what;
    text += ": ";
    text += std::strerror(error_number);
    return text;
}

namespace {

// Whether standard error is another file than standard output (a service's
// journal beside an output sent to /dev/null), so that a message on standard
// output would not reach whoever reads standard error.
bool stderr_is_elsewhere()
{
    struct stat out {}, err {};
    if (::fstat(STDERR_FILENO, &err) != 0) return false;
    if (::fstat(STDOUT_FILENO, &out) != 0) return true;
    return out.st_dev != err.st_dev || out.st_ino != err.st_ino;
}

}  // namespace

void fail(int status, std::string_view message, std::FILE* out)
{
    std::fflush(stdout);
    std::fwrite(message.data(), 1, message.size(), out);
    std::fputc('\n', out);
    std::fflush(out);
    if (out == stdout && stderr_is_elsewhere()) {
        std::fwrite(message.data(), 1, message.size(), stderr);
        std::fputc('\n', stderr);
        std::fflush(stderr);
    }
    std::exit(status);
}

std::string shown_text(std::string_view text, std::size_t most)
{
    std::string shown;
    for (std::size_t i = 0; i < text.size() && i < most; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        shown += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '.';
    }
    if (text.size() > most) shown += "...";
    return shown;
}
