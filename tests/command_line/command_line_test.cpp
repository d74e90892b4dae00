// The rules of every command line of the project, as one table of cases
// run against the shared parser.
#include "command_line.h"

#include <getopt.h>
#include <gtest/gtest.h>

#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

using command_line::parse_mode;

// The options of a made-up program: "key" and "keys" share a prefix, as
// "--content-max-bytes" and "--content-max-stored-bytes" do.
const std::vector<command_line::option_rule> known = {
    {"out", true}, {"key", true}, {"keys", false}, {"json", false},
    {"help", false, 'h'}, {"verbose", false, 'v'}};

// A case: the arguments, split at spaces; what is parsed, as NAME=VALUE
// words in order; the operands; the message of the error, null: parsed.
struct parse_case {
    const char *args;
    parse_mode mode;
    const char *options;
    const char *operands;
    const char *error;
};

constexpr parse_mode mixed = parse_mode::mixed;
constexpr parse_mode subcommand = parse_mode::stop_at_subcommand;

const parse_case cases[] = {
    // Both forms of a value; a value may hold "=", be empty, look like an option.
    {"--out a --key=b", mixed, "out=a key=b", "", nullptr},
    {"--out=a=b --key=", mixed, "out=a=b key=", "", nullptr},
    {"--out --json --key -1", mixed, "out=--json key=-1", "", nullptr},
    // Abbreviations are refused, also of one option only, and with a value.
    {"--ou a", mixed, "", "", "unknown option '--ou'"},
    {"--ou=a", mixed, "", "", "unknown option '--ou'"},
    {"--jso", mixed, "", "", "unknown option '--jso'"},
    {"--ke a", mixed, "", "", "unknown option '--ke'"},
    // A name that begins another is itself.
    {"--key a --keys", mixed, "key=a keys=", "", nullptr},
    {"--json --bogus=1", mixed, "json=", "", "unknown option '--bogus'"},
    {"-x", mixed, "", "", "unknown option '-x'"},
    {"-out a", mixed, "", "", "unknown option '-o'"},
    {"--json --out", mixed, "json=", "", "option '--out' needs a value"},
    {"--json=yes", mixed, "", "", "option '--json' takes no value"},
    // Short flags, alone or together.
    {"-h -vh", mixed, "help= verbose= help=", "", nullptr},
    {"-vxh", mixed, "verbose=", "", "unknown option '-x'"},
    // Operands among options; "-" and negative numbers are operands.
    {"a --json b - -1", mixed, "json=", "a b - -1", nullptr},
    {"--json -- --out -h --", mixed, "json=", "--out -h --", nullptr},
    // A repeated option is kept each time, in order.
    {"--out a --json --out=b", mixed, "out=a json= out=b", "", nullptr},
    // Parsing stops at a subcommand: the rest is its own.
    {"--json publish --out a --bogus --", subcommand, "json=", "publish --out a --bogus --",
     nullptr},
    {"-- --json x", subcommand, "", "--json x", nullptr},
    {"--bogus publish", subcommand, "", "", "unknown option '--bogus'"},
    {"", subcommand, "", "", nullptr},
};

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

TEST(CommandLine, every_program_reads_its_arguments_by_the_same_rules) {
    const int optind_before = optind;
    for (const parse_case &c : cases) {
        SCOPED_TRACE(c.args);
        const std::vector<std::string> args = words(c.args);
        command_line::parsed_command_line parsed;
        command_line::parse_error error;
        bool ok = command_line::parse(args, known, c.mode, &parsed, &error);
        EXPECT_EQ(ok, c.error == nullptr);
        EXPECT_EQ(error.message(), c.error ? c.error : "");
        std::string options;
        for (const auto &option : parsed.options)
            options += (options.empty() ? "" : " ") + option.name + "=" + option.value;
        EXPECT_EQ(options, c.options);
        if (ok) {
            EXPECT_EQ(parsed.operands, words(c.operands));
        }
        // The caller's arguments are untouched, and getopt is left as found.
        EXPECT_EQ(args, words(c.args));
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

}  // namespace
