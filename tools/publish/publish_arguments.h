// The command line of asset-bundle-publish: its commands, their options and
// help texts, read by the project's rules (command_line.h).
#ifndef ASSET_BUNDLE_PUBLISH_PUBLISH_ARGUMENTS_H
#define ASSET_BUNDLE_PUBLISH_PUBLISH_ARGUMENTS_H

#include <cstdint>
#include <string>

#include "content_limits.h"

namespace ab_publish {

struct publish_arguments {
    std::string command;  // keygen, publish, rotate, revoke or recover
    std::string key, out, operand, new_key;
    long valid_days = 30;
    uint32_t format = 1;
    ab_repository::content_limits limits;
};

// Reads argv into *out. Returns -1 when the command is to run; otherwise the
// exit code, once the help, the version or a usage error (one line and a
// hint, exit 2) is printed.
int read_publish_arguments(int argc, char **argv, publish_arguments *out);

}  // namespace ab_publish

#endif
