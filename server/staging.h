// Staging: copying a version of the content source into the storage area,
// under a temporary name that is renamed into versions/ once complete.
#ifndef ASSET_BUNDLE_SERVER_STAGING_H
#define ASSET_BUNDLE_SERVER_STAGING_H

#include <string>

namespace ab_server {

// Copies `source_dir` into the staging directory of VERSION, syncs every
// file and directory, and renames it to versions/VERSION. 0, or -1
// (logged; nothing is left behind).
int stage_version(const std::string &asset_dir, const std::string &version,
                  const std::string &source_dir);

}  // namespace ab_server

#endif
