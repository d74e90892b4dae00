// The registrations that the server holds, and their file in the state
// directory, which is rewritten after every change so that a restart loses
// none of them.
#ifndef ASSET_BUNDLE_SERVER_REGISTRATIONS_H
#define ASSET_BUNDLE_SERVER_REGISTRATIONS_H

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "peers.h"

namespace ab_server {

struct registration {
    process_key proc;
    uid_t uid = 0;
    std::string bundle_name;
    std::string content_version;  // empty: none
    uint32_t type_version = 0;
    uint32_t opaque_value = 0;
    // Read from the state directory at start and not registered again by
    // the process since.
    bool restored = false;
};

// One registration per (process, bundle name).
struct registration_store {
    std::map<std::pair<process_key, std::string>, registration> entries;
    bool dirty = false;  // changed since it was last written
};

// Adds the registration, or replaces the one the process holds for the name.
void store_put(registration_store &store, const registration &reg);
// Removes it; false when the process held none for the name.
bool store_remove(registration_store &store, const process_key &proc, const std::string &name);
registration *store_find(registration_store &store, const process_key &proc,
                         const std::string &name);
// Removes every registration of the process; returns their names.
std::vector<std::string> store_drop_process(registration_store &store, const process_key &proc);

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
