// SPDX-License-Identifier: MIT
#include "tests/package/package_support.h"

#include "common/position_endpoint.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>

namespace package_test {

namespace {

// Network byte order, as the Ethernet, IPv4 and UDP headers want it. Only the low 16 bits of v are
// kept, so a caller with a wider value splits it first, as udp_frame does with the source address.
void put16be(Bytes& out, unsigned v)
{
    out.push_back(static_cast<unsigned char>(v >> 8));
    out.push_back(static_cast<unsigned char>(v));
}

// Little-endian whatever the host: the capture file's own headers and the floats of a datagram
// both go through here.
void put32le(Bytes& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The IPv4 header checksum over the header's 16-bit words.
unsigned ip_checksum(const unsigned char* header, std::size_t size)
{
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i + 1 < size; i += 2)
        sum += static_cast<std::uint32_t>(header[i] << 8 | header[i + 1]);
    // Fold the carries back into the low 16 bits until none is left. For the default source and a
    // 16-byte payload the words add up to 0x5434e, which folds to 0x4353; its complement 0xbcac is
    // the checksum.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return ~sum & 0xffff;
}

// One whole frame: 14 bytes of Ethernet, 20 of IPv4 and 8 of UDP before the payload, so a 16-byte
// payload makes 58 bytes. The length fields have 16 bits, which limits a payload to 65507 bytes.
Bytes udp_frame(const Bytes& payload, std::uint32_t source)
{
    Bytes frame;
    // Ethernet: to everyone, from a locally administered address, IPv4.
    for (int i = 0; i < 6; ++i)
        frame.push_back(0xff);
    for (unsigned char b : {0x02, 0x00, 0x00, 0x00, 0x00, 0x01})
        frame.push_back(b);
    put16be(frame, 0x0800);
    // IPv4, 20 bytes, no options, TTL 254, UDP.
    const std::size_t ip_start = frame.size();
    frame.push_back(0x45);
    frame.push_back(0);
    put16be(frame, static_cast<unsigned>(20 + 8 + payload.size()));
    put16be(frame, 0);       // identification
    put16be(frame, 0x4000);  // don't fragment
    frame.push_back(254);
    frame.push_back(17);
    // Must be zero while the sum is taken; the two bytes at offset 10 of the header are filled in
    // once the addresses are in place.
    put16be(frame, 0);  // checksum, below
    put16be(frame, source >> 16);
    put16be(frame, source & 0xffff);
    put16be(frame, 0xffff);
    put16be(frame, 0xffff);
    const unsigned checksum = ip_checksum(frame.data() + ip_start, 20);
    frame[ip_start + 10] = static_cast<unsigned char>(checksum >> 8);
    frame[ip_start + 11] = static_cast<unsigned char>(checksum);
    // UDP from 1001 to 1001, checksum 0 as the sender sends it.
    put16be(frame, 1001);
    put16be(frame, 1001);
    // The UDP length counts its own 8-byte header: 24 for a 16-byte payload.
    put16be(frame, static_cast<unsigned>(8 + payload.size()));
    put16be(frame, 0);
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

// Keeps empty parts, also at the ends, so the count is always one more than the separators: "a||"
// gives "a", "" and "". dissect_fields relies on this to count the fields of a frame in which some
// are absent.
std::vector<std::string> split(const std::string& line, char separator)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = line.find(separator, start);
        // For the last part end is npos, and substr cuts the huge count down to what is left.
        parts.push_back(line.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

bool write_udp_pcap(const std::string& path, const std::vector<Bytes>& payloads, std::uint32_t source,
                    std::size_t snap)
{
    Bytes file;
    put32le(file, 0xa1b2c3d4);  // microsecond time stamps, little-endian file
    file.push_back(2);
    file.push_back(0);  // version 2.4
    file.push_back(4);
    file.push_back(0);
    put32le(file, 0);      // time zone
    put32le(file, 0);      // accuracy
    put32le(file, static_cast<std::uint32_t>(snap));  // snap length
    put32le(file, 1);      // Ethernet
    // Any fixed start will do; each frame is stamped one second after the one before, so the times
    // rise in the order of the payloads.
    std::uint32_t second = 1'800'000'000;
    for (const Bytes& payload : payloads) {
        const Bytes frame = udp_frame(payload, source);
        const std::size_t kept = std::min(frame.size(), snap);
        put32le(file, second++);
        put32le(file, 0);
        // The bytes kept come first, then the length on the wire. With snap 50 a 58-byte frame is
        // recorded as 50 of 58, which is how a reader knows that it was cut.
        put32le(file, static_cast<std::uint32_t>(kept));
        put32le(file, static_cast<std::uint32_t>(frame.size()));
        file.insert(file.end(), frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(kept));
    }
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
    // fclose comes first so that the file is closed even after a short write; it also flushes, so
    // a disk that fills up only then still gives false.
    return std::fclose(f) == 0 && written;
}

Dissection dissect(const std::string& capture, const std::string& lua_script,
                   const std::string& installed_plugin)
{
    // The order here must match the members of DissectedFrame, which are filled by position below.
    // The indices 0 to 7 exist because dissect_fields keeps only rows with as many fields as were
    // asked.
    const FieldRows rows =
        dissect_fields(capture, lua_script, installed_plugin,
                       {"ip.src", "posreadout.length", "posreadout.x", "posreadout.y", "posreadout.z", "posreadout.w",
                        "posreadout.trailing", "_ws.expert.message"});
    Dissection dissection;
    dissection.output = rows.output;
    if (!rows.ok) return dissection;
    for (const std::vector<std::string>& f : rows.rows)
        dissection.frames.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7]});
    dissection.ok = true;
    return dissection;
}

FieldRows dissect_fields(const std::string& capture, const std::string& lua_script,
                         const std::string& installed_plugin, const std::vector<std::string>& fields)
{
    std::string tshark = "tshark -n -r " + shell_quoted(capture);
    if (!lua_script.empty()) tshark += " -X " + shell_quoted("lua_script:" + lua_script);
    // The separator is quoted because the shell would take a bare | as a pipe. occurrence=f prints
    // only the first value of a field that occurs several times in a frame, so a row keeps one
    // value per field.
    tshark += " -Y udp -T fields -E separator='|' -E occurrence=f";
    for (const std::string& field : fields)
        tshark += " -e " + field;
    std::string command = tshark + " 2>&1";
    if (!lua_script.empty() && !installed_plugin.empty()) {
        // In a mount namespace of its own, gone with the command, the installed
        // copy reads as an empty file.
        const std::string plugin = shell_quoted(installed_plugin);
        // The plugin's path is quoted once for the inner sh, and the whole script again for the
        // outer shell. exec puts tshark in the place of that sh, so the status is tshark's own; a
        // mount that fails ends with 1 and tshark never runs.
        command = "unshare --mount sh -c " +
                  shell_quoted("if [ -e " + plugin + " ]; then mount --bind /dev/null " + plugin +
                               " || exit 1; fi; exec " + tshark) +
                  " 2>&1";
    }
    const CommandResult result = run_command(command);
    FieldRows rows;
    rows.output = result.output;
    if (result.status != 0) return rows;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        // tshark's warning that it runs as root; any other message is a fault.
        if (line.starts_with("Running as user")) continue;
        std::vector<std::string> f = split(line, '|');
        // Standard error is mixed into the output, so a message with another number of fields ends
        // up here. ok stays false, though the rows read so far remain.
        if (f.size() != fields.size()) return rows;
        rows.rows.push_back(std::move(f));
    }
    rows.ok = true;
    return rows;
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

std::vector<std::string> unit_values(const std::string& unit_text, const std::string& key)
{
    std::vector<std::string> values;
    // The "=" is part of the match and the key must open the line: "ExecStart" does not pick up
    // ExecStartPre=, and a line commented out with # is passed over. Sections are not told apart.
    for (const std::string& line : lines_of(unit_text))
        if (line.starts_with(key + "=")) values.push_back(line.substr(key.size() + 1));
    return values;
}

std::vector<std::string> setpriv_as_service(const std::string& unit_text, unsigned user)
{
    const std::vector<std::string> ambient = unit_values(unit_text, "AmbientCapabilities");
    if (ambient.size() != 1) return {};
    // "CAP_NET_BIND_SERVICE CAP_NET_ADMIN" -> "-all,+net_bind_service,+net_admin"
    std::string caps = "-all";
    std::istringstream names(ambient[0]);
    std::string name;
    while (names >> name) {
        if (!name.starts_with("CAP_")) return {};
        caps += ",+";
        for (char c : name.substr(4))
            caps += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // The same set goes to all three: the kernel lets a capability be ambient only while it is
    // also inheritable, and the bounding set keeps the program from gaining others.
    return {"--reuid=" + std::to_string(user),
            "--regid=" + std::to_string(user),
            "--clear-groups",
            "--inh-caps=" + caps,
            "--ambient-caps=" + caps,
            "--bounding-set=" + caps,
            "--no-new-privs",
            "--"};
}

DefaultOptions default_options(const std::string& text, const std::string& variable)
{
    // The raw string has a delimiter of its own because the pattern itself contains )". The
    // variable goes in as part of the expression, so it must be a plain name. Group 1 is empty for
    // a line in force and "#" for an example; "# " with a space matches neither.
    const std::regex line("^(#?)" + variable + R"re(="([^"]*)"$)re");
    DefaultOptions found;
    for (const std::string& l : lines_of(text)) {
        std::smatch m;
        if (std::regex_match(l, m, line))
            (m[1].length() == 0 ? found.in_force : found.examples).push_back(m[2]);
    }
    return found;
}

std::vector<std::string> words(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        out.push_back(word);
    return out;
}

std::pair<e2e::ExitStatus, std::string> run_alone(const std::string& path,
                                                  const std::vector<std::string>& args)
{
    // The program is declared last and so destroyed first, while its folder and its namespace
    // still exist.
    TestNet net = TestNet::lone();
    TempDir dir;
    e2e::ProgramOptions options;
    options.path = path;
    options.args = args;
    options.netns = net.machine_ns;
    options.working_dir = dir.path();
    options.io = e2e::ProgramIo::null_input;
    e2e::Program program(options);
    const e2e::ExitStatus status = program.wait_exit();
    return {status, program.output()};
}

std::string sysctl_file_value(const std::string& text, const std::string& key)
{
    // The dots of the key are escaped to match only themselves: net.core.rmem_max becomes
    // net\.core\.rmem_max.
    const std::regex setting("^\\s*" + std::regex_replace(key, std::regex("\\."), "\\.") +
                             "\\s*=\\s*(\\S*)\\s*$");
    std::string value;
    for (const std::string& line : lines_of(text)) {
        std::smatch m;
        // A later line for the same key replaces the earlier one.
        if (std::regex_match(line, m, setting)) value = m[1];
    }
    return value;
}

::testing::AssertionResult has_receive_area_of_the_limit(const std::string& netns, const std::string* output)
{
    const std::size_t asked = position_receive_area_bytes;
    // The leading "0" turns a file that cannot be read into a limit of 0, where stoul would throw
    // on an empty text; the number is still read as decimal.
    const std::size_t limit = std::stoul("0" + read_text("/proc/sys/net/core/rmem_max"));
    const std::size_t granted = std::min(asked, limit);
    const auto sockets = run_command("ip netns exec " + shell_quoted(netns) +
                                     " ss -u -a -m -n 'sport = :1001' 2>&1");
    // The comma closes the number, so that a longer one with the same first digits does not match.
    // A limit of 212992 below what is asked gives "rb425984,".
    const std::string rb = "rb" + std::to_string(2 * granted) + ",";
    if (sockets.output.find(rb) == std::string::npos)
        return ::testing::AssertionFailure() << "not " << rb << " (asked " << asked << ", net.core.rmem_max "
                                             << limit << "):\n"
                                             << sockets.output;
    if (!output) return ::testing::AssertionSuccess() << sockets.output;
    const bool said = output->find("Receive area: the kernel granted " + std::to_string(granted) + " of the " +
                                  std::to_string(asked) + " bytes asked") != std::string::npos;
    // Wrong either way: the line present with the full area, or missing with a smaller one.
    if (said != (granted < asked))
        return ::testing::AssertionFailure() << (said ? "a shortfall told of the full area:\n"
                                                      : "no word of the smaller area:\n")
                                             << *output;
    return ::testing::AssertionSuccess() << sockets.output;
}

std::string output_with_receive_area(e2e::Program& logger)
{
    const std::size_t limit = std::stoul("0" + read_text("/proc/sys/net/core/rmem_max"));
    // Wait only where the line is due; otherwise the wait could only run out.
    if (limit < position_receive_area_bytes) {
        EXPECT_TRUE(logger.wait_for_output("Receive area: the kernel granted"));
    }
    return logger.output();
}

Bytes position_bytes(float x, float y, float z, float w)
{
    Bytes bytes;
    for (float v : {x, y, z, w}) {
        std::uint32_t bits;
        // Copies the bit pattern, not the value: 1.0f is 0x3f800000 and goes out as 00 00 80 3f.
        std::memcpy(&bits, &v, 4);
        put32le(bytes, bits);
    }
    return bytes;
}

bool shows_float(const std::string& field, float value)
{
    if (field.empty()) return false;
    char* end = nullptr;
    const double shown = std::strtod(field.c_str(), &end);
    // The whole field must be a number; text after it counts as no match.
    if (end == field.c_str() || *end != '\0') return false;
    // Six significant digits: within half a unit of the sixth.
    const double v = static_cast<double>(value);
    // Zero has no logarithm to take the unit from, so it must be shown exactly.
    if (v == 0.0) return shown == 0.0;
    // The unit of the sixth digit: 1234.567 has its first digit at 10^3, so the unit is 0.01 and
    // "1234.57" passes, being within 0.005. The factor below leaves a little room for rounding in
    // the doubles.
    const double unit = std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 5);
    return std::fabs(shown - v) <= unit / 2 * 1.0001;
}

}  // namespace package_test
