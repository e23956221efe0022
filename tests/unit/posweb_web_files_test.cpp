// SPDX-License-Identifier: MIT
// The table of web/'s files built into posweb: every file of the folder, byte
// for byte, at its path and with its content type; nothing else matches.
#include "tools/posweb/web_files.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

// Binary mode keeps every byte as stored. A file that cannot be opened gives an empty string, not
// an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Names starting with a dot are left out, "." and ".." among them. A folder that cannot be opened
// gives an empty set.
std::set<std::string> names_in(const std::string& dir)
{
    std::set<std::string> names;
    DIR* d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') names.insert(e->d_name);
    ::closedir(d);
    return names;
}

std::string bytes_of(const WebFile& f) { return std::string(reinterpret_cast<const char*>(f.bytes), f.size); }

TEST(PoswebWebFiles, EveryFileOfTheFolderByteForByte)
{
    const std::set<std::string> names = names_in(POSWEB_WEB_DIR);
    // Stops the test on an empty listing, for which the loop below would check nothing.
    ASSERT_TRUE(names.count("index.html"));
    ASSERT_TRUE(names.count("dro.mjs"));
    // The loop finds files missing from the table; only this count shows an entry with no file
    // behind it.
    EXPECT_EQ(web_files_count, names.size());
    for (const std::string& name : names) {
        const std::string path = name == "index.html" ? "/" : "/" + name;
        const WebFile* f = find_web_file(path);
        ASSERT_NE(f, nullptr) << path;
        EXPECT_EQ(bytes_of(*f), read_file(std::string(POSWEB_WEB_DIR) + "/" + name)) << path;
        // A zero byte follows the content and is not counted in size.
        EXPECT_EQ(f->bytes[f->size], 0) << path;
    }
}

TEST(PoswebWebFiles, PathsAndContentTypes)
{
    struct Case {
        const char* target;
        const char* type;  // null: nothing served
    };
    // A query is ignored, so "/dro.mjs?v=1" finds "/dro.mjs"; otherwise the path must match
    // exactly, in case and slashes, and index.html answers only as "/".
    const Case cases[] = {
        {"/", "text/html; charset=utf-8"},
        {"/?from=10.0.0.5", "text/html; charset=utf-8"},
        {"/dro.mjs", "text/javascript; charset=utf-8"},
        {"/dro.mjs?v=1", "text/javascript; charset=utf-8"},
        {"/style.css", "text/css; charset=utf-8"},
        {"/index.html", nullptr},
        {"/DRO.mjs", nullptr},
        {"/dro.mjs/", nullptr},
        {"//dro.mjs", nullptr},
        {"/./dro.mjs", nullptr},
        {"/../web/dro.mjs", nullptr},
        {"/dro", nullptr},
        {"", nullptr},
        {"dro.mjs", nullptr},
    };
    for (const Case& c : cases) {
        const WebFile* f = find_web_file(c.target);
        if (!c.type) {
            EXPECT_EQ(f, nullptr) << c.target;
            continue;
        }
        // Ends the test here, since the next line reads through f.
        ASSERT_NE(f, nullptr) << c.target;
        EXPECT_STREQ(f->content_type, c.type) << c.target;
    }
}

}  // namespace
