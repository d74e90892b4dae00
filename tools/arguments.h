// Command-line parsing: options of the GNU long form ("--name VALUE" or
// "--name=VALUE", "--" ends the options) mixed freely with positional
// arguments, and the parsers of the values the commands take.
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
    std::map<std::string, std::string> values;  // options given, "" for flags
    std::string error;                          // set when parsing failed
};

// Parses args against `known`. "-h" stands for "--help"; every command
// accepts "--help" whether or not `known` lists it. The last occurrence of an
// option wins. Returns false with `error` set for an unknown option or a
// missing value.
bool parse_args(const std::vector<std::string> &args, const std::vector<option_def> &known,
                parsed_args *out);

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
