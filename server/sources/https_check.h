// One check of the HTTPS source, run as a job of the staging worker: the
// metadata fetched and trusted (or refused) once for every bundle, then
// each bundle on its own, several at once (parallel_downloads): for each
// wanted group the newest published version it can use, downloaded and
// staged (https_download.h), and told to the loop as soon as it is staged,
// whatever the other bundles are doing. Every transfer of the check ends
// by its deadline (check_timeout).
#ifndef ASSET_BUNDLE_SERVER_HTTPS_CHECK_H
#define ASSET_BUNDLE_SERVER_HTTPS_CHECK_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "sources/https_download.h"
#include "sources/https_source.h"
#include "metadata.h"
#include "storage/storage_space.h"

namespace ab_server {

// Called with the metadata accepted (new or the same as before), once the
// trust state is kept and before anything else happens.
using metadata_accepted_fn = std::function<void(const ab_repository::repository_metadata &)>;

// Runs one check; `events` hear of each staged version and of each bundle
// done, from the thread that worked on it. When space is short, old
// versions may be removed, never those `kept` names. Returns early when
// `stop` becomes true.
void run_https_check(const download_setup &setup, const std::vector<https_wanted> &wanted,
                     const protected_versions &kept, const std::atomic<bool> &stop,
                     const metadata_accepted_fn &accepted, const https_check_events &events);

// The metadata last accepted (kept in the area), for the start.
bool load_accepted_metadata(const std::string &area, ab_repository::repository_metadata *out);

}  // namespace ab_server

#endif
