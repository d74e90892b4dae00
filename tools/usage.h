// The help texts of asset-bundle, its version and its usage errors.
#ifndef ASSET_BUNDLE_TOOL_USAGE_H
#define ASSET_BUNDLE_TOOL_USAGE_H

#include <string>

namespace tool {

const char *top_usage();
// The help of one command ("help": the overview), or nullptr for an unknown
// name.
const char *command_usage(const std::string &command);
// "Try 'asset-bundle COMMAND --help'." for error messages; "" for the
// overview's.
std::string help_hint(const std::string &command);
// Prints "asset-bundle: COMMAND: MESSAGE" and the hint to stderr ("" for no
// command) and returns EXIT_BAD_ARGUMENTS.
int usage_error(const std::string &command, const std::string &message);
// Prints "asset-bundle VERSION"; EXIT_OK, or EXIT_SYSTEM when stdout failed.
int print_version();

}  // namespace tool

#endif
