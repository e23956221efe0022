// SPDX-License-Identifier: MIT
#include "tools/posweb/web_files.h"

// Cuts the target at its first '?', if any, and scans the embedded table for an exact match.
const WebFile* find_web_file(std::string_view target)
{
    const std::string_view path = target.substr(0, target.find('?'));
    for (std::size_t i = 0; i < web_files_count; ++i)
        if (path == web_files[i].path) return &web_files[i];
    return nullptr;
}
