// The plan of a version's download from the HTTPS source, worked out
// before anything of its content is fetched: its file list (from the
// download area or the origin, checked by the content rules), its objects,
// which of them the area lacks, for a chunked version the chunk lists and
// the chunks the device lacks, and the space it needs in the download and
// storage areas.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_PLAN_H
#define ASSET_BUNDLE_SERVER_HTTPS_PLAN_H

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chunk_list.h"
#include "file_list.h"
#include "metadata.h"
#include "sources/https_download_share.h"

namespace ab_server {

struct version_plan {
    // The files (SHA-256, mode) a staging links from versions on the device.
    std::set<std::pair<std::string, uint32_t>> linked;
    std::map<std::string, uint64_t> objects;  // the file objects the version needs, by SHA-256
    std::map<std::string, uint64_t> absent;   // of them, those not in the area yet
    // Chunked: the absent files that no file on the device holds whole,
    // and the chunks of them that the device lacks.
    std::vector<const ab_repository::file_entry *> to_assemble;
    std::vector<ab_repository::chunk_ref> missing;
    space_need need;
    std::set<std::string> keep;  // what the area keeps of the version
};

// The verified file list of `version` (its bytes in *bytes), from the
// area or the origin, and kept in the area. False (logged) when it cannot
// be had or is refused.
bool fetch_file_list(const download_setup &setup, const std::atomic<bool> &stop,
                     const std::string &bundle, const ab_repository::published_version &version,
                     const std::string &what, ab_repository::file_list *list, std::string *bytes);

// The distinct objects of the list in *objects. False (logged) when it
// gives one object two sizes.
bool list_objects(const ab_repository::file_list &list, const std::string &what,
                  std::map<std::string, uint64_t> *objects);

// Asks the storage writer which files of the list it links from versions
// on the device (their records vouch for them) and leaves in plan->objects
// only the objects of the others.
void plan_links(check_share &share, const ab_repository::file_list &list, version_plan *plan);

// Works out the rest of the plan (its `objects` set by list_objects): what
// the version needs from the origin and the space it takes, with `objects`
// the whole files on the device. Chunked: fetches the chunk lists it needs
// into *lists and indexes the chunks on the device. False (logged) when a
// chunk list cannot be had.
bool plan_version(const download_setup &setup, const std::atomic<bool> &stop,
                  const std::string &bundle, const ab_repository::published_version &version,
                  const ab_repository::file_list &list, const std::string &what,
                  const local_objects &objects, bundle_chunks &chunks, chunk_lists *lists,
                  version_plan *plan);

// The whole files on the device (share.objects, its lock held) that hold
// objects of the plan: what the version's download may copy.
local_objects objects_on_device(const check_share &share, const version_plan &plan)
    REQUIRES(share.lock);

// An object kept from an earlier check counts only when its bytes still
// have its digest: a planted or damaged one is fetched again.
bool object_in_area(const download_setup &setup, const std::string &sha256, uint64_t size);

// The chunks a version of the bundle in repository format `format` may
// take from the device, of every bundle's versions (cut for that format)
// and the download area: taken at its first use in the check and added to
// as versions are staged.
ab_repository::chunk_index &chunk_index_of(const download_setup &setup, const std::string &bundle,
                                           uint32_t format, bundle_chunks &chunks);

// Adds the files of `list`, staged in `version_dir`, to *index.
void index_version_files(const ab_repository::file_list &list, const std::string &version_dir,
                         local_objects *index);

// The files of every version of the metadata that is on the device and
// whose file list the area kept; the names of those lists go to *keep.
local_objects index_local_objects(const download_setup &setup,
                                  const ab_repository::repository_metadata &metadata,
                                  std::set<std::string> *keep);

}  // namespace ab_server

#endif
