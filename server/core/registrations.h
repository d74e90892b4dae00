// The registrations that the server holds in memory, one per (process,
// bundle name), with their number per bundle kept as they change.
#ifndef ASSET_BUNDLE_SERVER_REGISTRATIONS_H
#define ASSET_BUNDLE_SERVER_REGISTRATIONS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/peers.h"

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

using registration_key = std::pair<process_key, std::string>;
// A bundle and type version: the registrations that are offered the same
// versions.
using registration_group = std::pair<std::string, uint32_t>;

// One registration per (process, bundle name), on the loop's thread.
// Changed only through the functions below, which keep `per_bundle` and
// `groups`.
struct registration_store {
    std::map<registration_key, registration> entries;
    // Bundle name -> its registrations (names without one are not kept).
    std::map<std::string, size_t> per_bundle;
    // Group -> the processes registered in it (groups without one are not kept).
    std::map<registration_group, std::set<process_key>> groups;
    // Added, changed or removed since they were last written.
    std::set<registration_key> changed;
    // Called when the number of a bundle's registrations changed.
    void (*on_count_changed)(const std::string &name, void *ctx) = nullptr;
    void *hook_ctx = nullptr;
    // Every change marked since the server started, each counted (also a
    // registration changed twice before its record is written): the log
    // of the journal says up to which change the registrations are durable.
    uint64_t changes_marked = 0;
};

// Adds the registration, or replaces the one the process holds for the name.
void store_put(registration_store &store, const registration &reg);
// Removes it; false when the process held none for the name.
bool store_remove(registration_store &store, const process_key &proc, const std::string &name);
registration *store_find(registration_store &store, const process_key &proc,
                         const std::string &name);
// How many registrations the process holds, counted up to `limit`.
size_t store_count_process(const registration_store &store, const process_key &proc,
                           size_t limit);
// How many registrations the bundle has.
size_t store_count_bundle(const registration_store &store, const std::string &name);
// Marks a registration changed in place, to be written.
void store_mark_changed(registration_store &store, const process_key &proc,
                        const std::string &name);
// Removes every registration of the process; returns their names.
std::vector<std::string> store_drop_process(registration_store &store, const process_key &proc);
// Removes every registration, marking none changed.
void store_clear(registration_store &store);

}  // namespace ab_server

#endif
