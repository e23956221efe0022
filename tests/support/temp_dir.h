// SPDX-License-Identifier: MIT
// A folder of a test's own under /tmp, removed with all it holds when the
// test is done with it, pass or fail.
#pragma once

#include <string>

class TempDir {
public:
    // Creates a fresh folder; a test cannot go on without one, so a failure
    // ends the test program with the system's reason.
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // The path of `name` in the folder (nothing is created).
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};
