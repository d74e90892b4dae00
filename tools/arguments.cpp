#include "arguments.h"

#include <algorithm>

#include "base/names.h"
#include "output.h"

namespace tool {

namespace {

const option_def *find_option(const std::vector<option_def> &known, const std::string &name) {
    auto it = std::find_if(known.begin(), known.end(),
                           [&](const option_def &s) { return name == s.name; });
    return it == known.end() ? nullptr : &*it;
}

}  // namespace

bool parse_args(const std::vector<std::string> &args, const std::vector<option_def> &known,
                parsed_args *out) {
    static const option_def help_option{"help", false};
    bool options_ended = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string &arg = args[i];
        // "-" and negative numbers are operands, so that "-1" as a type
        // version is reported as a bad number rather than an unknown option.
        bool operand = arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9');
        if (options_ended || operand) {
            out->positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "-h") {
            out->values["help"] = "";
            continue;
        }
        if (arg.compare(0, 2, "--") != 0) {
            out->error = "unknown option " + shown_in_message(arg);
            return false;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inline_value = false;
        size_t eq = name.find('=');
        if (eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.erase(eq);
            inline_value = true;
        }
        const option_def *def = name == "help" ? &help_option : find_option(known, name);
        if (!def) {
            out->error = "unknown option " + shown_in_message("--" + name);
            return false;
        }
        if (def->takes_value && !inline_value) {
            if (i + 1 >= args.size()) {
                out->error = "option " + shown_in_message("--" + name) + " needs a value";
                return false;
            }
            value = args[++i];
        } else if (!def->takes_value && inline_value) {
            out->error = "option " + shown_in_message("--" + name) + " takes no value";
            return false;
        }
        out->values[name] = value;
    }
    return true;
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
    if (whole.empty() && fraction.empty()) return false;
    uint64_t ms = 0;
    for (char c : whole) {
        if (c < '0' || c > '9') return false;
        ms = ms * 10 + uint64_t(c - '0');
        if (ms > UINT32_MAX / 1000 + 1) return false;
    }
    ms *= 1000;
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
