// The query commands and the command line of asset-bundle, run as a child
// process on a sample layout in the test's private /var.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "private_var.h"
#include "tool_process.h"

namespace tool_test {
namespace {

const std::string internal_base = "/var/VodeviviVevazoda/VELKO/asset_bundle";
const std::string var_base = "/var/asset_bundle";

// The manifest is written first, which has to create `asset_dir` for mkdir(). mkdir() refuses a
// directory that exists, so each bundle can be laid out only once in a private /var; a further
// TEST_F in the same process would need its own names or a cleanup.
void bundle(const std::string &asset_dir, const std::string &manifest) {
    test_support::write_file(asset_dir + "/asset_bundle.mf", manifest);
    ASSERT_EQ(0, mkdir((asset_dir + "/active").c_str(), 0755)) << asset_dir;
}

class ToolQueries : public testing::Test {
protected:
    void SetUp() override {
        // maps in both areas: internal storage answers. voices only in /var.
        // fonts only of type version 2. odd"name: a name and a version that
        // need escaping (a control character and a byte that is not UTF-8).
        bundle(internal_base + "/maps",
               "content_version: 1.2.0\ntype_version: 3\ntype_id: maps\n");
        bundle(var_base + "/maps", "content_version: 1.1.0\ntype_version: 3\n");
        bundle(var_base + "/voices", "content_version: 2.0.1\ntype_version: 1\n");
        bundle(var_base + "/fonts", "content_version: 5.0\ntype_version: 2\n");
        bundle(var_base + "/odd\"name",
               "content_version: a\"b\\c\x01\xff\ntype_version: 4294967295\n");
    }
};

struct query_case {
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // stdout exactly
};

TEST_F(ToolQueries, answers_from_the_first_qualifying_area) {
    const std::vector<query_case> cases = {
        {{"active-dir", "maps", "3"}, 0, internal_base + "/maps/active\n"},
        {{"active-version", "maps", "3"}, 0, "1.2.0\n"},
        {{"active-dir", "voices", "1"}, 0, var_base + "/voices/active\n"},
        {{"active-version", "voices", "001"}, 0, "2.0.1\n"},
        {{"active-dir", "fonts", "3"}, 1, ""},
        {{"active-version", "fonts", "2"}, 0, "5.0\n"},
        {{"active-version", "weather", "1"}, 1, ""},
        {{"active-version", "--json", "maps", "3"}, 0,
         "{\"bundle\":\"maps\",\"type_version\":3,\"content_version\":\"1.2.0\"}\n"},
        {{"active-dir", "voices", "1", "--json"}, 0,
         "{\"bundle\":\"voices\",\"type_version\":1,\"active_dir\":\"" + var_base +
             "/voices/active\"}\n"},
        {{"active-dir", "fonts", "3", "--json"}, 1,
         "{\"bundle\":\"fonts\",\"type_version\":3,\"active_dir\":null}\n"},
        // Options before the command, "--", "--name=VALUE" keep their meaning.
        {{"--json", "active-version", "maps", "3"}, 0,
         "{\"bundle\":\"maps\",\"type_version\":3,\"content_version\":\"1.2.0\"}\n"},
        {{"active-version", "maps", "--", "3"}, 0, "1.2.0\n"},
        {{"active-version", "odd\"name", "4294967295", "--json"}, 0,
         "{\"bundle\":\"odd\\\"name\",\"type_version\":4294967295,"
         "\"content_version\":\"a\\\"b\\\\c\\u0001\\ufffd\"}\n"},
    };
    for (const query_case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += a + " ";
        SCOPED_TRACE(shown);
        // Every case is a process of its own, so nothing carries over from one to the next.
        finished f = run_tool(c.args);
        EXPECT_EQ(c.exit_code, f.exit_code) << f.err;
        EXPECT_EQ(c.out, f.out);
        // "None" is explained on stderr in the text form.
        if (c.exit_code == 1 && c.out.empty()) {
            // In the JSON form the null on stdout says it already; c.out is then not empty and
            // this check does not apply.
            EXPECT_NE(std::string::npos, f.err.find("no active")) << f.err;
        }
    }
}

// A usage error is one line and a hint to the help of the command.
TEST(ToolCommandLine, bad_arguments_exit_2_with_a_message_and_no_output) {
    // Beyond wrong counts and unknown words, these hold the rules of the parser: numbers are plain
    // decimal digits up to 4294967295, without sign, blank or 0x; options are not abbreviated
    // ("--on", "--time", "--jso"); and an option without a value takes none ("--once=yes").
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"active-dir", "maps"},
        {"active-dir", "maps", "3", "4"},
        {"active-dir", "maps", "4294967296"},
        {"active-dir", "maps", "-1"},
        {"active-dir", "maps", "+3"},
        {"active-dir", "maps", "0x10"},
        {"active-dir", "maps", " 3"},
        {"active-version", "maps", ""},
        {"active-version", "", "3"},
        {"active-version", "maps", "3", "--bogus"},
        {"check", "--timeout"},
        {"check", "--timeout", "soon"},
        {"check", "now"},
        {"watch", "maps"},
        {"watch", "maps", "3", "--activate", "3"},
        {"watch", "maps", "3", "--opaque", "-1"},
        {"watch", "maps", "3", "--once=yes"},
        {"watch", "maps", "3", "--on"},
        {"check", "--time", "5"},
        {"check", "--timeout=soon"},
        {"--bogus", "check"},
        {"--jso", "check"},
        {"-x", "check"},
        {"help", "frobnicate"},
        {"help", "check", "watch"},
        // Names the server refuses.
        {"active-dir", "..", "3"},
        {"active-version", ".", "3"},
        {"watch", "a/b", "3"},
        {"watch", std::string(256, 'n'), "3"},
        {"active-dir", "tab\there", "3"},
    };
    for (const auto &args : cases) {
        std::string shown;
        for (const std::string &a : args) shown += "[" + a + "] ";
        SCOPED_TRACE(shown);
        // No server runs for the check and watch cases, so their arguments have to be refused
        // before the tool waits for one.
        finished f = run_tool(args);
        EXPECT_EQ(2, f.exit_code);
        EXPECT_EQ("", f.out);
        size_t first_end = f.err.find('\n');
        ASSERT_NE(std::string::npos, first_end) << f.err;
        // The hint names the command when one was given before the error.
        const std::set<std::string> commands = {"active-dir", "active-version", "check",
                                                "help",       "status",         "watch"};
        // {"check", "now"} expects "Try 'asset-bundle check --help'.", while {"--jso", "check"}
        // expects the general hint, since the error comes before the command is reached.
        std::string command = !args.empty() && commands.count(args[0]) ? args[0] + " " : "";
        // All that follows the first line must equal the hint, so a message of two lines or any
        // further output fails.
        EXPECT_EQ("Try 'asset-bundle " + command + "--help'.\n", f.err.substr(first_end + 1))
            << f.err;
    }
}

TEST(ToolCommandLine, help_of_every_command_documents_its_usage_and_exit_codes) {
    // Help wins over what else is wrong: "active-version maps -h" lacks its type version, and
    // "watch --help --activate bogus" has a bad value after the option. "help -h" shows the
    // general text.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--help"}, "Usage: asset-bundle COMMAND"},
        {{"-h"}, "Usage: asset-bundle COMMAND"},
        {{"help"}, "Usage: asset-bundle COMMAND"},
        {{"help", "watch"}, "Usage: asset-bundle watch"},
        {{"help", "-h"}, "Usage: asset-bundle COMMAND"},
        {{"help", "--help"}, "Usage: asset-bundle COMMAND"},
        {{"active-dir", "--help"}, "Usage: asset-bundle active-dir"},
        {{"active-version", "maps", "-h"}, "Usage: asset-bundle active-version"},
        {{"check", "--help"}, "Usage: asset-bundle check"},
        {{"watch", "--help", "--activate", "bogus"}, "Usage: asset-bundle watch"},
        {{"status", "-h"}, "Usage: asset-bundle status"},
        {{"--json", "check", "--help"}, "Usage: asset-bundle check"},
    };
    for (const auto &[args, usage] : cases) {
        SCOPED_TRACE(usage);
        finished f = run_tool(args);
        EXPECT_EQ(0, f.exit_code);
        // Position 0 means that the output starts with the usage line.
        EXPECT_EQ(0u, f.out.find(usage)) << f.out;
        EXPECT_NE(std::string::npos, f.out.find("Exit codes:"));
        EXPECT_NE(std::string::npos, f.out.find("  2  bad arguments"));
        std::istringstream lines(f.out);
        // Keeps the help readable on a terminal of 80 columns. size() counts bytes, so a character
        // of several bytes would count more than once.
        for (std::string line; std::getline(lines, line);)
            EXPECT_LE(line.size(), 79u) << "wider than 79 columns: " << line;
    }
}

TEST(ToolCommandLine, the_tool_and_every_command_print_the_version) {
    // As with help, the version is printed even where arguments are missing, such as the type
    // version after "active-version maps".
    const std::vector<std::vector<std::string>> cases = {
        {"--version"}, {"--json", "--version"}, {"active-dir", "--version"},
        {"active-version", "maps", "--version"}, {"check", "--version"},
        {"status", "--version"}, {"watch", "--version"}, {"help", "--version"},
    };
    for (const auto &args : cases) {
        SCOPED_TRACE(args[0]);
        finished f = run_tool(args);
        EXPECT_EQ(0, f.exit_code) << f.err;
        EXPECT_EQ(0u, f.out.find("asset-bundle ")) << f.out;
        // The first newline must be the last character. For empty output both sides would be the
        // largest size_t and agree, so it is the line above that catches that case.
        EXPECT_EQ(f.out.size() - 1, f.out.find('\n')) << "one line: " << f.out;
    }
}

// Outside text that could drive a terminal (C0, DEL, C1 control characters,
// bytes that are not UTF-8) reaches stderr only escaped, as in JSON.
TEST(ToolCommandLine, human_output_escapes_control_characters_of_outside_text) {
    struct escape_case {
        std::vector<std::string> args;
        int exit_code;
        const char *shown;
    };
    const std::vector<escape_case> cases = {
        {{"frob\x1b]0;title\x07"}, 2, "\"frob\\u001b]0;title\\u0007\""},
        {{"active-dir", "\xc2\x9b" "2J", "3"}, 1, "\"\\u009b2J\""},
        {{"active-version", "maps\xff", "3"}, 1, "\"maps\\ufffd\""},
        {{"watch", "a\x7f", "3"}, 2, "\"a\\u007f\""},
        {{"check", "--timeout", "\x1b[2J"}, 2, "\"\\u001b[2J\""},
        {{"check", "--\x1b[2J"}, 2, "\"--\\u001b[2J\""},
    };
    for (const escape_case &c : cases) {
        SCOPED_TRACE(c.shown);
        finished f = run_tool(c.args);
        EXPECT_EQ(c.exit_code, f.exit_code) << f.err;
        EXPECT_NE(std::string::npos, f.err.find(c.shown)) << f.err;
        // The check above shows only that the escaped form is there. This one makes sure that none
        // of the raw bytes appears anywhere else in stderr.
        for (const char *raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b", "\xff"})
            EXPECT_EQ(std::string::npos, f.err.find(raw)) << f.err;
    }
}

}  // namespace
}  // namespace tool_test
