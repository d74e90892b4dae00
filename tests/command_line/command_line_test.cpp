// The rules of every command line of the project, as one table of cases
// run against the shared parser.
#include "command_line.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using command_line::parse_mode;

// The options of a made-up program: "key" and "keys" share a prefix, as
// "--content-max-bytes" and "--content-max-stored-bytes" do.
const std::vector<command_line::option_spec> known = {
    {"out", true}, {"key", true}, {"keys", false}, {"json", false},
    {"help", false, 'h'}, {"verbose", false, 'v'}};

struct parse_case {
    const char *name;
    std::vector<std::string> args;
    parse_mode mode;
    std::vector<std::pair<std::string, std::string>> options;  // as parsed, in order
    std::vector<std::string> operands;
    const char *error;  // the message, null: parsed
};

const parse_case cases[] = {
    {"a value in either form", {"--out", "a", "--key=b"}, parse_mode::mixed,
     {{"out", "a"}, {"key", "b"}}, {}, nullptr},
    {"a value holding '=' or nothing", {"--out=a=b", "--key="}, parse_mode::mixed,
     {{"out", "a=b"}, {"key", ""}}, {}, nullptr},
    {"a value that looks like an option", {"--out", "--json", "--key", "-1"}, parse_mode::mixed,
     {{"out", "--json"}, {"key", "-1"}}, {}, nullptr},
    {"an abbreviation is refused", {"--ou", "a"}, parse_mode::mixed, {}, {},
     "unknown option '--ou'"},
    {"an abbreviation with its value", {"--ou=a"}, parse_mode::mixed, {}, {},
     "unknown option '--ou'"},
    {"an abbreviation of a flag", {"--jso"}, parse_mode::mixed, {}, {},
     "unknown option '--jso'"},
    {"an abbreviation of two names", {"--ke", "a"}, parse_mode::mixed, {}, {},
     "unknown option '--ke'"},
    {"a name that begins another is itself", {"--key", "a", "--keys"}, parse_mode::mixed,
     {{"key", "a"}, {"keys", ""}}, {}, nullptr},
    {"an unknown long option", {"--json", "--bogus=1"}, parse_mode::mixed, {{"json", ""}}, {},
     "unknown option '--bogus'"},
    {"an unknown short option", {"-x"}, parse_mode::mixed, {}, {}, "unknown option '-x'"},
    {"a single dash before a name", {"-out", "a"}, parse_mode::mixed, {}, {},
     "unknown option '-o'"},
    {"a missing value", {"--json", "--out"}, parse_mode::mixed, {{"json", ""}}, {},
     "option '--out' needs a value"},
    {"a value for a flag", {"--json=yes"}, parse_mode::mixed, {}, {},
     "option '--json' takes no value"},
    {"short flags, alone or together", {"-h", "-vh"}, parse_mode::mixed,
     {{"help", ""}, {"verbose", ""}, {"help", ""}}, {}, nullptr},
    {"an unknown flag among short flags", {"-vxh"}, parse_mode::mixed, {{"verbose", ""}}, {},
     "unknown option '-x'"},
    {"operands among options", {"a", "--json", "b", "-", "-1"}, parse_mode::mixed, {{"json", ""}},
     {"a", "b", "-", "-1"}, nullptr},
    {"\"--\" ends the options", {"--json", "--", "--out", "-h", "--"}, parse_mode::mixed,
     {{"json", ""}}, {"--out", "-h", "--"}, nullptr},
    {"a repeated option is kept each time", {"--out", "a", "--json", "--out=b"}, parse_mode::mixed,
     {{"out", "a"}, {"json", ""}, {"out", "b"}}, {}, nullptr},
    {"parsing stops at a subcommand", {"--json", "publish", "--out", "a", "--bogus", "--"},
     parse_mode::stop_at_subcommand, {{"json", ""}}, {"publish", "--out", "a", "--bogus", "--"},
     nullptr},
    {"\"--\" before a subcommand", {"--", "--json", "x"}, parse_mode::stop_at_subcommand, {},
     {"--json", "x"}, nullptr},
    {"an unknown option before a subcommand", {"--bogus", "publish"},
     parse_mode::stop_at_subcommand, {}, {}, "unknown option '--bogus'"},
    {"nothing at all", {}, parse_mode::stop_at_subcommand, {}, {}, nullptr},
};

TEST(CommandLine, every_program_reads_its_arguments_by_the_same_rules) {
    const int optind_before = optind;
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> args = c.args;
        command_line::parsed_command_line parsed;
        command_line::parse_error error;
        bool ok = command_line::parse(args, known, c.mode, &parsed, &error);
        EXPECT_EQ(ok, c.error == nullptr);
        EXPECT_EQ(error.message(), c.error ? c.error : "");
        std::vector<std::pair<std::string, std::string>> options;
        for (const auto &option : parsed.options) options.push_back({option.name, option.value});
        EXPECT_EQ(options, c.options);
        if (ok) {
            EXPECT_EQ(parsed.operands, c.operands);
        }
        // The caller's arguments are untouched, and getopt is left as found.
        EXPECT_EQ(args, c.args);
        EXPECT_EQ(optind, optind_before);
    }
}

TEST(CommandLine, the_last_of_a_repeated_option_wins_where_one_value_is_kept) {
    command_line::parsed_command_line parsed;
    command_line::parse_error error;
    ASSERT_TRUE(command_line::parse({"--out", "a", "--out=b"}, known, parse_mode::mixed, &parsed,
                                    &error));
    EXPECT_TRUE(parsed.has("out"));
    EXPECT_EQ(parsed.last("out"), "b");
    EXPECT_FALSE(parsed.has("key"));
    EXPECT_EQ(parsed.last("key"), "");
}

TEST(CommandLine, messages_show_the_option_as_the_caller_asks) {
    command_line::parsed_command_line parsed;
    command_line::parse_error error;
    ASSERT_FALSE(command_line::parse({"--\x1b[2J"}, known, parse_mode::mixed, &parsed, &error));
    EXPECT_EQ(error.kind, command_line::parse_error::unknown_option);
    auto shown = [](const std::string &text) { return "<" + std::to_string(text.size()) + ">"; };
    EXPECT_EQ(error.message(shown), "unknown option <6>");
}

}  // namespace
