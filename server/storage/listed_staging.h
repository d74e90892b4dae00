// The staging of a downloaded version: laid out from its file list straight
// into its temporary directory of the asset directory, each file from bytes
// verified before, and renamed into versions/ once complete. A file is, in
// order: a hard link to a file of the same version placed already (same
// content and mode), a hard link to a file of a version on the device that
// its record still vouches for (verified_files.h; a copy, verified as it
// is made, where the link fails with EXDEV or EMLINK), or the object the
// download verified in the download area: linked when it is on the same
// file system and no version holds it with another mode, copied with
// copy_file_range otherwise. Nothing of a version that is staged already
// is chmod-ed or written. The record of the new version is what it
// returns.
#ifndef ASSET_BUNDLE_SERVER_LISTED_STAGING_H
#define ASSET_BUNDLE_SERVER_LISTED_STAGING_H

#include <set>
#include <string>
#include <vector>

#include "file_list.h"
#include "storage/content_rules.h"
#include "storage/staging.h"
#include "storage/verified_files.h"

namespace ab_server {

// A downloaded version, verified: its entries, and the download area's
// objects/ (open) holding the objects of `objects`.
struct listed_version {
    const std::vector<ab_repository::file_entry> *entries = nullptr;
    uint32_t type_version = 0;  // what its manifest must state
    int objects_dir = -1;
    std::set<std::string> objects;  // by SHA-256
    // Of them, those nobody else needs: once the version is in versions/
    // they leave the area (before its files are recorded, as the removal
    // of a link moves the ctime of the inode).
    std::set<std::string> movable;
};

// What the staging did with the version's files.
struct listed_staging_totals {
    uint64_t linked_files = 0, linked_bytes = 0;  // from versions on the device
    uint64_t moved_files = 0;                     // objects linked into the version
    uint64_t copied_bytes = 0;                    // copies (other file system, other mode)
};

// Stages the version as versions/VERSION of `asset_dir` (synced, as
// stage_version does). `sources` gives what may be linked; the links made
// move ctimes, which it follows (their versions to *changed). 0, with the
// new version's record in *record; or -1 (logged; nothing left behind).
int stage_listed_version(const std::string &asset_dir, const std::string &version,
                         const listed_version &listing, const content_limits &limits,
                         link_sources &sources, std::vector<verified_file> *record,
                         std::set<std::pair<std::string, std::string>> *changed,
                         listed_staging_totals *totals, const staging_progress &placed);

}  // namespace ab_server

#endif
