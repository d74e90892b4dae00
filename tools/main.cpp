// asset-bundle: a command-line client of the asset-bundle service, built on
// libasset_bundle and the Linux platform library. See `asset-bundle --help`
// and docs/asset-bundle-tool.md.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "arguments.h"
#include "command_line.h"
#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "standard_descriptors.h"
#include "usage.h"

namespace {

// Ties a command's name to the function that runs it; run gets the words after the name and
// returns the exit code.
struct command_entry {
    const char *name;
    int (*run)(const std::vector<std::string> &args);
};

// help [COMMAND]: the overview or a command's help.
int run_help(const std::vector<std::string> &args) {
    using namespace tool;
    parsed_args parsed;
    int code = read_command_args("help", args, {}, &parsed);
    if (code >= 0) return code;
    if (parsed.positionals.size() > 1)
        return usage_error("help",
                           "unexpected argument " + shown_in_message(parsed.positionals[1]));
    // Without an operand this shows the help of "help" itself. A null text means the name is not
    // known.
    const char *text = command_usage(parsed.positionals.empty() ? "help" : parsed.positionals[0]);
    if (text == nullptr)
        return usage_error("help", "unknown command " + shown_in_message(parsed.positionals[0]));
    std::fputs(text, stdout);
    return EXIT_OK;
}

// run searches this table from the top for an exact name, so a new command needs an entry here to
// be reachable.
const command_entry commands[] = {
    {"active-dir", tool::run_active_dir},
    {"active-version", tool::run_active_version},
    {"check", tool::run_check},
    {"help", run_help},
    {"status", tool::run_status},
    {"watch", tool::run_watch},
};

// Handles the words before the command, then hands over to it. Parsing stops at the command's
// name, so an option after it, even --help, reaches the command unread. Help is tested first, then
// version, and both work without a command.
int run(const std::vector<std::string> &args) {
    using namespace tool;
    // The options before the command are the tool's own; the command reads
    // the rest.
    static const std::vector<command_line::option_rule> tool_options = {
        {"help", false, 'h'}, {"version", false}, {"json", false}};
    command_line::parsed_command_line parsed;
    command_line::parse_error error;
    if (!command_line::parse(args, tool_options, command_line::parse_mode::stop_at_subcommand,
                             &parsed, &error))
        return usage_error("", error.message(shown_in_message));
    if (parsed.has("help")) {
        std::fputs(top_usage(), stdout);
        return EXIT_OK;
    }
    if (parsed.has("version")) return print_version();
    if (parsed.operands.empty()) return usage_error("", "no command given");
    const std::string &command = parsed.operands[0];
    // A copy without the command's name, so that a leading --json can be put back in front. The
    // command then checks it against its own options, and one that does not know --json reports a
    // usage error.
    std::vector<std::string> command_args(parsed.operands.begin() + 1, parsed.operands.end());
    // "asset-bundle --json COMMAND ..." means "asset-bundle COMMAND --json ...".
    if (parsed.has("json")) command_args.insert(command_args.begin(), "--json");
    for (const command_entry &entry : commands)
        if (command == entry.name) return entry.run(command_args);
    return usage_error("", "unknown command " + shown_in_message(command));
}

}  // namespace

int main(int argc, char **argv) {
    // Comes before anything is opened or printed: a descriptor opened while 0, 1 or 2 is closed
    // would take that number, and output meant for stdout or stderr would land in it.
    if (!tool::keep_standard_descriptors_open()) return tool::EXIT_SYSTEM;
    // bad_alloc derives from std::exception, so its handler must stand first for running out of
    // memory to keep its own exit code.
    try {
        return run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const std::bad_alloc &) {
        tool::print_error("out of memory");
        return tool::EXIT_NO_MEMORY;
    } catch (const std::exception &e) {
        tool::print_error(e.what());
        return tool::EXIT_SYSTEM;
    }
}
