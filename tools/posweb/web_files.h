// SPDX-License-Identifier: MIT
// The files of web/ (the page and its modules), embedded in the program when it
// is built (embed_file.cmake writes the table; see CMakeLists.txt), so that
// nothing is read from disk: each with the path it is served at, its content
// type and its bytes.
#pragma once

#include <cstddef>
#include <string_view>

struct WebFile {
    const char* path;          // "/" for index.html, else "/NAME"
    const char* content_type;  // from the name's extension
    const unsigned char* bytes;
    std::size_t size;
};

extern const WebFile web_files[];
extern const std::size_t web_files_count;

// The file served at a request target's path (its query aside: "/dro.mjs?v=2"
// is "/dro.mjs"), or null when none is. Only the table's exact paths match.
const WebFile* find_web_file(std::string_view target);
