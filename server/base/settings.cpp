/*
 * Builds the server's settings in layers: the settings file, then the command line options, then
 * the defaults that depend on what both gave. One table drives it all: an entry's key serves as
 * the key in the file, as the option's name and in the help text, and its apply function checks
 * and stores the value whichever way it came. Faulty lines of the file are gathered and told
 * together, while the first faulty option ends the parse. given_at keeps, for each key, the place
 * that set it last.
 */
#include "base/settings.h"

#include <errno.h>
#include <string.h>

#include <functional>
#include <map>
#include <vector>

#include "base/names.h"
#include "base/settings_file.h"
#include "base/settings_table.h"
#include "command_line.h"
#include "display_width.h"

namespace ab_server {

const char default_settings_file[] = "/etc/asset_bundle/asset_bundle_api_server.conf";
const char default_socket_group[] = "asset-bundle";

namespace {

// A key "a_b" becomes the option "--a-b". The parser's rules, the lookup and the help all spell
// options through this function, so they cannot drift apart.
std::string option_of(const char *key) {
    std::string option = std::string("--") + key;
    for (char &c : option)
        if (c == '_') c = '-';
    return option;
}

const setting *find_key(const std::string &key) {
    for (const setting &s : settings_table())
        if (key == s.key) return &s;
    return nullptr;
}

// The setting of the option `name` (without "--"), or null.
const setting *find_option(const std::string &name) {
    for (const setting &s : settings_table())
        if ("--" + name == option_of(s.key)) return &s;
    return nullptr;
}

// The command line: an option for each setting, and the server's own.
std::vector<command_line::option_rule> command_line_options() {
    std::vector<command_line::option_rule> options = {
        {"config", true}, {"check-config", false}, {"help", false, 'h'}, {"version", false}};
    for (const setting &s : settings_table()) {
        // The parser's names go without the leading "--", hence substr(2). A setting without a
        // value name is a flag, and its option takes no value.
        options.push_back({option_of(s.key).substr(2), s.value != nullptr});
        if (std::string(s.key) == "verbose") options.back().short_name = 'v';
    }
    return options;
}

std::string trim(const std::string &text) {
    size_t first = text.find_first_not_of(white_space);
    // A text of nothing but white space must end here, as there is no first character to cut from.
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(white_space);
    return text.substr(first, last - first + 1);
}

// Reads `path`; `required`: a missing file is an error. Every faulty line
// is told, one a line in *error.
int read_settings_file(const std::string &path, bool required, server_settings *out,
                       std::string *error) {
    std::string text, why;
    switch (read_settings_file_text(path, &text, &why)) {
        case settings_file_status::read: break;
        case settings_file_status::missing:
            if (!required) return 0;
            *error = "cannot read the settings file " + path + ": " + strerror(ENOENT);
            return -1;
        case settings_file_status::refused:
            *error = "the settings file " + path + " is refused: " + why;
            return -1;
    }
    out->settings_file = path;
    // Faults are collected instead of returned at once, so that one run shows every bad line.
    // Values from the good lines are still applied to *out, which therefore may be partly filled
    // when -1 is returned.
    std::vector<std::string> faults;
    std::map<std::string, int> set_on;  // the line of each key given
    size_t start = 0;
    for (int number = 1; start < text.size(); ++number) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline: it then runs to the end of the text, and start = end
        // + 1 ends the loop. A final newline does not yield an extra empty line.
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        std::string where = path + ":" + std::to_string(number);
        if (line.find('\0') != std::string::npos) {
            faults.push_back(where + ": holds a NUL byte");
            continue;
        }
        line = trim(line);
        // "#" starts a comment only as the first character after trimming; later in a line it
        // belongs to the value.
        if (line.empty() || line[0] == '#') continue;
        // The first "=" divides the line, so "a = b=c" gives the key "a" and the value "b=c".
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            faults.push_back(where + ": not a \"key = value\" line");
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        std::string value = trim(line.substr(eq + 1));
        const setting *s = find_key(key);
        if (s == nullptr) {
            faults.push_back(where + ": unknown setting \"" + key + "\"");
            continue;
        }
        // emplace keeps the first line's number, which the message for a repeated key names. The
        // key counts as set even if its first value was refused. Settings marked adds may be given
        // on several lines.
        auto first = set_on.emplace(key, number);
        if (!first.second && !s->adds) {
            faults.push_back(where + ": " + key + " is set already on line " +
                             std::to_string(first.first->second));
            continue;
        }
        if (!s->apply(*out, value, &why)) {
            faults.push_back(where + ": " + key + ": " + why + ", not \"" + value + "\"");
            continue;
        }
        // For a setting given on several lines, the last accepted line is the one remembered.
        out->given_at[key] = where;
    }
    if (faults.empty()) return 0;
    error->clear();
    for (const std::string &fault : faults) *error += (error->empty() ? "" : "\n") + fault;
    return -1;
}

// One entry of the help: the option (and its value's name), then what it
// does from column 24 on, folded at 79 columns.
std::string help_entry(const std::string &option, const std::string &text) {
    constexpr size_t text_column = 24;
    constexpr size_t width = 79;
    std::string head = "  " + option;
    // At least two blanks separate the option from its text: "--config FILE" makes a head of 15
    // characters and is padded to 24. An option longer than 20 characters gets a line of its own,
    // with the text starting below it.
    if (head.size() + 2 <= text_column) {
        head.resize(text_column, ' ');
        return command_line::fold_to_width(head + text, width, text_column) + "\n";
    }
    return head + "\n" +
           command_line::fold_to_width(std::string(text_column, ' ') + text, width, text_column) +
           "\n";
}

}  // namespace

std::string usage_text() {
    std::string text =
        "usage: asset_bundle_api_server [--config FILE] [options]\n"
        "       asset_bundle_api_server --check-config [--config FILE] [options]\n"
        "\n"
        "Serves the endpoint asset_bundle_api_server in the runtime directory\n"
        "($ASSET_BUNDLE_RUNTIME_DIR, else /run/asset_bundle), in the foreground.\n"
        "Settings come from FILE (default\n" +
        std::string(default_settings_file) +
        ", as `key = value`\n"
        "lines), then from the options, which win. An option takes its value as\n"
        "--name VALUE or --name=VALUE, its name spelled in full.\n"
        "\n" +
        help_entry("--config FILE", "the settings file") +
        help_entry("--check-config",
                   "check the settings and what they name (the source folder; for an HTTPS "
                   "source the trusted keys and the CA and client files), print \"FILE: ok\" "
                   "or each fault as \"FILE:LINE: ...\", and exit 0 or 2 without starting");
    // The key in brackets is the spelling for the settings file, shown because it can differ from
    // the option's.
    for (const setting &s : settings_table())
        text += help_entry(option_of(s.key) + (s.value ? std::string(" ") + s.value : ""),
                           s.help + " [" + s.key + "]");
    text += help_entry("-v", "the same as --verbose") +
            help_entry("--help, -h", "show this text") +
            help_entry("--version", "print the version");
    return text;
}

// Works on a local copy, so that a failed parse leaves *out as it was except for the three flags
// copied early. argv must hold at least the program name, since reading starts at argv + 1.
int parse_settings(int argc, char **argv, server_settings *out, std::string *error) {
    command_line::parsed_command_line line;
    command_line::parse_error parse_error;
    if (!command_line::parse(std::vector<std::string>(argv + 1, argv + argc),
                             command_line_options(), command_line::parse_mode::mixed, &line,
                             &parse_error)) {
        *error = parse_error.message();
        return -1;
    }
    if (!line.operands.empty()) {
        *error = "unexpected argument '" + line.operands[0] + "'";
        return -1;
    }
    server_settings settings;
    // --help and --version answer whatever the settings file holds.
    settings.show_help = line.has("help");
    settings.show_version = line.has("version");
    settings.check_config = line.has("check-config");
    // Copied before anything below can fail, so that the caller can tell after an error whether
    // only a check was asked for.
    out->show_help = settings.show_help;
    out->show_version = settings.show_version;
    out->check_config = settings.check_config;
    if (settings.show_help || settings.show_version) {
        *out = settings;
        return 0;
    }
    // The settings file first, so that every option wins over it.
    for (const command_line::given_option &option : line.options) {
        // Every --config is looked at, so an empty one is refused even if a later one names a
        // file.
        if (option.name == "config" && option.value.empty()) {
            *error = "--config needs a file";
            return -1;
        }
    }
    // A file named by option must exist, while the default file may be missing, and the options
    // alone then have to suffice. Of several --config options the last is used.
    bool config_given = line.has("config");
    std::string config = config_given ? line.last("config") : default_settings_file;
    if (read_settings_file(config, config_given, &settings, error) != 0) return -1;

    for (const command_line::given_option &option : line.options) {
        const setting *s = find_option(option.name);
        if (s == nullptr) continue;  // --config, --check-config
        // A flag has no value of its own, so it goes through apply as "true", as if the file had
        // said so.
        std::string value = s->value == nullptr ? "true" : option.value;
        std::string why;
        if (!s->apply(settings, value, &why)) {
            *error = "--" + option.name + ": " + why + ", not \"" + value + "\"";
            return -1;
        }
        // Replaces the place noted from the file, so later messages about this key can point at
        // the option that won.
        settings.given_at[s->key] = "--" + option.name;
    }
    // Checked after both layers, as either of them may give the source.
    if (settings.source_dir.empty() && settings.source_url.empty())
        return *error =
                   "no content source: give --source DIR|URL or set source in the settings file",
               -1;
    // The group has to be settled before the next step, which writes its id into the default
    // rules.
    if (!settings.socket_group_named) settings.socket_group = default_group_of_socket();
    // Has to follow the file and the options: added earlier, the default rules would stand beside
    // the given ones and keep admitting the socket's group.
    policy_apply_defaults(settings.policy, settings.socket_group);
    *out = settings;
    return 0;
}

}  // namespace ab_server
