// A reload (SIGHUP): the settings read again as at start, from the same
// command line and settings file, and checked as --check-config checks
// them. New settings are taken whole or not at all: a fault in them, or a
// change to a setting that only a restart applies, leaves the settings in
// force as they are.
#ifndef ASSET_BUNDLE_SERVER_SETTINGS_RELOAD_H
#define ASSET_BUNDLE_SERVER_SETTINGS_RELOAD_H

#include <string>
#include <vector>

#include "base/settings.h"

namespace ab_server {

// Where each setting that only a restart applies (the content source, the
// storage and state directories, the socket file's mode and group:
// docs/server.md, "Reload") differs between the settings in force and
// the new ones, as "FILE:LINE: KEY" (the new settings' origin, as the
// faults of a check name it); none when a reload may apply them.
std::vector<std::string> restart_only_changes(const server_settings &running,
                                              const server_settings &next);

struct reread_outcome {
    enum class verdict { apply, faulty, needs_restart } what = verdict::faulty;
    server_settings settings;  // the new settings, for `apply`
    std::string refusal;       // one log line otherwise
};

// Reads the settings again from `argc`/`argv` (the server's command line)
// and compares them with those in force.
reread_outcome reread_settings(int argc, char **argv, const server_settings &running);

}  // namespace ab_server

#endif
