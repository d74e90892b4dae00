// Room for a version's download from the HTTPS source: the space its plan
// needs, with what the other bundles under way were granted, checked
// against the free-space reserve of the download and storage areas; old
// versions are removed by the storage writer (oldest first, never a
// protected one) while it does not fit, and the space is then granted to
// the version.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_ROOM_H
#define ASSET_BUNDLE_SERVER_HTTPS_ROOM_H

#include <atomic>
#include <string>

#include "file_list.h"
#include "metadata.h"
#include "sources/https_download_share.h"
#include "sources/https_plan.h"

namespace ab_server {

// Makes sure the plan, with what the other bundles under way were granted,
// leaves the reserve free, removing old versions while it does not; each
// removal makes the plan again (with *objects, the whole files on the
// device), as what it held is no longer on the device. The space is then
// granted to the version (share.reserved). False (logged) when there is no
// room even so. The storage writer measures, grants and removes, one step
// at a time; the plan is made again here (it may fetch chunk lists).
bool make_room(const download_setup &setup, const std::atomic<bool> &stop,
               const std::string &bundle, const ab_repository::published_version &version,
               const ab_repository::file_list &list, const std::string &what, check_share &share,
               bundle_chunks &chunks, chunk_lists *lists, version_plan *plan,
               local_objects *objects);

}  // namespace ab_server

#endif
