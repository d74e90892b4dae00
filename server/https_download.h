// One check of the HTTPS source, run on the download worker: the metadata
// fetched and trusted (or refused) first, then for each wanted group the
// newest published version it can use, its file list checked, its objects
// taken from the download area, copied from a version already on the device
// or downloaded (resumed, retried with backoff), each verified, and the
// version staged by the local source's rules.
//
// The download area (STATE/downloads) holds:
//   trust             the trust state (highest metadata version, keys)
//   metadata.json     the metadata last accepted: what the source offers
//   objects/SHA256    verified objects not yet staged
//   objects/SHA256.part  an object being downloaded (resumed after a restart)
//   lists/SHA256      the file lists of staged versions (for local copies)
//   trees/SHA256      a version being assembled from its objects
#ifndef ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "content_rules.h"
#include "https_source.h"
#include "https_transfer.h"
#include "metadata.h"
#include "settings.h"

namespace ab_server {

struct download_setup {
    std::string base_url;
    std::string area;  // STATE/downloads
    bool internal_storage = false;
    std::vector<std::string> directory_keys;  // hex keys of the trusted key directory
    uint64_t metadata_max_bytes = 0;
    content_limits limits;  // of every version, as for the local source
    https_options transfer;
    unsigned attempts = 6;             // per document or object within one check
    unsigned backoff_first_ms = 1000;  // doubled each attempt, with jitter
    unsigned backoff_cap_ms = 60000;
};

// The download area's directories; 0, or -1 (logged).
int download_area_prepare(const std::string &area);

// Runs one check; the offers are the versions now staged for their group.
// Returns early (with what is staged) when `*stop` becomes true.
// Called with metadata that was accepted and differs from the last, once
// the trust state is kept and before anything else happens.
using metadata_accepted_fn = std::function<void(const ab_repository::repository_metadata &)>;

std::vector<https_offer> run_https_check(const download_setup &setup,
                                         const std::vector<https_wanted> &wanted,
                                         const std::atomic<bool> &stop,
                                         const metadata_accepted_fn &accepted);

// The metadata last accepted (kept in the area), for the start.
bool load_accepted_metadata(const std::string &area, ab_repository::repository_metadata *out);

}  // namespace ab_server

#endif
