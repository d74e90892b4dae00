// The HTTPS source: content from a signed repository on an ordinary HTTPS
// origin (docs/repository-format.md). A check runs as a job of the staging
// worker, never on the loop: it fetches and checks the metadata, then, for
// several bundles at once, downloads the objects of the newest version each
// registration group can use into the download area (STATE/downloads),
// verifies every one, and stages the version by the local source's rules.
// Each staged version is told at once (https_check.h).
#ifndef ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H
#define ASSET_BUNDLE_SERVER_HTTPS_SOURCE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/versions.h"
#include "base/settings.h"
#include "storage/storage_space.h"

namespace ab_server {

// A bundle and type version that registrations ask for.
struct https_wanted {
    std::string bundle_name;
    uint32_t type_version = 0;
    std::vector<interest> interests;  // of its registrations; a version none wants is not fetched
};

// A version that is staged and may be offered to that group.
struct https_offer {
    std::string bundle_name;
    uint32_t type_version = 0;
    std::string content_version;
};

// What a check tells as it goes, from the threads of its downloads.
struct https_check_events {
    // A version is staged (now or before) for its group and may be offered.
    std::function<void(const https_offer &)> staged;
    // The check is done with the bundle, every type version of it; called
    // once for each bundle of the check, after its versions were told.
    std::function<void(const std::string &bundle_name)> bundle_done;
};

// Checks what can be checked without the network (the trusted keys, the
// CA and client files, the download area) and keeps the setup. 0, or -1
// (logged): the server cannot start.
int https_source_start(const server_settings &settings);
// Ends the transfer under way at once (call before the worker is waited
// for); parts stay for the next start.
void https_source_stop();

// One check, on the staging worker's thread; `events` hear of each version
// staged and of each bundle done as soon as it is so. When space is short,
// old versions may be removed, never those `kept` names (see
// storage_space.h).
void https_source_check(const std::vector<https_wanted> &wanted, const protected_versions &kept,
                        const https_check_events &events);

// Whether the origin's last accepted metadata publishes the version with
// that type version (a version it no longer lists is withdrawn).
bool https_source_has_version(const std::string &bundle_name, const std::string &version,
                              uint32_t type_version);

}  // namespace ab_server

#endif
