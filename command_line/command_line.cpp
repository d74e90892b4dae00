#include "command_line.h"

#include <getopt.h>

#include <mutex>

namespace command_line {

namespace {

// getopt_long keeps its state in globals (optind, optarg, and a pointer into
// the argument being read): one parse at a time.
std::mutex getopt_mutex;

// Operands that begin with "-": "-" itself (by custom, the standard input)
// and negative numbers, so that "-1" as a number is reported as a bad number
// rather than as an unknown option.
bool is_operand(const std::string &arg) {
    return arg.size() < 2 || arg[0] != '-' || (arg[1] >= '0' && arg[1] <= '9');
}

const option_rule *find_rule(const std::vector<option_rule> &known, const std::string &name) {
    for (const option_rule &rule : known)
        if (rule.name == name) return &rule;
    return nullptr;
}

// "--name=value" -> "name".
std::string spelled_name(const std::string &arg) {
    size_t equals = arg.find('=');
    return arg.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
}

// getopt_long for the length of one parse, left as it was found. It starts
// afresh (optind = 0 makes glibc forget a previous scan) and is made to
// forget this one at the end, so that no pointer into the parse's copies of
// the arguments outlives them.
class getopt_session {
public:
    explicit getopt_session(const std::string &optstring)
        : optstring_(optstring), saved_optind_(optind), saved_opterr_(opterr),
          saved_optopt_(optopt), saved_optarg_(optarg) {
        opterr = 0;  // the caller words the messages
        restart();
    }
    ~getopt_session() {
        restart();
        optind = saved_optind_;
        opterr = saved_opterr_;
        optopt = saved_optopt_;
        optarg = saved_optarg_;
    }
    getopt_session(const getopt_session &) = delete;
    getopt_session &operator=(const getopt_session &) = delete;

private:
    // A scan of no arguments with the parse's own option string: glibc sets
    // up its state (the in-order mode that the leading "-" asks for, no
    // argument half read) and leaves optind at 1.
    void restart() {
        static char program[] = "";
        char *no_arguments[] = {program, nullptr};
        optind = 0;
        getopt_long(1, no_arguments, optstring_.c_str(), nullptr, nullptr);
    }

    std::string optstring_;
    int saved_optind_, saved_opterr_, saved_optopt_;
    char *saved_optarg_;
};

}  // namespace

std::string parse_error::message(std::string (*shown)(const std::string &)) const {
    std::string name = shown ? shown(option) : "'" + option + "'";
    switch (kind) {
    case unknown_option: return "unknown option " + name;
    case missing_value: return "option " + name + " needs a value";
    case unexpected_value: return "option " + name + " takes no value";
    case none: break;
    }
    return std::string();
}

bool parsed_command_line::has(const std::string &name) const {
    for (const given_option &option : options)
        if (option.name == name) return true;
    return false;
}

std::string parsed_command_line::last(const std::string &name) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
        if (it->name == name) return it->value;
    return std::string();
}

bool parse(const std::vector<std::string> &args, const std::vector<option_rule> &known,
           parse_mode mode, parsed_command_line *out, parse_error *error) {
    *error = parse_error{};
    // getopt_long reads from a copy: the caller's strings and their order
    // stay as they are whatever it does.
    std::vector<std::string> copies(args);
    std::string program;
    std::vector<char *> argv{program.data()};
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int argc = static_cast<int>(copies.size()) + 1;

    std::vector<option> long_options;
    // "-": in order, without moving operands; ":": a missing value is told
    // apart from an unknown option. Short options are flags.
    std::string optstring = "-:";
    for (const option_rule &rule : known) {
        long_options.push_back(
            {rule.name.c_str(), rule.takes_value ? required_argument : no_argument, nullptr, 0});
        if (rule.short_name != 0) optstring += rule.short_name;
    }
    long_options.push_back({nullptr, 0, nullptr, 0});

    auto fail = [&](parse_error::kind_t kind, const std::string &option) {
        error->kind = kind;
        error->option = option;
        return false;
    };

    std::lock_guard<std::mutex> lock(getopt_mutex);
    getopt_session session(optstring);
    bool in_group = false;  // inside "-ab", between two of its flags
    for (;;) {
        const int at = optind;  // the argument getopt_long reads next
        if (!in_group) {
            if (at >= argc) return true;
            const std::string &arg = copies[at - 1];
            // After "--", or from a subcommand on, the rest is left as it is.
            if (arg == "--" || (is_operand(arg) && mode == parse_mode::stop_at_subcommand)) {
                size_t first = size_t(arg == "--" ? at : at - 1);
                out->operands.insert(out->operands.end(), args.begin() + first, args.end());
                return true;
            }
            if (is_operand(arg)) {
                out->operands.push_back(arg);
                ++optind;
                continue;
            }
        }
        const bool long_form = !in_group && copies[at - 1].compare(0, 2, "--") == 0;
        int c = getopt_long(argc, argv.data(), optstring.c_str(), long_options.data(), nullptr);
        if (c == -1) return true;
        if (long_form) {
            std::string name = spelled_name(copies[at - 1]);
            const option_rule *rule = find_rule(known, name);
            // getopt_long takes a unique prefix for the whole name (and
            // prefers the name itself); here only the name itself counts.
            if (rule == nullptr) return fail(parse_error::unknown_option, "--" + name);
            if (c == ':') return fail(parse_error::missing_value, "--" + name);
            if (c == '?') return fail(parse_error::unexpected_value, "--" + name);
            out->options.push_back({rule->name, rule->takes_value ? optarg : ""});
            continue;
        }
        in_group = optind == at;
        if (c == '?' || c == ':')
            return fail(parse_error::unknown_option, std::string("-") + char(optopt));
        for (const option_rule &rule : known)
            if (rule.short_name == c) out->options.push_back({rule.name, ""});
    }
}

}  // namespace command_line
