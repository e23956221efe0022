// SPDX-License-Identifier: MIT
// One way to fail: what the user reads, in which order, and the status the
// program ends with.
#include "base/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// ---- cannot ----------------------------------------------------------------

struct CannotCase {
    // The text is built as "cannot ", this, ": " and the system's words for the error number. An
    // empty string is not treated specially, which leaves "cannot : " in the last case.
    const char* what;
    int error_number;
    std::string text;
};

class Cannot : public ::testing::TestWithParam<CannotCase> {};

TEST_P(Cannot, NamesWhatWasTriedAndTheSystemsReason)
{
    EXPECT_EQ(cannot(GetParam().what, GetParam().error_number), GetParam().text);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Reasons, Cannot,
    ::testing::Values(
        CannotCase{"open /srv/kel.cfg", ENOENT, "cannot open /srv/kel.cfg: No such file or directory"},
        CannotCase{"bind to UDP port 1001", EACCES, "cannot bind to UDP port 1001: Permission denied"},
        CannotCase{"write fout", ENOSPC, "cannot write fout: No space left on device"},
        CannotCase{"", EISDIR, "cannot : Is a directory"}));
// clang-format on

// ---- shown_text ------------------------------------------------------------

struct ShownCase {
    // A std::string rather than a C string, because one case holds a zero byte in its middle; its
    // literal needs the s suffix to keep what comes after that byte.
    std::string text;
    // Counts the characters kept, not the three dots added after a cut: with 6, "123456" stays
    // whole and "1234567" becomes nine characters long. Replacement goes byte by byte, so a
    // two-byte UTF-8 letter turns into two dots.
    std::size_t most;
    std::string shown;
};

class ShownText : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownText, IsPrintableAndShort)
{
    EXPECT_EQ(shown_text(GetParam().text, GetParam().most), GetParam().shown);
}

using namespace std::string_literals;

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Texts, ShownText,
    ::testing::Values(
        ShownCase{"2,000", 24, "2,000"}, ShownCase{"", 24, ""},
        ShownCase{"\x1b[2J\t\r\n\x7f" "\xc3\xa9" "\0z"s, 24, ".[2J.......z"},
        ShownCase{"123456", 6, "123456"}, ShownCase{"1234567", 6, "123456..."}));
// clang-format on

// ---- fail ------------------------------------------------------------------

// What a program that fails shows: its standard output and standard error,
// both to one file so that their order shows too, and its end.
struct Ending {
    std::string shown;
    int status = -1;  // the exit status; -1 when it did not exit
};

// A global, because a handler given to atexit takes no arguments.
int exit_handler_runs_marker_fd = -1;

// Writes straight to the descriptor, past the stdio buffers, so the mark lands in the file at the
// moment the handler runs. exit runs handlers before it flushes the streams, so a message still
// buffered then would show up after the mark.
void mark_exit_handler_ran()
{
    const char mark[] = "<exit handler>";
    (void)!::write(exit_handler_runs_marker_fd, mark, sizeof mark - 1);
}

// Runs fail in a forked child, since it ends the process, and gathers from the parent what the
// child wrote and how it ended.
Ending run_failing(const char* before, int status, const std::string& message, bool to_stderr)
{
    // Has to be a writable array: mkstemp replaces the X's in place.
    char path[] = "/tmp/failure_test.XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) {
        ADD_FAILURE() << std::strerror(errno);
        return {};
    }
    // Text still buffered at the fork would be copied into the child and come out in the file as
    // well.
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Both streams now share one open file and one offset, so their writes follow each other
        // instead of overwriting.
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
        exit_handler_runs_marker_fd = fd;
        std::atexit(mark_exit_handler_ran);
        std::fputs(before, stdout);  // still in the buffer of standard output
        // Must not return, or the child would carry on with the parent's code below.
        fail(status, message, to_stderr ? stderr : stdout);
    }
    Ending ending;
    int wait_status = 0;
    if (child < 0 || waitpid(child, &wait_status, 0) != child) {
        ADD_FAILURE() << "fork or wait: " << std::strerror(errno);
    } else if (WIFEXITED(wait_status)) {
        // Reached only after a normal exit; a child killed by a signal keeps the -1. The system
        // passes on just the low 8 bits, hence 255 as the largest status in the cases.
        ending.status = WEXITSTATUS(wait_status);
    }
    char buffer[4096];
    ssize_t n;
    // The child's writes moved the shared offset to the end, where a plain read would find
    // nothing. pread takes its own offset, the number of bytes gathered so far, and the loop ends
    // at 0 or on an error.
    while ((n = pread(fd, buffer, sizeof buffer, static_cast<off_t>(ending.shown.size()))) > 0)
        ending.shown.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    unlink(path);
    return ending;
}

struct FailCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    const char* name;
    const char* before;
    int status;
    std::string message;
    bool to_stderr;
    // Everything in the file, including the newline that fail adds and the handler's mark. An
    // empty message still gives its newline.
    std::string shown;
};

class Fail : public ::testing::TestWithParam<FailCase> {};

TEST_P(Fail, ShowsTheMessageAfterWhatCameBeforeAndEndsWithTheStatus)
{
    const FailCase& c = GetParam();
    const Ending ending = run_failing(c.before, c.status, c.message, c.to_stderr);
    EXPECT_EQ(ending.status, c.status);
    EXPECT_EQ(ending.shown, c.shown);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Endings, Fail,
    ::testing::Values(
        FailCase{"fixed_message_on_standard_output", "Opening UDP Socket\n", 2,
                 "Unable to open udp connection", false,
                 "Opening UDP Socket\nUnable to open udp connection\n<exit handler>"},
        FailCase{"message_and_reason_lines", "", 4,
                 "cannot write file\ncannot write fout: No space left on device", false,
                 "cannot write file\ncannot write fout: No space left on device\n<exit handler>"},
        FailCase{"standard_error_after_what_standard_output_held", "12 records\n", 1,
                 "posdump: cannot open fout: No such file or directory", true,
                 "12 records\nposdump: cannot open fout: No such file or directory\n<exit handler>"},
        FailCase{"status_0", "", 0, "Terminating program", false, "Terminating program\n<exit handler>"},
        FailCase{"status_255", "", 255, "", false, "\n<exit handler>"}),
    [](const ::testing::TestParamInfo<FailCase>& info) { return std::string(info.param.name); });
// clang-format on

}  // namespace
