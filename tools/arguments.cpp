/*
 * Turns a command's words into a parsed_args and checks single values. read_command_args adds help
 * and version to the caller's option rules, runs command_line::parse, fills *out and answers those
 * two options itself, so a command goes on only when it gets -1. The two number parsers write
 * their result only on success.
 */
#include "arguments.h"

#include <cstdio>

#include "base/names.h"
#include "command_line.h"
#include "exit_codes.h"
#include "output.h"
#include "usage.h"

namespace tool {

int read_command_args(const std::string &command, const std::vector<std::string> &args,
                      const std::vector<option_def> &known, parsed_args *out) {
    std::vector<command_line::option_rule> rules = {{"help", false, 'h'}, {"version", false}};
    for (const option_def &def : known) rules.push_back({def.name, def.takes_value});
    command_line::parsed_command_line parsed;
    command_line::parse_error error;
    if (!command_line::parse(args, rules, command_line::parse_mode::mixed, &parsed, &error))
        return usage_error(command, error.message(shown_in_message));
    for (const command_line::given_option &option : parsed.options)
        out->values[option.name] = option.value;
    out->positionals = parsed.operands;
    // Both tests follow a successful parse, so a bad option gives the usage error even beside
    // --help; help wins over version.
    if (has_option(*out, "help")) {
        std::fputs(command_usage(command), stdout);
        return EXIT_OK;
    }
    if (has_option(*out, "version")) return print_version();
    return -1;
}

bool has_option(const parsed_args &args, const std::string &name) {
    return args.values.count(name) != 0;
}

bool check_bundle_name(const std::string &name, std::string *error) {
    std::string why;
    if (ab_server::is_valid_bundle_name(name, &why)) return true;
    *error = "the bundle name " + shown_in_message(name) + " is not valid: " + why;
    return false;
}

bool parse_uint32(const std::string &text, uint32_t *value) {
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > UINT32_MAX) return false;
    }
    *value = uint32_t(v);
    return true;
}

bool parse_seconds_ms(const std::string &text, uint32_t *milliseconds) {
    size_t dot = text.find('.');
    std::string whole = text.substr(0, dot);
    std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
    // One side of the point may be empty, not both: "5." and ".5" pass, "." does not.
    if (whole.empty() && fraction.empty()) return false;
    uint64_t ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        ms = ms * 10 + uint64_t(c - '0');
        // Keeps ms small enough for the steps below. The bound is 4294968, one above the largest
        // whole second, so 4294968 passes here and the final range test rejects it.
        if (ms > UINT32_MAX / 1000 + 1) return false;
    }
    ms *= 1000;
    // The weight goes 100, 10, 1, then 0: "0.2567" adds 200 + 50 + 6 + 0 and gives 256.
    uint64_t place = 100;
    for (char c : fraction) {
        if (c < '0' || c > '9') return false;
        ms += uint64_t(c - '0') * place;
        place /= 10;
    }
    if (ms > UINT32_MAX) return false;
    *milliseconds = uint32_t(ms);
    return true;
}

}  // namespace tool
