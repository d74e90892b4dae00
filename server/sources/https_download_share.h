// What the downloads of a check of the HTTPS source run with and share:
// the setup (the origin, the download area, the bounds of transfers and of
// content), what the bundles worked on at once share (check_share), and
// the chunk index of one bundle. The steps of a version's download
// (https_download.h) all take these.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_SHARE_H
#define ASSET_BUNDLE_SERVER_HTTPS_DOWNLOAD_SHARE_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "chunk_assembly.h"
#include "sources/chunked_download.h"
#include "sources/device_chunks.h"
#include "sources/download_area.h"
#include "sources/https_attempts.h"
#include "sources/https_transfer.h"
#include "storage/content_rules.h"
#include "storage/storage_space.h"
#include "storage/storage_writer.h"

namespace ab_server {

struct download_setup {
    std::string base_url;
    const download_area *area = nullptr;  // STATE/downloads, open for the server's life
    bool internal_storage = false;
    std::vector<std::string> directory_keys;  // hex keys of the trusted key directory
    uint64_t metadata_max_bytes = 0;
    int64_t metadata_max_validity_days = 0;  // how far ahead metadata may expire
    content_limits limits;                   // of every version, as for the local source
    https_options transfer;                  // of objects and chunks
    https_options documents;                 // of the signature, the metadata, file and chunk lists
    attempt_rules retries;
    unsigned in_flight = 8;           // transfers at once of one bundle (objects, chunks, lists)
    unsigned parallel_downloads = 3;  // bundles worked on at once
    unsigned check_timeout_s = 3600;  // every transfer of a check ends by then
    uint64_t free_space_reserve = 0;  // bytes each area keeps free
    // The chunks of the versions on the device, kept from check to check.
    device_chunks *device = nullptr;
    // One per parallel download, kept from check to check: the lines of
    // the checks that clients ask for are rate-limited as one client's are.
    std::vector<log_budget> *log_budgets = nullptr;
};

// What the chunked steps need of it.
chunked_setup chunked_setup_of(const download_setup &setup);

// Objects present on the device: SHA-256 -> a file of a staged version.
using local_objects = std::map<std::string, std::string>;

// What the bundles of one check share. The storage writer stages, finds
// staged (and holds for the check) and makes room, one version at a time;
// `lock` guards the members below and is held only briefly, never across a
// transfer, so that the bundles' transfers overlap.
struct check_share {
    check_share(storage_writer &writer, uint64_t hold_id) : storage(writer), hold(hold_id) {}

    storage_writer &storage;
    const uint64_t hold;  // the check's hold of what it stages or finds staged
    mutex lock;
    local_objects objects GUARDED_BY(lock);       // whole files on the device, by SHA-256
    std::set<std::string> keep GUARDED_BY(lock);  // what the download area keeps at the end
    // By bundle: the area's files (SHA-256 names) its versions under way
    // use; the staging of another bundle leaves them in the area.
    std::map<std::string, std::set<std::string>> in_use GUARDED_BY(lock);
    // By bundle: the space its version under way was granted, counted as
    // taken when another version's room is made.
    std::map<std::string, space_need> reserved GUARDED_BY(lock);
    // Objects being written into objects/ (copied, downloaded or put
    // together); another bundle that needs one waits for `written`.
    std::set<std::string> writing GUARDED_BY(lock);
    cond_var written;  // with `lock`
    // Every version's lists were known: the area may be pruned.
    bool prune GUARDED_BY(lock) = true;
};

// While it lives, this thread alone writes the object into objects/; it
// waits for another bundle that writes it (and then finds it there, most
// likely), or, without `wait`, is not held then.
class object_claim {
public:
    object_claim(check_share &share, const std::string &sha256, const std::atomic<bool> &stop,
                 bool wait = true);
    ~object_claim();
    object_claim(const object_claim &) = delete;
    object_claim &operator=(const object_claim &) = delete;

    bool held() const { return held_; }
    // Another bundle wrote it first: it may be in the area now.
    bool waited() const { return waited_; }

private:
    check_share &share_;
    std::string sha256_;
    bool held_ = false, waited_ = false;
};

// The chunks the versions on the device (device_chunks.h) and the area
// hold, cut for the format of the bundle's repository, taken once per
// check, when a chunked version of the bundle is first fetched (again if a
// version of another format follows), and added to as versions are
// staged; only the bundle's own download thread uses it.
struct bundle_chunks {
    published_versions published;  // the bundle's versions in the check's metadata
    bool built = false;
    uint32_t format = 0;  // the repository format `index` was cut for
    ab_repository::chunk_index index;
};

}  // namespace ab_server

#endif
