// SPDX-License-Identifier: MIT
// What the tests of the package and of the files around the programs share:
// a small pcap writer, and tshark's view of a capture through the position
// datagram's dissector.
#pragma once

#include "tests/e2e/harness.h"
#include "tests/support/run_command.h"
#include "tests/support/shell_quote.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace package_test {

using Bytes = std::vector<unsigned char>;

// The shared short commands of tests/support.
using ::CommandResult;
using ::run_command;

// The shared shell quoting of tests/support.
using ::shell_quoted;

// Writes a capture file (classic pcap, Ethernet) of UDP datagrams from
// source:1001 to 255.255.255.255:1001, one frame per payload, as a sender on
// the segment would put them on the wire; of each frame the file keeps at most
// `snap` bytes (a capture's snap length, as tshark -s takes it).
bool write_udp_pcap(const std::string& path, const std::vector<Bytes>& payloads,
                    std::uint32_t source = 0xC612FA01 /* 198.18.250.1 */, std::size_t snap = 65535);

// The dissector's fields of every UDP frame of the capture, decoded by tshark;
// with lua_script the dissector is loaded from there (and a copy installed at
// installed_plugin is hidden from that tshark: Wireshark refuses to register
// one protocol twice), else tshark finds it among its plugins. Fields of a frame, in this order (empty when
// absent): ip.src, posreadout.length, posreadout.x, .y, .z, .w, posreadout.trailing, _ws.expert.message.
struct DissectedFrame {
    std::string source, length, x, y, z, w, trailing, expert;
};
struct Dissection {
    bool ok = false;
    std::string output;  // tshark's own output, for a failure message
    std::vector<DissectedFrame> frames;
};
Dissection dissect(const std::string& capture, const std::string& lua_script,
                   const std::string& installed_plugin = "");

// The same for any fields, each frame a row of them in the order asked.
struct FieldRows {
    bool ok = false;
    std::string output;
    std::vector<std::vector<std::string>> rows;
};
FieldRows dissect_fields(const std::string& capture, const std::string& lua_script,
                         const std::string& installed_plugin, const std::vector<std::string>& fields);

// The text of a file; empty when it cannot be read.
std::string read_text(const std::string& path);

// The lines of a text, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// The values a unit file gives a key, in order (keys may repeat).
std::vector<std::string> unit_values(const std::string& unit_text, const std::string& key);

// The arguments of setpriv(1) that run a program the way a unit with
// DynamicUser= runs it: as `user` (standing for the service's own user), with
// exactly the unit's AmbientCapabilities=, no other groups and no new
// privileges; "--" ends them, the program follows. Empty when the unit has not
// exactly one AmbientCapabilities= line of CAP_ names.
std::vector<std::string> setpriv_as_service(const std::string& unit_text, unsigned user);

// The values a variable takes in an /etc/default file: the one in force
// (VARIABLE="..." uncommented) and the examples (#VARIABLE="..."), in order.
struct DefaultOptions {
    std::vector<std::string> in_force, examples;
};
DefaultOptions default_options(const std::string& text, const std::string& variable);

// The words of an unquoted variable, as systemd splits $VARIABLE on an ExecStart= line.
std::vector<std::string> words(const std::string& text);

// A program with these arguments in a network namespace of its own, from an
// empty folder, without a stack configuration or a keyboard; its exit status
// and what it wrote (standard output and error).
std::pair<e2e::ExitStatus, std::string> run_alone(const std::string& path,
                                                  const std::vector<std::string>& args);

// The value a sysctl file (sysctl.d(5)) gives a key; empty when it gives none.
std::string sysctl_file_value(const std::string& text, const std::string& key);

// The receive area the kernel gave the socket of UDP port 1001 in the
// namespace (ss's "rb", twice what was granted), checked against what the
// receivers ask (position_receive_area_bytes) and what the sysctl
// net.core.rmem_max allows a program without CAP_NET_ADMIN: the area is the
// smaller of the two. With `output` (a program's output, poslog's) the
// "Receive area:" line must stand there exactly when the area is smaller than
// asked.
::testing::AssertionResult has_receive_area_of_the_limit(const std::string& netns,
                                                         const std::string* output = nullptr);

// The logger's output once it has told of its receive area: where
// net.core.rmem_max is below the area asked, its "Receive area:" line is
// waited for (its console's own thread writes it, so it may come after the
// logger waits for datagrams); else the output as it is.
std::string output_with_receive_area(e2e::Program& logger);

// The little-endian bytes of four floats, as the datagram carries them.
Bytes position_bytes(float x, float y, float z, float w);

// True when a field as tshark prints it (six significant digits) shows the value.
bool shows_float(const std::string& field, float value);

}  // namespace package_test
