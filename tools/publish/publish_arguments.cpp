/*
 * Turns the command line into a publish_arguments, or prints help, a version or a usage error and
 * yields the exit code. One table, `commands`, drives both the parsing and the help: options_of
 * flattens a command's entry, adding the content limits where they apply, and both
 * read_publish_arguments and the help builders work from that result. Parsing runs in two passes,
 * first the program's own options up to the command name, then the rest by that command's rules.
 * Values are checked in take_values before required options and operands are.
 */
#include "publish_arguments.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <vector>

#include "command_line.h"
#include "trust.h"

#ifndef ASSET_BUNDLE_PUBLISH_VERSION
// Used when the build defines no version of its own; --version then prints this word.
#define ASSET_BUNDLE_PUBLISH_VERSION "unknown"
#endif

namespace ab_publish {

namespace {

const char program[] = "asset-bundle-publish";

// One row of a command's option table. It holds plain pointers to string literals, so the tables
// can be constants.
struct option_help {
    const char *name;   // without "--"; null: no option
    const char *value;  // its name in the help
    const char *help;
    bool required;
};

constexpr option_help signing_key{"key", "KEY", "the signing key (PEM Ed25519 private key)",
                                  true};
constexpr option_help root_key{"key", "ROOT.key",
                               "a root key: one whose .pub the devices' key directory holds",
                               true};
constexpr option_help repository{"out", "DIR", "the repository (made when missing)", true};
constexpr option_help valid_days{
    "valid-days", "N", "the metadata expires N days from now (default 30, at most 400)", false};
// The bound is spelled out in the help text above, so a change of the constant stops the build
// until that text is changed too.
static_assert(ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS == 400,
              "the help of --valid-days names the bound");

// Describes one command for the parser and the help alike. `options` has room for four entries;
// unused ones are zero-initialized, and their null name makes options_of skip them. publish and
// recover fill all four, so a fifth option needs a larger array.
struct command_def {
    const char *name;
    const char *operand;  // its name in the help, null: the command takes none
    const char *about;    // what it does, for its help
    option_help options[4];
    bool content_limits;  // the options of the content limits too
};

// A command added here is parsed and shown in the help without further work, but main must also
// run it, and take_values must store the value of any new option.
const command_def commands[] = {
    {"keygen", nullptr,
     "Writes an Ed25519 key pair, PREFIX.key (mode 0600) and PREFIX.pub;\n"
     "an existing file is never replaced.",
     {{"out", "PREFIX", "the files' path without .key and .pub", true}}, false},
    {"publish", "SOURCE",
     "Publishes every SOURCE/NAME/VERSION/ not yet in the repository and\n"
     "signs a new metadata version; without new versions it refreshes the\n"
     "expiry.",
     {signing_key, repository, valid_days,
      {"format", "1|2|3",
       "1: each file one object (default); 2: chunked; 3: chunked, lists in pages", false}},
     true},
    {"rotate", "NEW.pub",
     "Names the key in NEW.pub as an online key, in a new metadata version\n"
     "signed by a root key.",
     {root_key, repository, valid_days}, false},
    {"revoke", "OLD.pub",
     "Lists the key in OLD.pub as revoked, in a new metadata version signed\n"
     "by KEY (a root key is revoked only with another root key).",
     {signing_key, repository, valid_days}, false},
    {"recover", "LEAKED.pub",
     "Recovers from a leaked online key: one metadata version, signed by a\n"
     "root key, that revokes LEAKED.pub and names NEW.pub, which devices\n"
     "accept whatever the holder of the leaked key signed.",
     {root_key, repository, valid_days,
      {"new-key", "NEW.pub", "the online key that takes the leaked one's place", false}},
     false},
};

// An option of a command as its help shows it.
struct shown_option {
    std::string name, value, help;
    bool required;
};

// The options in table order, followed by the content limits for a command that has them. The
// parser's rules, the required-option check and the help text all use this list, so they cannot
// disagree about what a command accepts.
std::vector<shown_option> options_of(const command_def &command) {
    std::vector<shown_option> options;
    for (const option_help &option : command.options)
        if (option.name)
            options.push_back({option.name, option.value, option.help, option.required});
    if (command.content_limits) {
        // The limits are spelled with their leading dashes in the settings table; `+ 2` skips
        // these, as option names here go without. The default shown is read from a freshly made
        // content_limits through the setting's member pointer, so the help follows the struct.
        for (const auto &limit : ab_repository::content_limit_settings())
            options.push_back({limit.option + 2, "N",
                               std::string(limit.help) + " (default " +
                                   std::to_string(ab_repository::content_limits{}.*(limit.field)) +
                                   ")",
                               false});
    }
    return options;
}

// The name must match exactly, with no abbreviations. The pointer leads into the static table and
// stays valid for the whole run.
const command_def *find_command(const std::string &name) {
    for (const command_def &command : commands)
        if (name == command.name) return &command;
    return nullptr;
}

// `text` and then `words`, each after a space, in lines of at most 79
// columns; a new line starts with `indent` spaces.
std::string wrapped(std::string text, const std::vector<std::string> &words, size_t indent) {
    // `text` may already hold several lines; the width is counted from the start of the last one.
    size_t line_start = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
    for (const std::string &word : words) {
        // The 1 is the space before the word. With 70 columns used, a word of 8 gives 79 and
        // stays, one of 9 gives 80 and moves to a new line. Words are not split, so one longer
        // than the room left by the indent still overruns.
        if (text.size() - line_start + 1 + word.size() > 79) {
            text += "\n" + std::string(indent, ' ');
            // Counts the indent as part of the new line's width.
            line_start = text.size() - indent;
            text += word;
        } else {
            text += " " + word;
        }
    }
    return text + "\n";
}

std::vector<std::string> words_of(const std::string &text) {
    std::vector<std::string> words;
    for (size_t start = 0; start < text.size();) {
        // Without a further space, find gives npos and the minimum turns it into the end of the
        // text. Two spaces in a row would yield an empty word.
        size_t end = std::min(text.find(' ', start), text.size());
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

// "asset-bundle-publish NAME --key KEY ... OPERAND", after `lead`.
std::string synopsis(const command_def &command, const std::string &lead) {
    // An option and its value form a single word, so a line break cannot part `--key` from `KEY`.
    // Optional ones are put in brackets.
    std::vector<std::string> words;
    for (const shown_option &option : options_of(command)) {
        std::string word = "--" + option.name + " " + option.value;
        words.push_back(option.required ? word : "[" + word + "]");
    }
    if (command.operand) words.push_back(command.operand);
    std::string start = lead + program + " " + command.name;
    // Continuation lines start below the first option. For "Usage: asset-bundle-publish keygen",
    // 34 characters, the indent is 35, which counts the space that wrapped puts in.
    return wrapped(start, words, start.size() + 1);
}

const char common_help[] =
    "  --help, -h             show this text\n"
    "  --version              print the version\n"
    "\n"
    "Options take their value as --name VALUE or --name=VALUE, names spelled\n"
    "in full; -- ends the options.\n"
    "Exit status: 0 done, 1 refused or failed (one line says why), 2 a usage\n"
    "error.\n";

std::string overview() {
    std::string text;
    // The first synopsis gets the "Usage: " lead and the others blanks of the same width, so the
    // program names line up.
    for (const command_def &command : commands)
        text += synopsis(command, text.empty() ? "Usage: " : "       ");
    text += "\nMakes and signs a repository of asset bundles that any static web server\n"
            "can serve to devices (docs/asset-bundle-publish.md, asset-bundle-publish(1)).\n"
            "'asset-bundle-publish COMMAND --help' describes a command's options.\n\n";
    return text + common_help;
}

std::string command_help(const command_def &command) {
    std::string text = synopsis(command, "Usage: ") + "\n" + command.about + "\n\n";
    for (const shown_option &option : options_of(command)) {
        // The help in a column of its own, from column 25.
        std::string head = "  --" + option.name + " " + option.value;
        // A head shorter than 24 is padded to 24, and the space added by wrapped brings the help
        // to its column: "  --key KEY" has 11 characters and gets 13 blanks. A head of 24 or more
        // keeps its own line, and the help starts on the next one at the same column.
        head = head.size() < 24 ? head + std::string(24 - head.size(), ' ')
                                : head + "\n" + std::string(24, ' ');
        text += wrapped(head, words_of(option.help), 25);
    }
    return text + common_help;
}

// The exit code of a usage error: its line and a hint to the help of
// `command` (or of the program, when null).
int usage_error(const command_def *command, const std::string &message) {
    // For publish without a key this gives "asset-bundle-publish: publish: --key is needed" and
    // then a hint to "asset-bundle-publish publish --help".
    std::string where = command ? std::string(command->name) + ": " : std::string();
    std::string help = command ? std::string(command->name) + " --help" : "--help";
    fprintf(stderr, "%s: %s%s\nTry '%s %s'.\n", program, where.c_str(), message.c_str(), program,
            help.c_str());
    return 2;
}

int print_text(const std::string &text) {
    // stdout is buffered, so a full disk or a closed pipe may show only at the flush; without it a
    // help text that was lost could still exit with 0.
    return fputs(text.c_str(), stdout) < 0 || fflush(stdout) != 0 ? 1 : 0;
}

int print_version() {
    return print_text(std::string(program) + " " + ASSET_BUNDLE_PUBLISH_VERSION + "\n");
}

// Shared by both parsing passes, so --help and --version work before the command name and after
// it.
std::vector<command_line::option_rule> common_options() {
    return {{"help", false, 'h'}, {"version", false}};
}

// The values of the command's options, checked. False with *why.
bool take_values(const command_line::parsed_command_line &line, publish_arguments *out,
                 std::string *why) {
    // Options are taken in the order given, so a repeated one overrides the earlier value, yet
    // each value must be valid by itself: `--format 9 --format 2` is refused.
    for (const command_line::given_option &option : line.options) {
        const std::string &value = option.value;
        if (option.name == "key") out->key = value;
        if (option.name == "out") out->out = value;
        if (option.name == "new-key") out->new_key = value;
        if (option.name == "valid-days") {
            char *end = nullptr;
            // An empty value converts to 0 and fails the lower bound, trailing characters as in
            // "30d" leave `end` short of the terminator, and a number too large for long is
            // clamped by strtol and fails the upper bound.
            out->valid_days = strtol(value.c_str(), &end, 10);
            if (*end != '\0' || out->valid_days < 1 ||
                out->valid_days > ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS) {
                *why = "--valid-days takes a number of days from 1 to " +
                       std::to_string(ab_repository::DEFAULT_MAX_METADATA_VALIDITY_DAYS) +
                       " (devices refuse metadata that expires further ahead)";
                return false;
            }
        }
        if (option.name == "format") {
            if (value != "1" && value != "2" && value != "3") {
                *why = "--format takes 1 (whole files), 2 (chunked) or 3 (chunked, lists in "
                       "pages)";
                return false;
            }
            // The check above leaves just the one-character strings "1", "2" and "3", so the digit
            // is the whole value: '3' - '0' is 3.
            out->format = uint32_t(value[0] - '0');
        }
        for (const auto &limit : ab_repository::content_limit_settings()) {
            std::string limit_why;
            // The name is compared first, so set_content_limit runs only for the limit that was
            // given, and its reason is prefixed with the option's full spelling.
            if (option.name == limit.option + 2 &&
                !ab_repository::set_content_limit(limit, value, &out->limits, &limit_why)) {
                *why = std::string(limit.option) + " " + limit_why;
                return false;
            }
        }
    }
    return true;
}

}  // namespace

int read_publish_arguments(int argc, char **argv, publish_arguments *out) {
    command_line::parsed_command_line line;
    command_line::parse_error error;
    // The program's own options, then the command, which reads the rest.
    if (!command_line::parse(std::vector<std::string>(argv + 1, argv + argc), common_options(),
                             command_line::parse_mode::stop_at_subcommand, &line, &error))
        return usage_error(nullptr, error.message());
    if (line.has("help")) return print_text(overview());
    if (line.has("version")) return print_version();
    if (line.operands.empty()) return usage_error(nullptr, "no command given");
    const command_def *command = find_command(line.operands[0]);
    if (command == nullptr)
        return usage_error(nullptr, "unknown command '" + line.operands[0] + "'");

    std::vector<command_line::option_rule> rules = common_options();
    const std::vector<shown_option> options = options_of(*command);
    // Each option from the table takes a value; the flags without one come from common_options.
    for (const shown_option &option : options) rules.push_back({option.name, true});
    command_line::parsed_command_line args;
    // Everything after the command name, which is operand 0 of the first pass.
    std::vector<std::string> rest(line.operands.begin() + 1, line.operands.end());
    if (!command_line::parse(rest, rules, command_line::parse_mode::mixed, &args, &error))
        return usage_error(command, error.message());
    // Answered before anything is checked for presence, so `publish --help` works without a key or
    // a source.
    if (args.has("help")) return print_text(command_help(*command));
    if (args.has("version")) return print_version();
    out->command = command->name;
    std::string why;
    if (!take_values(args, out, &why)) return usage_error(command, why);
    // An option given with an empty value, as in `--key=`, counts as absent here.
    for (const shown_option &option : options)
        if (option.required && args.last(option.name).empty())
            return usage_error(command, "--" + option.name + " is needed");
    // A command takes one operand or none, so the count also indexes the first surplus one:
    // `publish a b` reports 'b', and `keygen x` reports 'x'.
    size_t operands = command->operand ? 1 : 0;
    if (args.operands.size() > operands)
        return usage_error(command, "unexpected argument '" + args.operands[operands] + "'");
    if (args.operands.size() < operands)
        return usage_error(command, std::string(command->operand) + " is needed");
    if (operands) out->operand = args.operands[0];
    return -1;
}

}  // namespace ab_publish
