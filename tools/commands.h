// The commands of asset-bundle. Each takes the arguments after its name and
// returns the process's exit code (exit_codes.h); each prints its own help
// for --help.
#ifndef ASSET_BUNDLE_TOOL_COMMANDS_H
#define ASSET_BUNDLE_TOOL_COMMANDS_H

#include <string>
#include <vector>

namespace tool {

// active-dir and active-version: one look-up in the storage areas.
int run_active_dir(const std::vector<std::string> &args);
int run_active_version(const std::vector<std::string> &args);
// check: sends check-and-download and waits while the library retries it.
int run_check(const std::vector<std::string> &args);
// status: what the server's status endpoint says of the bundles.
int run_status(const std::vector<std::string> &args);
// watch: registers a bundle and answers its new-content messages.
int run_watch(const std::vector<std::string> &args);

}  // namespace tool

#endif
