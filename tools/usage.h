// The help texts of asset-bundle.
#ifndef ASSET_BUNDLE_TOOL_USAGE_H
#define ASSET_BUNDLE_TOOL_USAGE_H

#include <string>

namespace tool {

const char *top_usage();
// The help of one command, or nullptr for an unknown name.
const char *command_usage(const std::string &command);
// "Try 'asset-bundle COMMAND --help'." for error messages.
std::string help_hint(const std::string &command);

}  // namespace tool

#endif
