// SPDX-License-Identifier: MIT
#include "tools/posdump/log_statuses.h"

#include <cstring>

#include "common/log_files.h"

// Turns the status file into a list of timed statuses, and lets a cursor walk that list beside the
// records to tell what their numbers meant. A line that is too long, lacks its line feed or is not
// digits, a space and a status is counted and left out. The cursor holds a pointer to the list,
// which must outlive it.
std::vector<StatusAt> read_status_file(std::FILE* file, std::uint64_t* skipped)
{
    std::vector<StatusAt> out;
    std::uint64_t bad = 0;
    char line[status_line_most + 2];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        std::size_t n = std::strlen(line);
        if (n == 0 || line[n - 1] != '\n') {
            // Longer than a line can be: skipped to its end.
            ++bad;
            int c;
            while ((c = std::fgetc(file)) != EOF && c != '\n') {
            }
            continue;
        }
        line[--n] = '\0';
        std::uint64_t ns = 0;
        std::size_t i = 0;
        for (; i < n && i < 20 && line[i] >= '0' && line[i] <= '9'; ++i)
            ns = ns * 10 + static_cast<std::uint64_t>(line[i] - '0');
        StatusAt s;
        s.ns = ns;
        if (i == 0 || i >= n || line[i] != ' ' || !read_status(std::string_view(line + i + 1, n - i - 1), s.status).empty()) {
            ++bad;
            continue;
        }
        out.push_back(s);
    }
    if (skipped != nullptr) *skipped = bad;
    return out;
}

StatusMeaning meaning_of(const SenderStatus& s)
{
    StatusMeaning m;
    m.known = true;
    m.run = s.run;
    m.millimetres = s.millimetres;
    m.diameter = s.diameter;
    for (int a = 0; a < axis_count; ++a)
        m.zeroed[a] = s.zeroed[a];
    return m;
}

// Moves forward only, so successive calls need times that do not go back. A status stamped exactly
// ns already counts.
StatusMeaning StatusCursor::at(std::uint64_t ns)
{
    if (statuses_ == nullptr) return current_;
    while (next_ < statuses_->size() && (*statuses_)[next_].ns <= ns)
        current_ = meaning_of((*statuses_)[next_++].status);
    return current_;
}
