// SPDX-License-Identifier: MIT
#include "tools/command_line.h"

#include "base/failure.h"

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// The tools' help: their own usage line first, then CLI11's description,
// positionals, options and footer. An option shows only its value's name as
// the tool gave it ("--rate HZ"): what is required, what needs what and the
// range of a value are the usage line's and the description's to say, in the
// tool's words, never in the library's notation ("REQUIRED", "Needs:",
// "HZ:INT in [1 - 60]").
class ToolHelp : public CLI::Formatter {
public:
    explicit ToolHelp(const char* usage_line) : usage_line_(usage_line) {}

    std::string make_option_opts(const CLI::Option* option) const override
    {
        if (!option->get_option_text().empty()) return " " + option->get_option_text();
        if (option->get_type_size() == 0 || option->get_type_name().empty()) return {};
        return " " + option->get_type_name();
    }

    std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override
    {
        std::string out = usage_line_;
        out += '\n';
        out += app->get_description();
        out += make_positionals(app);
        out += make_groups(app, mode);
        out += '\n';
        out += app->get_footer();
        out += '\n';
        return out;
    }

private:
    const char* usage_line_;
};

// CLI11 starts the message of an error with one option's name and ": "
// ("--from: 1 required ADDRESS missing"): the option, or null.
const CLI::Option* option_named_in(const CLI::App& app, const std::string& message)
{
    const std::size_t colon = message.find(": ");
    if (colon == std::string::npos) return nullptr;
    const std::string name = message.substr(0, colon);
    for (const CLI::Option* option : app.get_options())
        if (option->check_name(name)) return option;
    return nullptr;
}

std::string lower_case(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// A check adds its description to the name of the option's value
// ("HZ:INT in [1 - 60]"); the help shows the name alone.
void drop_check_descriptions(CLI::App& app)
{
    for (CLI::Option* option : app.get_options()) {
        for (int i = 0;; ++i) {
            try {
                option->get_validator(i)->description("");
            } catch (const CLI::OptionNotFound&) {
                break;
            }
        }
    }
}

}  // namespace

ToolCommandLine::ToolCommandLine(const char* name, const char* usage_line, const char* description,
                                 const char* footer)
    : app_(description, name), name_(name), usage_line_(usage_line)
{
    app_.formatter(std::make_shared<ToolHelp>(usage_line));
    app_.get_formatter()->column_width(20);
    app_.set_help_flag("-h,--help", "show this text");
    app_.footer(footer);
    app_.allow_extras();
    app_.option_defaults()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);  // the last one given holds
}

std::vector<std::string> ToolCommandLine::parse(int argc, char** argv)
{
    drop_check_descriptions(app_);
    try {
        app_.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::fputs(app_.help().c_str(), stdout);
        std::exit(std::fflush(stdout) == 0 ? 0 : 1);
    } catch (const CLI::ArgumentMismatch& e) {
        // An option that takes a value came last, or with an empty one.
        const CLI::Option* option = option_named_in(app_, e.what());
        if (option != nullptr && std::strstr(e.what(), "missing") != nullptr)
            bad_argument("missing " + lower_case(option->get_type_name()) + " after", option->get_name());
        bad_usage(e.what());
    } catch (const CLI::ValidationError& e) {
        // Our own checks say what is wrong with the value in a sentence that
        // names it ("not an IPv4 address: '198.18.1'"); CLI11's own (a range)
        // speak of "Value 0" alone, so the option goes before them:
        // "--rate: value 0 not in range 1 to 60".
        std::string message = e.what();
        if (const CLI::Option* option = option_named_in(app_, message); option != nullptr) {
            std::string check = message.substr(message.find(": ") + 2);
            const bool libraries_own = !check.empty() && std::isupper(static_cast<unsigned char>(check[0]));
            if (libraries_own)
                check = option->get_name() + ": " + lower_case(check.substr(0, 1)) + check.substr(1);
            message = check;
        }
        bad_usage(message);
    } catch (const CLI::ParseError& e) {
        bad_usage(e.what());
    }
    std::vector<std::string> rest;
    for (const std::string& argument : app_.remaining())
        if (argument != "--") rest.push_back(argument);
    return rest;
}

void ToolCommandLine::bad_usage(std::string_view message) const
{
    // The usage line ends in its own line feed, which fail() gives.
    const std::string_view usage(usage_line_);
    std::string text = name_;
    text += ": ";
    text += message;
    text += '\n';
    text += usage.substr(0, usage.ends_with('\n') ? usage.size() - 1 : usage.size());
    fail(exit_bad_usage, text, stderr);
}

void ToolCommandLine::bad_argument(std::string_view what, std::string_view argument) const
{
    std::string message(what);
    message += " '";
    message += argument;
    message += "'";
    bad_usage(message);
}

bool parse_ipv4_address(std::string_view text, std::uint32_t& address)
{
    char copy[INET_ADDRSTRLEN];
    if (text.size() >= sizeof copy) return false;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    in_addr parsed{};
    if (inet_pton(AF_INET, copy, &parsed) != 1) return false;
    address = ntohl(parsed.s_addr);
    return true;
}

CLI::Validator ipv4_address_check()
{
    return CLI::Validator(
        [](std::string& text) {
            std::uint32_t address = 0;
            return parse_ipv4_address(text, address) ? std::string() : "not an IPv4 address: '" + text + "'";
        },
        "", "IPv4 address");
}

CLI::Option* add_from_option(CLI::App& app, std::uint32_t& address, bool& given)
{
    return app
        .add_option_function<std::string>(
            "--from",
            [&address, &given](const std::string& text) { given = parse_ipv4_address(text, address); },
            "show only the sender with this IPv4 address")
        ->type_name("ADDRESS")
        ->check(ipv4_address_check())
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
}
