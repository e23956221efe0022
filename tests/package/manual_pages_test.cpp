// SPDX-License-Identifier: MIT
// The manual pages (packaging/man/*.scd, built into build/man/) against the
// programs that are built: every program has a page, the options its --help
// lists are those its page lists, and a program that takes no options has a
// page that says so and a --help that is no option at all. Every page built
// renders without a warning.
#include "tests/e2e/harness.h"
#include "tests/package/package_support.h"

#include <dirent.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using e2e::ExitStatus;
using package_test::run_command;
using package_test::shell_quoted;
using Options = std::set<std::string>;

// The programs built, "name=path,name=path,...".
struct BuiltProgram {
    std::string name, path;
};

void PrintTo(const BuiltProgram& p, std::ostream* out) { *out << p.name; }

std::vector<BuiltProgram> built_programs()
{
    std::vector<BuiltProgram> programs;
    std::stringstream list(BUILT_PROGRAMS);
    std::string item;
    while (std::getline(list, item, ',')) {
        const std::size_t equals = item.find('=');
        if (equals != std::string::npos)
            programs.push_back({item.substr(0, equals), item.substr(equals + 1)});
    }
    return programs;
}


std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string show(const Options& options)
{
    std::string text;
    for (const std::string& o : options)
        text += (text.empty() ? "" : " ") + o;
    return "{" + text + "}";
}

// One section of a scdoc page: from "# NAME" to the next "# " heading.
std::string page_section(const std::string& page, const std::string& name)
{
    const std::string heading = "# " + name + "\n";
    std::size_t start = page.find("\n" + heading);
    if (start == std::string::npos) return "";
    start += heading.size() + 1;
    const std::size_t end = page.find("\n# ", start);
    return page.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The options a page's OPTIONS section lists: entries are lines that begin
// with a bold option ("*--from* _ADDRESS_", "*-h*, *--help*").
Options page_options(const std::string& section)
{
    static const std::regex option(R"(\*(--?[A-Za-z][A-Za-z0-9-]*)\*)");
    Options options;
    std::istringstream lines(section);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("*-")) continue;
        for (std::sregex_iterator m(line.begin(), line.end(), option), end; m != end; ++m)
            options.insert((*m)[1]);
    }
    return options;
}

// The options a --help text lists: lines indented as the first option is that
// begin with a dash (a description that goes on below is indented further);
// the option names stand before the gap that opens the description
// ("  --from ADDRESS  show only ...", "  -h, --help  ...", "  -h,--help ...").
Options help_options(const std::string& help)
{
    static const std::regex option(R"((^|[\s,])(--?[A-Za-z][A-Za-z0-9-]*))");
    Options options;
    std::istringstream lines(help);
    std::string line;
    std::size_t option_indent = std::string::npos;
    while (std::getline(lines, line)) {
        const std::size_t text = line.find_first_not_of(" \t");
        if (text == 0 || text == std::string::npos || line[text] != '-') continue;
        if (option_indent == std::string::npos) option_indent = text;
        if (text != option_indent) continue;
        std::string names = line.substr(text);
        const std::size_t gap = names.find("  ");
        if (gap != std::string::npos) names.resize(gap);
        for (std::sregex_iterator m(names.begin(), names.end(), option), end; m != end; ++m)
            options.insert((*m)[2]);
    }
    return options;
}

std::string page_source(const std::string& program)
{
    return std::string(MAN_SOURCE_DIR) + "/" + program + ".1.scd";
}

class ProgramPage : public ::testing::TestWithParam<BuiltProgram> {};

TEST_P(ProgramPage, ListsTheOptionsOfHelp)
{
    const BuiltProgram& program = GetParam();
    const std::string page = read_text(page_source(program.name));
    ASSERT_FALSE(page.empty()) << "no manual page " << page_source(program.name);
    const std::string options_section = page_section(page, "OPTIONS");
    ASSERT_FALSE(options_section.empty()) << program.name << ": the page has no OPTIONS";
    const Options on_page = page_options(options_section);

    // Every program runs in a namespace of its own, without a card or a stack
    // configuration, from an empty folder.
    TestNet net = TestNet::lone();
    TempDir dir;
    auto run = [&](std::vector<std::string> args) {
        e2e::ProgramOptions options;
        options.path = program.path;
        options.args = std::move(args);
        options.netns = net.machine_ns;
        options.working_dir = dir.path();
        options.io = e2e::ProgramIo::null_input;
        auto p = std::make_unique<e2e::Program>(options);
        const ExitStatus status = p->wait_exit();
        return std::make_pair(status, p->output());
    };

    // Every program answers --help (possend and poslog with that alone).
    const auto [status, help] = run({"--help"});
    ASSERT_EQ(status, ExitStatus::exited(0)) << help;
    const Options in_help = help_options(help);
    ASSERT_FALSE(in_help.empty()) << "no options found in the --help of " << program.name << ":\n"
                                  << help;
    EXPECT_EQ(show(on_page), show(in_help))
        << program.name << ": the page's options (left) are not those of --help (right)";
    // The synopsis shows every option but help.
    const std::string synopsis = page_section(page, "SYNOPSIS");
    for (const std::string& option : on_page) {
        if (option == "-h" || option == "--help") continue;
        EXPECT_NE(synopsis.find("*" + option + "*"), std::string::npos)
            << program.name << ": " << option << " is missing from the SYNOPSIS";
    }
}

INSTANTIATE_TEST_SUITE_P(Built, ProgramPage, ::testing::ValuesIn(built_programs()),
                         [](const ::testing::TestParamInfo<BuiltProgram>& info) { return info.param.name; });

// Every page built, installed or not, renders cleanly.
TEST(ManualPages, RenderWithoutWarnings)
{
    DIR* dir = opendir(MAN_BUILD_DIR);
    ASSERT_NE(dir, nullptr) << MAN_BUILD_DIR;
    std::vector<std::string> pages;
    while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (std::regex_match(name, std::regex(R"(.+\.[15])")))
            pages.push_back(std::string(MAN_BUILD_DIR) + "/" + name);
    }
    closedir(dir);
    EXPECT_GE(pages.size(), built_programs().size() + 4) << "pages of the programs and the formats";
    for (const std::string& page : pages) {
        const auto result = run_command("LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l " + shell_quoted(page) +
                                        " 2>&1 >/dev/null");
        EXPECT_EQ(result.status, 0) << page;
        EXPECT_EQ(result.output, "") << page;
    }
}

// The option lists are read the way the tests above need them.
TEST(ManualPages, OptionReaders)
{
    EXPECT_EQ(show(help_options("usage: x [--from A]\n"
                                "Text with -dashes inside.\n"
                                "  --from ADDRESS  show only --this\n"
                                "  -h, --help      show this text\n"
                                "                  --not-an-option continued\n"
                                "  -r,--rate HZ    CLI11 style\n")),
              "{--from --help --rate -h -r}");
    EXPECT_EQ(show(page_options("*--csv*\n\tComma *-x* in text\n\n*-h*, *--help*\n\tShow.\n"
                                "*--*\n\tEnds the options.\n")),
              "{--csv --help -h}");
}

}  // namespace
