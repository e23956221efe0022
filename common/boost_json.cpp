// SPDX-License-Identifier: MIT
// Boost.JSON's compiled part, once for every program and test that reads JSON
// (Debian ships it as headers).
#include <boost/json/src.hpp>
