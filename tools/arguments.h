// The command line of one command: its options (the project's rules,
// command_line.h: "--name VALUE" or "--name=VALUE", full names only, "--"
// ends the options) mixed freely with its operands, and the parsers of the
// values the commands take.
#ifndef ASSET_BUNDLE_TOOL_ARGUMENTS_H
#define ASSET_BUNDLE_TOOL_ARGUMENTS_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tool {

struct option_def {
    const char *name;  // without the leading "--"
    bool takes_value;
};

struct parsed_args {
    std::vector<std::string> positionals;
    std::map<std::string, std::string> values;  // options given, "" for flags; the last wins
};

// Reads the arguments of `command` (those after its name) against `known`.
// Every command takes --help (-h) and --version as well. Returns -1 when the
// command goes on with *out filled; otherwise the exit code, once the
// command's help, the version or a usage error (one line and a hint) is
// printed.
int read_command_args(const std::string &command, const std::vector<std::string> &args,
                      const std::vector<option_def> &known, parsed_args *out);

bool has_option(const parsed_args &args, const std::string &name);

// A bundle name the server accepts (the server's own rules: 1 to 255 bytes,
// no "/", not "." or "..", no control character). On false, *error says why.
bool check_bundle_name(const std::string &name, std::string *error);

// A decimal number without sign, space or prefix that fits 32 bits
// ("007" is 7).
bool parse_uint32(const std::string &text, uint32_t *value);

// A duration in seconds as a plain decimal ("5", "0.25"), at most 4294967.295
// so that it fits an unsigned 32-bit count of milliseconds; digits past the
// third decimal place are dropped.
bool parse_seconds_ms(const std::string &text, uint32_t *milliseconds);

}  // namespace tool

#endif
