// SPDX-License-Identifier: MIT
// A test's own folder: made with mkdtemp, taken down depth first without
// following links, so that nothing outside it is ever removed.
#include "tests/support/temp_dir.h"

#include <ftw.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

TempDir::TempDir()
{
    char pattern[] = "/tmp/prtest-XXXXXX";
    if (!mkdtemp(pattern)) {
        std::fprintf(stderr, "TempDir: cannot create a folder under /tmp: %s\n", std::strerror(errno));
        std::abort();
    }
    path_ = pattern;
}

namespace {
int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    remove(path);
    return 0;
}
}  // namespace

TempDir::~TempDir()
{
    if (!path_.empty()) nftw(path_.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}
