// SPDX-License-Identifier: MIT
// The files around a program under test: the simulated card's encoder input,
// and what a program wrote.
#pragma once

#include "tests/e2e/timeouts.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace e2e {

// Bytes of a file or a datagram.
using Bytes = std::vector<unsigned char>;

// The live input file of COUNTER_CARD=sim:PATH: four little-endian int32 edge
// counts (channels 1 to 4). Changed in place while the sender runs.
class EncoderFile {
public:
    explicit EncoderFile(std::string path, std::int32_t x = 0, std::int32_t y = 0, std::int32_t z = 0,
                         std::int32_t w = 0);
    ~EncoderFile();
    EncoderFile(const EncoderFile&) = delete;
    EncoderFile& operator=(const EncoderFile&) = delete;

    void set_counts(std::int32_t x, std::int32_t y, std::int32_t z, std::int32_t w);
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

// The whole file as bytes (empty when it cannot be read).
Bytes read_bytes(const std::string& path);

// Waits until the file at path holds at least `size` bytes, woken by the
// kernel's notice of every change in its folder (inotify).
::testing::AssertionResult wait_for_file_size(const std::string& path, std::size_t size,
                                              Timeout timeout = default_timeout);

// Waits until the file at path ends with the bytes `end` (a record written
// last), woken the same way.
::testing::AssertionResult wait_for_file_end(const std::string& path, const Bytes& end,
                                             Timeout timeout = default_timeout);

}  // namespace e2e
