// The bundles on disk. An asset directory (the library's get_asset_dir)
// holds:
//   versions/CONTENT_VERSION/   complete versions only: files and own asset_bundle.mf
//   active                      symlink to versions/CONTENT_VERSION
//   asset_bundle.mf             symlink to active/asset_bundle.mf
// which is what the library's active-content queries read. Because the
// manifest is reached through `active`, the one rename of `active` switches
// the directory and the manifest together. A version is copied under a
// temporary name in the asset directory and renamed into versions/ once
// complete; it is removed by renaming it out of versions/ first. Every
// temporary name starts with "." and is removed by the repair at start.
#ifndef ASSET_BUNDLE_SERVER_LAYOUT_H
#define ASSET_BUNDLE_SERVER_LAYOUT_H

#include <cstdint>
#include <set>
#include <string>

namespace ab_server {

// What the storage area holds of a bundle, as the status shows it.
struct stored_versions {
    std::string active;  // "" : none
    std::string staged;  // the newest version newer than the active one; "" : none
};

// The asset directory of a bundle; the name must have been validated.
std::string layout_asset_dir(const std::string &bundle_name, bool internal_storage);
std::string layout_version_dir(const std::string &asset_dir, const std::string &version);
std::string layout_active_path(const std::string &asset_dir);
std::string layout_versions_dir(const std::string &asset_dir);
// The name, in the asset directory, under which a version is copied.
std::string layout_staging_name(const std::string &version);

// Opens the asset directory (with `create`: creates it and versions/ when
// missing) and checks that it and versions/ belong to the server alone.
// The descriptor, or -1 (logged).
int layout_open_asset_dir(const std::string &asset_dir, bool create);

bool layout_has_version(const std::string &asset_dir, const std::string &version);
// The type version that the manifest of versions/VERSION states; false when
// it cannot be read or states no valid one.
bool layout_staged_type_version(const std::string &asset_dir, const std::string &version,
                                uint32_t *type_version);
// The version that `active` points to, or "" when there is none.
std::string layout_active_version(const std::string &asset_dir);

// Makes versions/VERSION the active version with one rename of `active`
// (asset_bundle.mf is made the link through it first, when it is not yet).
// 0, or -1 (logged; the previous pair is left as it was).
int layout_activate(const std::string &asset_dir, const std::string &version);

// Removes versions/VERSION: renamed out of versions/, then deleted. 0, or
// -1 (logged).
int layout_remove_version(const std::string &asset_dir, const std::string &version);

// Removes every version not in `keep`.
void layout_prune(const std::string &asset_dir, const std::set<std::string> &keep);

// At start: for every asset directory of the storage area, removes every
// temporary name (unfinished copies, half-removed versions, temporary
// links), every entry of versions/ that is not a complete version, and
// makes asset_bundle.mf the link through `active`.
void layout_repair_area(bool internal_storage);
void layout_repair_asset_dir(const std::string &asset_dir);

}  // namespace ab_server

#endif
