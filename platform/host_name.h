// SPDX-License-Identifier: MIT
// This host's name, as the programs name themselves to a broker or a browser.
#pragma once

#include <string>

// This host's name; "localhost" when it has none.
std::string host_name();
