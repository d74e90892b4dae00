// The bundles on disk. An asset directory (the library's get_asset_dir)
// holds:
//   versions/CONTENT_VERSION/   each version's files and its own asset_bundle.mf
//   active                      symlink to versions/CONTENT_VERSION
//   asset_bundle.mf             copy of the active version's manifest
// which is what the library's active-content queries read. Every change is
// made in a temporary name, synced and renamed into place, so that a crash
// leaves either the old or the new state (and repair_asset_dir mends the one
// gap between the two renames of an activation).
#ifndef ASSET_BUNDLE_SERVER_LAYOUT_H
#define ASSET_BUNDLE_SERVER_LAYOUT_H

#include <set>
#include <string>

namespace ab_server {

// The asset directory of a bundle; the name must have been validated.
std::string layout_asset_dir(const std::string &bundle_name, bool internal_storage);
std::string layout_version_dir(const std::string &asset_dir, const std::string &version);
std::string layout_active_path(const std::string &asset_dir);
std::string layout_versions_dir(const std::string &asset_dir);
// Where a version is copied before it is renamed to its version dir, and
// whether a name in versions/ is such a copy.
std::string layout_staging_dir(const std::string &asset_dir, const std::string &version);
bool layout_is_staging_name(const std::string &name);

bool layout_has_version(const std::string &asset_dir, const std::string &version);
// The version that `active` points to, or "" when there is none.
std::string layout_active_version(const std::string &asset_dir);

// Makes versions/VERSION the active version: a temporary symlink renamed
// over `active`, then the version's manifest copied to a temporary file,
// synced and renamed over asset_bundle.mf. 0, or -1 (logged).
int layout_activate(const std::string &asset_dir, const std::string &version);

// Removes versions/VERSION. 0, or -1 (logged).
int layout_remove_version(const std::string &asset_dir, const std::string &version);

// Removes every version not in `keep`.
void layout_prune(const std::string &asset_dir, const std::set<std::string> &keep);

// At start: for every asset directory of the storage area, removes leftover
// staging copies and temporary files, and rewrites asset_bundle.mf when it
// does not match the version that `active` points to.
void layout_repair_area(bool internal_storage);
void layout_repair_asset_dir(const std::string &asset_dir);

}  // namespace ab_server

#endif
