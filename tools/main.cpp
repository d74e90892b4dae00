// asset-bundle: a command-line client of the asset-bundle service, built on
// libasset_bundle and the Linux platform library. See `asset-bundle --help`
// and docs/asset-bundle-tool.md.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "commands.h"
#include "exit_codes.h"
#include "output.h"
#include "standard_descriptors.h"
#include "usage.h"

#ifndef ASSET_BUNDLE_TOOL_VERSION
#define ASSET_BUNDLE_TOOL_VERSION "unknown"
#endif

namespace {

struct command_entry {
    const char *name;
    int (*run)(const std::vector<std::string> &args);
};

const command_entry commands[] = {
    {"active-dir", tool::run_active_dir},
    {"active-version", tool::run_active_version},
    {"check", tool::run_check},
    {"status", tool::run_status},
    {"watch", tool::run_watch},
};

int run(std::vector<std::string> args) {
    using namespace tool;
    // "asset-bundle --json COMMAND ..." means "asset-bundle COMMAND --json ...".
    if (args.size() >= 2 && args[0] == "--json") {
        args.erase(args.begin());
        args.insert(args.begin() + 1, "--json");
    }
    if (args.empty()) {
        std::fputs(top_usage(), stderr);
        return EXIT_BAD_ARGUMENTS;
    }
    const std::string &command = args[0];
    if (command == "--help" || command == "-h") {
        std::fputs(top_usage(), stdout);
        return EXIT_OK;
    }
    if (command == "--version") {
        std::printf("asset-bundle %s\n", ASSET_BUNDLE_TOOL_VERSION);
        return EXIT_OK;
    }
    if (command == "help") {
        if (args.size() == 1 || args[1] == "--help" || args[1] == "-h") {
            std::fputs(top_usage(), stdout);
            return EXIT_OK;
        }
        if (const char *text = command_usage(args[1])) {
            std::fputs(text, stdout);
            return EXIT_OK;
        }
        print_error("help: unknown command " + shown_in_message(args[1]) + "\n" + help_hint(""));
        return EXIT_BAD_ARGUMENTS;
    }
    for (const command_entry &entry : commands)
        if (command == entry.name)
            return entry.run(std::vector<std::string>(args.begin() + 1, args.end()));
    print_error("unknown command " + shown_in_message(command) + "\n" + help_hint(""));
    return EXIT_BAD_ARGUMENTS;
}

}  // namespace

int main(int argc, char **argv) {
    if (!tool::keep_standard_descriptors_open()) return tool::EXIT_SYSTEM;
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
