// SPDX-License-Identifier: MIT
#include "common/status_datagram.h"

#include <boost/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <new>

namespace json = boost::json;

namespace {

// Each axis's compensation: L linear, T table, R reversal, in this order; "-" none.
constexpr const char* comp_names[] = {"-", "L", "T", "LT", "R", "LR", "TR", "LTR"};

// A byte above 0x7f fails whether char is signed (it is negative) or unsigned (it is above 0x7e).
bool printable(char c) { return c >= 0x20 && c <= 0x7e; }

// Appends without ever passing the end of out; `at` may end past it, which
// the caller takes as "too long".
struct Writer {
    char* out;
    std::size_t size;
    std::size_t at = 0;

    // Counts every character but stores only those that fit, so `at` ends as the length the whole
    // text needs: ten characters into a size of 8 leave it at 10.
    void text(std::string_view s)
    {
        for (char c : s) {
            if (at < size) out[at] = c;
            ++at;
        }
    }
    // Without a precision to_chars gives the shortest text that reads back as the same value of
    // type T. The type matters: 0.1f is written as 0.1, but the same value widened to double would
    // come out with many more digits.
    template <typename T>
    void number(T value)
    {
        char digits[32];
        const auto done = std::to_chars(digits, digits + sizeof digits, value);
        text(std::string_view(digits, static_cast<std::size_t>(done.ptr - digits)));
    }
    // digits_most counts significant digits, not decimals: with 6 of them 1234.5678 is written as
    // 1234.57.
    void number(double value, int digits_most)
    {
        char digits[32];
        const auto done = std::to_chars(digits, digits + sizeof digits, value, std::chars_format::general, digits_most);
        text(std::string_view(digits, static_cast<std::size_t>(done.ptr - digits)));
    }
    // Nothing is escaped, so s must hold no quote or backslash; set_status_title and read_object
    // keep both out of the titles they store.
    void quoted(std::string_view s)
    {
        text("\"");
        text(s);
        text("\"");
    }
};

// Fills from the last digit backwards, four bits a step, and keeps the leading zeros: 0x1f becomes
// 000000000000001f, the 16 lowercase digits read_run insists on.
void write_hex(Writer& w, std::uint64_t value)
{
    char digits[16];
    for (int i = 15; i >= 0; --i, value >>= 4)
        digits[i] = "0123456789abcdef"[value & 0xf];
    w.quoted(std::string_view(digits, sizeof digits));
}

// ---- reading ----------------------------------------------------------------

const json::value* member(const json::object& o, std::string_view key, std::string& error)
{
    const json::value* v = o.if_contains(key);
    if (v == nullptr) error = "no \"" + std::string(key) + "\"";
    return v;
}

// On success `out` points into the parsed value and is no copy, so it may be used only while that
// value lives; read_object copies the title out before it returns.
bool read_string(const json::object& o, std::string_view key, std::string_view& out, std::string& error)
{
    const json::value* v = member(o, key, error);
    if (v == nullptr) return false;
    if (!v->is_string()) {
        error = "\"" + std::string(key) + "\" is not a string";
        return false;
    }
    out = v->get_string();
    return true;
}

// One of `names`; its index in `index`.
template <std::size_t N>
bool read_name(const json::object& o, std::string_view key, const char* const (&names)[N], int& index,
               std::string& error)
{
    std::string_view s;
    if (!read_string(o, key, s, error)) return false;
    for (std::size_t i = 0; i < N; ++i)
        if (s == names[i]) {
            index = static_cast<int>(i);
            return true;
        }
    error = "\"" + std::string(key) + "\" is not one of its names";
    return false;
}

// Takes each kind of number the parser can give, so 200 and 200.5 both arrive as doubles; any
// other kind of value leaves `out` as it was.
bool to_number(const json::value& v, double& out)
{
    if (v.is_int64()) out = static_cast<double>(v.get_int64());
    else if (v.is_uint64()) out = static_cast<double>(v.get_uint64());
    else if (v.is_double()) out = v.get_double();
    else return false;
    return std::isfinite(out);
}

bool read_whole(const json::object& o, std::string_view key, std::uint64_t most, std::uint64_t& out,
                std::string& error)
{
    const json::value* v = member(o, key, error);
    if (v == nullptr) return false;
    // Boost.JSON keeps a whole number as int64 when it fits and as uint64 above that, hence the
    // two branches. The sign is tested before the cast, which would turn -1 into
    // 18446744073709551615. A number written as 5.0 is a double and is refused by both.
    if (v->is_int64() && v->get_int64() >= 0 && static_cast<std::uint64_t>(v->get_int64()) <= most) {
        out = static_cast<std::uint64_t>(v->get_int64());
        return true;
    }
    if (v->is_uint64() && v->get_uint64() <= most) {
        out = v->get_uint64();
        return true;
    }
    error = "\"" + std::string(key) + "\" is not a whole number 0.." + std::to_string(most);
    return false;
}

// An array of exactly n finite numbers, each above 0 when `positive`.
bool read_numbers(const json::object& o, std::string_view key, std::size_t n, bool positive, double* out,
                  std::string& error)
{
    const json::value* v = member(o, key, error);
    if (v == nullptr) return false;
    const std::string what = "\"" + std::string(key) + "\" is not " + std::to_string(n) +
                             (positive ? " numbers above 0" : " numbers");
    if (!v->is_array() || v->get_array().size() != n) {
        error = what;
        return false;
    }
    // `out` is filled as the loop goes, so after a refusal it may already hold some of the new
    // numbers.
    for (std::size_t i = 0; i < n; ++i)
        if (!to_number(v->get_array()[i], out[i]) || (positive && !(out[i] > 0))) {
            error = what;
            return false;
        }
    return true;
}

bool read_positive(const json::object& o, std::string_view key, double& out, std::string& error)
{
    const json::value* v = member(o, key, error);
    if (v == nullptr) return false;
    if (to_number(*v, out) && out > 0) return true;
    error = "\"" + std::string(key) + "\" is not a number above 0";
    return false;
}

bool read_run(const json::object& o, std::uint64_t& run, std::string& error)
{
    std::string_view s;
    if (!read_string(o, "run", s, error)) return false;
    run = 0;
    bool fine = s.size() == 16;
    for (char c : s) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (digit < 0) fine = false;
        // A wrong character has digit -1, masked here to 15; the result does not matter then, as
        // fine is already false. The same holds for the digits a longer text pushes out at the
        // top.
        run = run << 4 | static_cast<std::uint64_t>(digit & 0xf);
    }
    if (!fine) error = "\"run\" is not 16 hexadecimal digits";
    return fine;
}

bool read_comp(const json::object& o, std::uint8_t (&comp)[axis_count], std::string& error)
{
    const json::value* v = member(o, "comp", error);
    if (v == nullptr) return false;
    if (v->is_array() && v->get_array().size() == axis_count) {
        bool fine = true;
        for (int a = 0; a < axis_count && fine; ++a) {
            const json::value& e = v->get_array()[static_cast<std::size_t>(a)];
            // Each entry has to earn it anew by matching a name; the first one that does not ends
            // the outer loop.
            fine = false;
            for (std::uint8_t k = 0; k < std::size(comp_names); ++k)
                if (e.is_string() && e.get_string() == comp_names[k]) {
                    // The index doubles as a set of bits, 1 for L, 2 for T and 4 for R: "LR" is
                    // entry 5, which is 1 + 4.
                    comp[a] = k;
                    fine = true;
                }
        }
        if (fine) return true;
    }
    error = "\"comp\" is not 4 compensation names (-, L, T, LT, R, LR, TR, LTR)";
    return false;
}

// The order within these lists counts: read_object takes index 1 as XYZW, mm and diameter. The
// index of w_unit is checked but not kept.
constexpr const char* axes_names[] = {"XY", "XYZW"};
constexpr const char* unit_names[] = {"in", "mm"};
constexpr const char* w_unit_names[] = {"own"};
constexpr const char* y_names[] = {"radius", "diameter"};

// Returns the first error met, or an empty text when all members were read. Some readers write
// straight into s, so after an error it may be half filled; read_status therefore passes a status
// of its own and not the caller's.
std::string read_object(const json::object& o, SenderStatus& s)
{
    std::string error;
    std::uint64_t version = 0, sequence = 0, max_rate = 0;
    int axes = 0, unit = 0, w_unit = 0, y = 0;
    std::string_view title;
    double counts[3] = {0, 0, 0}, w_counts = 0;
    // The version comes first, so that a text of another version is reported as that and not by
    // some member it lacks or writes differently.
    if (!read_whole(o, "v", 1'000'000, version, error)) return error;
    if (version != static_cast<std::uint64_t>(status_version))
        return "version " + std::to_string(version) + " is not understood (this reads version " +
               std::to_string(status_version) + ")";
    if (!read_run(o, s.run, error) || !read_whole(o, "seq", 0xffffffffu, sequence, error) ||
        !read_string(o, "title", title, error) || !read_name(o, "axes", axes_names, axes, error) ||
        !read_name(o, "unit", unit_names, unit, error) || !read_name(o, "w_unit", w_unit_names, w_unit, error) ||
        !read_name(o, "y", y_names, y, error) || !read_numbers(o, "zeroed", axis_count, false, s.zeroed, error) ||
        !read_numbers(o, "counts_per_inch", 3, true, counts, error) ||
        !read_positive(o, "w_counts_per_unit", w_counts, error) ||
        !read_comp(o, s.comp, error) || !read_whole(o, "max_rate", 0xffffffffu, max_rate, error))
        return error;
    // Must come before the copy below: it bounds the bytes that go into s.title, with the
    // terminating zero at index status_title_most at the furthest.
    if (title.size() > status_title_most) return "\"title\" is longer than " + std::to_string(status_title_most);
    for (char c : title)
        if (!printable(c) || c == '"' || c == '\\') return "\"title\" holds a character it may not";
    std::memcpy(s.title, title.data(), title.size());
    s.title[title.size()] = '\0';
    // Nothing is lost in this cast or in that of max_rate: read_whole let neither pass 0xffffffff.
    s.sequence = static_cast<std::uint32_t>(sequence);
    s.four_axes = axes == 1;
    s.millimetres = unit == 1;
    s.diameter = y == 1;
    s.max_rate = static_cast<std::uint32_t>(max_rate);
    // Out of range becomes what the sender never writes, and so is refused
    // when the text is compared with its written form.
    for (int a = 0; a < 3; ++a)
        s.counts_per_inch[a] = counts[a] <= 2147483647.0 ? static_cast<std::int32_t>(counts[a]) : -1;
    // The bound lies just under the largest float, about 3.4028e38, so the conversion stays in
    // range.
    s.w_counts_per_unit = w_counts <= 3.4e38 ? static_cast<float>(w_counts) : -1.0f;
    return "";
}

}  // namespace

void set_status_title(SenderStatus& status, std::string_view line)
{
    // Only the end is trimmed: "Mill 2\r\n" becomes "Mill 2", while blanks in front stay.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' || line.back() == '\t'))
        line.remove_suffix(1);
    const std::size_t n = std::min(line.size(), status_title_most);
    for (std::size_t i = 0; i < n; ++i) {
        const char c = line[i];
        // Replaced and not dropped, so the length holds: a tab, a quote or a backslash inside the
        // line becomes '?', and read_object will accept the title.
        status.title[i] = printable(c) && c != '"' && c != '\\' ? c : '?';
    }
    status.title[n] = '\0';
}

// The order of the keys and the form of each number written here are the format itself:
// read_status writes what it has read through this function and compares, so a change here also
// changes which texts are accepted. The text gets no terminating zero; the length returned is its
// only end.
std::size_t write_status(const SenderStatus& s, char (&out)[status_datagram_most])
{
    Writer w{out, sizeof out};
    w.text("{\"v\":");
    w.number(status_version);
    w.text(",\"run\":");
    write_hex(w, s.run);
    w.text(",\"seq\":");
    w.number(s.sequence);
    w.text(",\"title\":");
    w.quoted(s.title);
    w.text(",\"axes\":");
    w.quoted(s.four_axes ? "XYZW" : "XY");
    w.text(",\"unit\":");
    w.quoted(status_unit_name(s));
    w.text(",\"w_unit\":\"own\",\"y\":");
    w.quoted(s.diameter ? "diameter" : "radius");
    w.text(",\"zeroed\":[");
    for (int a = 0; a < axis_count; ++a) {
        if (a > 0) w.text(",");
        w.number(s.zeroed[a], status_zeroed_digits);
    }
    w.text("],\"counts_per_inch\":[");
    for (int a = 0; a < 3; ++a) {
        if (a > 0) w.text(",");
        w.number(s.counts_per_inch[a]);
    }
    w.text("],\"w_counts_per_unit\":");
    w.number(s.w_counts_per_unit);
    w.text(",\"comp\":[");
    for (int a = 0; a < axis_count; ++a) {
        if (a > 0) w.text(",");
        // The mask keeps the index within the eight names whatever comp holds.
        w.quoted(comp_names[s.comp[a] & 7]);
    }
    w.text("],\"max_rate\":");
    w.number(s.max_rate);
    w.text("}");
    // Bounded by its fields (a title of status_title_most, numbers of at most
    // 24 characters): far below the most; the cut is a guard, never a form.
    return w.at <= sizeof out ? w.at : sizeof out;
}

std::string read_status(std::string_view text, SenderStatus& status)
{
    if (text.size() > status_datagram_most)
        return "longer than " + std::to_string(status_datagram_most) + " bytes";
    // Stricter than JSON, which allows line feeds and tabs between values.
    for (char c : text)
        if (!printable(c)) return "holds a byte that is not printable ASCII";
    // Everything the parse may hold lives here: a forged datagram cannot make
    // it take more (a 512-byte text holds at most 256 values).
    alignas(std::max_align_t) unsigned char room[32768];
    // With the null resource behind it the parser cannot turn to the heap: once room is used up
    // the next request throws bad_alloc, caught below. Declared before the parsed value, which has
    // to be gone before this memory is.
    json::monotonic_resource resource(room, sizeof room, json::get_null_resource());
    json::parse_options options;
    options.max_depth = 3;
    SenderStatus read;
    try {
        boost::system::error_code ec;
        const json::value value = json::parse(json::string_view(text.data(), text.size()), ec, &resource, options);
        if (ec) return "not JSON (" + ec.message() + ")";
        if (!value.is_object()) return "not a JSON object";
        if (std::string error = read_object(value.get_object(), read); !error.empty()) return error;
    } catch (const std::bad_alloc&) {
        return "too many values";
    }
    // Each key once, in its order, each number in its shortest form: only the
    // one form written is read, so that no two receivers can read a forged
    // status two ways (a key given twice, say).
    char again[status_datagram_most];
    const std::size_t n = write_status(read, again);
    // This also refuses what the readers let through: counts_per_inch of 2.5 is stored as 2 and
    // written as 2, an unknown key is missing from the written text, and 1e3 for a whole count
    // comes back as 1000.
    if (std::string_view(again, n) != text) return "not in the form the sender writes (a key twice, blanks, ...)";
    // The only place the caller's status is written; every refusal above leaves it as it was.
    status = read;
    return "";
}
