// The command-line rules of every program of the project, on getopt_long:
// long options as "--name VALUE" or "--name=VALUE", spelled out in full (no
// abbreviation); short options are single flags ("-h"); "--" ends the
// options; "-" and negative numbers ("-1") are operands. An option given
// twice is kept twice, in order. The parser never prints and never changes
// the caller's strings.
#ifndef ASSET_BUNDLE_COMMAND_LINE_H
#define ASSET_BUNDLE_COMMAND_LINE_H

#include <string>
#include <vector>

namespace command_line {

struct option_rule {
    std::string name;      // the long name, without "--"
    bool takes_value;      // false: a flag
    char short_name = 0;   // a flag's one-letter form ("-h"), 0: none
};

// Where the options end.
enum class parse_mode {
    mixed,               // options and operands in any order ("watch NAME --once 3")
    stop_at_subcommand,  // at the first operand, a subcommand: it and all after
                         // it are left as they are, for the subcommand to read
};

struct given_option {
    std::string name;   // the option's long name, also when given in short form
    std::string value;  // "" for a flag
};

struct parse_error {
    enum kind_t { none, unknown_option, missing_value, unexpected_value };
    kind_t kind = none;
    std::string option;  // as spelled, without "=VALUE": "--ke", "-x"

    // "unknown option X", "option X needs a value", "option X takes no
    // value", with X as `shown` gives the option (by default in quotes).
    std::string message(std::string (*shown)(const std::string &) = nullptr) const;
};

struct parsed_command_line {
    std::vector<given_option> options;  // in the order given
    // mixed: every operand, in order; stop_at_subcommand: the subcommand and
    // all the arguments after it, unparsed.
    std::vector<std::string> operands;

    bool has(const std::string &name) const;
    // The value of the last occurrence, "" when not given.
    std::string last(const std::string &name) const;
};

// Parses `args` (without the program's name). False, with *error set, at the
// first argument that breaks the rules; *out then holds what came before.
bool parse(const std::vector<std::string> &args, const std::vector<option_rule> &known,
           parse_mode mode, parsed_command_line *out, parse_error *error);

}  // namespace command_line

#endif
