// SPDX-License-Identifier: MIT
// The page posweb serves at "/": web/index.html, embedded in the program when
// it is built (see CMakeLists.txt), so that nothing is read from disk.
#pragma once

#include <cstddef>

extern const unsigned char posweb_page[];
extern const std::size_t posweb_page_size;
