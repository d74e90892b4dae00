// One check of the HTTPS source, run on the download worker: the metadata
// fetched and trusted (or refused) first, then for each wanted group the
// newest published version it can use, its file list checked, the space it
// needs checked against the reserve, its files taken from the download
// area, copied from a version already on the device, downloaded whole
// (format 1: resumed, retried with backoff) or put together from chunks
// (format 2: only the chunks the device lacks are fetched), each verified,
// and the version staged by the local source's rules. The download area is
// described in download_area.h.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "content_rules.h"
#include "https_attempts.h"
#include "https_source.h"
#include "https_transfer.h"
#include "metadata.h"
#include "settings.h"
#include "storage_space.h"

namespace ab_server {

struct download_setup {
    std::string base_url;
    std::string area;  // STATE/downloads
    bool internal_storage = false;
    std::vector<std::string> directory_keys;  // hex keys of the trusted key directory
    uint64_t metadata_max_bytes = 0;
    int64_t metadata_max_validity_days = 0;  // how far ahead metadata may expire
    content_limits limits;  // of every version, as for the local source
    https_options transfer;
    attempt_rules retries;
    unsigned in_flight = 8;           // chunk and chunk list transfers at once
    uint64_t free_space_reserve = 0;  // bytes each area keeps free
};

// Runs one check; the offers are the versions now staged for their group.
// Returns early (with what is staged) when `*stop` becomes true.
// Called with the metadata accepted (new or the same as before), once the
// trust state is kept and before anything else happens.
using metadata_accepted_fn = std::function<void(const ab_repository::repository_metadata &)>;

https_check_result run_https_check(const download_setup &setup,
                                   const std::vector<https_wanted> &wanted,
                                   const protected_versions &kept, const std::atomic<bool> &stop,
                                   const metadata_accepted_fn &accepted);

// The metadata last accepted (kept in the area), for the start.
bool load_accepted_metadata(const std::string &area, ab_repository::repository_metadata *out);

}  // namespace ab_server

#endif
