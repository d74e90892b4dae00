// One check of the HTTPS source, run as a job of the staging worker: the
// metadata fetched and trusted (or refused) once for every bundle
// (https_trust.h), then each bundle on its own, several at once
// (parallel_downloads): for each wanted group the newest published version
// it can use, downloaded and staged (https_download.h), and told to the
// loop as soon as it is staged, whatever the other bundles are doing.
// Every transfer of the check ends by its deadline (check_timeout); at its
// end the download area keeps only what is still wanted.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_CHECK_H
#define ASSET_BUNDLE_SERVER_HTTPS_CHECK_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "metadata.h"
#include "sources/content_source.h"
#include "sources/https_download_share.h"
#include "sources/https_trust.h"
#include "storage/storage_writer.h"

namespace ab_server {

// Runs one check; `events` hear of each staged version and of each bundle
// done, from the thread that worked on it. `storage` stages, finds staged
// (holding for `hold`) and makes room. Returns early when `stop` becomes
// true.
void run_https_check(const download_setup &setup, const std::vector<wanted_group> &wanted,
                     storage_writer &storage, uint64_t hold, const std::atomic<bool> &stop,
                     const metadata_accepted_fn &accepted, const check_events &events);

}  // namespace ab_server

#endif
