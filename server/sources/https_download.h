// One version's download for a check of the HTTPS source, on a download
// thread: its file list checked, the space it needs checked against the
// reserve, its files taken from the download area, copied from a version
// already on the device, downloaded whole (format 1: resumed, retried with
// backoff) or put together from chunks (format 2: only the chunks the
// device lacks are fetched), each verified, and the version staged by the
// local source's rules. Several bundles download at once; what they share
// is a check_share. The download area is described in download_area.h.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "storage/content_rules.h"
#include "sources/https_attempts.h"
#include "sources/https_transfer.h"
#include "base/log.h"
#include "metadata.h"
#include "storage/storage_space.h"

namespace ab_server {

struct download_setup {
    std::string base_url;
    std::string area;  // STATE/downloads
    bool internal_storage = false;
    std::vector<std::string> directory_keys;  // hex keys of the trusted key directory
    uint64_t metadata_max_bytes = 0;
    int64_t metadata_max_validity_days = 0;  // how far ahead metadata may expire
    content_limits limits;  // of every version, as for the local source
    https_options transfer;   // of objects and chunks
    https_options documents;  // of the signature, the metadata, file and chunk lists
    attempt_rules retries;
    unsigned in_flight = 8;           // chunk and chunk list transfers at once
    unsigned parallel_downloads = 3;  // bundles worked on at once
    unsigned check_timeout_s = 3600;  // every transfer of a check ends by then
    uint64_t free_space_reserve = 0;  // bytes each area keeps free
    // One per parallel download, kept from check to check: the lines of
    // the checks that clients ask for are rate-limited as one client's are.
    std::vector<log_budget> *log_budgets = nullptr;
};

// Objects present on the device: SHA-256 -> a file of a staged version.
using local_objects = std::map<std::string, std::string>;

// What the bundles of one check share. `storage` is held while room is
// made (old versions removed, space counted and granted) and while a
// version is staged or found staged, so that these happen one bundle at a
// time; `lock` guards the members below and is held only briefly, never
// across a transfer, so that the bundles' transfers overlap. A thread that
// holds both took `storage` first.
struct check_share {
    std::mutex storage;
    std::mutex lock;
    local_objects objects;       // whole files on the device, by SHA-256
    std::set<std::string> keep;  // what the download area keeps at the end of the check
    protected_versions kept;     // never removed to make room
    // By bundle: the area's files (SHA-256 names) its versions under way
    // use; the staging of another bundle leaves them in the area.
    std::map<std::string, std::set<std::string>> in_use;
    // By bundle: the space its version under way was granted, counted as
    // taken when another version's room is made.
    std::map<std::string, space_need> reserved;
    // Objects being written into objects/ (copied, downloaded or put
    // together); another bundle that needs one waits for `written`.
    std::set<std::string> writing;
    std::condition_variable written;
    bool prune = true;  // every version's lists were known: the area may be pruned
};

// The chunks a bundle's versions on the device and the area hold, indexed
// once per check, when a chunked version of the bundle is first fetched;
// only the bundle's own download thread uses it.
struct bundle_chunks {
    bool built = false;
    ab_repository::chunk_index index;
    std::vector<std::string> staged;  // version directories staged since it was built
};

// The files of every version of the metadata that is on the device and
// whose file list the area kept; the names of those lists go to *keep.
local_objects index_local_objects(const download_setup &setup,
                                  const ab_repository::repository_metadata &metadata,
                                  std::set<std::string> *keep);

// Downloads, verifies and stages `version` of `bundle`. True when it is
// staged (and then in share.kept); otherwise the reason was logged as a
// warning or an error, within the caller's status scope of the bundle.
bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle,
                      const ab_repository::published_version &version, check_share &share,
                      bundle_chunks &chunks);

}  // namespace ab_server

#endif
