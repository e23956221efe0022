// SPDX-License-Identifier: MIT
// posdump's decoding and lines as whole strings, for tests that compare them
// with what they expect; the product works on buffers (tools/posdump/log_records.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/posdump/log_records.h"

// A whole log at once: its records and the bytes left over.
struct DecodedLog {
    std::vector<PositionPacket> records;
    std::size_t left_over = 0;
};

inline DecodedLog decode_log(std::string_view bytes, bool dos_text)
{
    DecodedLog log;
    LogDecoder decoder(dos_text);
    decoder.feed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), log.records);
    log.left_over = decoder.finish(log.records);
    return log;
}

inline std::string record_line(std::uint64_t number, const PositionPacket& record)
{
    char line[record_line_size];
    return std::string(line, format_record_line(number, record, line, sizeof line));
}

inline std::string record_csv(std::uint64_t number, const PositionPacket& record)
{
    char line[record_line_size];
    return std::string(line, format_record_csv(number, record, line, sizeof line));
}

// One value as a record line shows it, without the blanks that align it.
inline std::string value_text(float value)
{
    const PositionPacket record{{value, 0.0f, 0.0f, 0.0f}};
    const std::string line = record_line(1, record);
    const std::string field = line.substr(8, line.size() - 8 - 3 * 14);
    return field.substr(field.find_first_not_of(' '));
}
