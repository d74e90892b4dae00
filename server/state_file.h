// The file in the state directory that keeps the registrations across
// restarts of the server.
#ifndef ASSET_BUNDLE_SERVER_STATE_FILE_H
#define ASSET_BUNDLE_SERVER_STATE_FILE_H

#include <string>

#include "registrations.h"

namespace ab_server {

// The file that holds the registrations: STATE_DIR/registrations.
std::string store_file_path(const std::string &state_dir);

// Writes every registration to a temporary file in the state directory,
// syncs it and renames it over the file, then syncs the directory. 0 on
// success (dirty is cleared), -1 with the reason logged.
int store_save(registration_store &store, const std::string &state_dir);

// Reads the file written by store_save. A missing file is an empty store; a
// line that cannot be read is logged and skipped. Returns 0, or -1 when the
// file exists but cannot be read at all.
int store_load(registration_store &store, const std::string &state_dir);

}  // namespace ab_server

#endif
