/*
 * Keeps the installed versions of a bundle on disk and switches between them. Activation first
 * replaces the `active` symlink and then the top-level manifest, so the symlink decides which
 * version is active and the manifest follows it. The repair functions rely on that order: they
 * drop leftovers with the known temporary names and rebuild the manifest from the symlink's
 * target. They must not run while a version is being staged, since they delete staging copies.
 */
#include "layout.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "fs.h"
#include "log.h"
#include "names.h"

namespace ab_server {

namespace {

const char versions_dir_name[] = "versions";
const char staging_suffix[] = ".staging";
const char active_name[] = "active";
// Fixed names, so that a repair can find what an interrupted activation left behind.
const char active_tmp_name[] = ".active.new";
const char manifest_tmp_name[] = ".asset_bundle.mf.new";

std::string manifest_path(const std::string &dir) {
    return dir + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
}

// Writes the manifest of versions/VERSION over the asset directory's
// asset_bundle.mf through a synced temporary file.
int install_manifest(const std::string &asset_dir, const std::string &version) {
    std::string from = manifest_path(layout_version_dir(asset_dir, version));
    // In the same directory as its target, so the rename stays within one file system and replaces
    // the old manifest in one step.
    std::string tmp = asset_dir + "/" + manifest_tmp_name;
    if (fs_copy_file(from, tmp, 0644) != 0) {
        log_msg(LOG_ERROR, "cannot copy %s to %s: %s", from.c_str(), tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    if (rename(tmp.c_str(), manifest_path(asset_dir).c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot rename %s: %s", tmp.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    fs_sync_dir(asset_dir);
    return 0;
}

}  // namespace

std::string layout_asset_dir(const std::string &bundle_name, bool internal_storage) {
    return asset_bundle_intern::get_asset_dir(bundle_name, internal_storage);
}

std::string layout_version_dir(const std::string &asset_dir, const std::string &version) {
    return asset_dir + "/" + versions_dir_name + "/" + version;
}

std::string layout_versions_dir(const std::string &asset_dir) {
    return asset_dir + "/" + versions_dir_name;
}

// A sibling of the final directory: "1.2.0" is gathered in versions/1.2.0.staging, and finishing
// it takes only a rename. A version whose own name ended in this suffix would be taken for an
// unfinished copy.
std::string layout_staging_dir(const std::string &asset_dir, const std::string &version) {
    return layout_version_dir(asset_dir, version) + staging_suffix;
}

bool layout_is_staging_name(const std::string &name) { return ends_with(name, staging_suffix); }

std::string layout_active_path(const std::string &asset_dir) {
    return asset_dir + "/" + active_name;
}

bool layout_has_version(const std::string &asset_dir, const std::string &version) {
    struct stat st {};
    // stat follows symlinks, so a link to a directory counts as a version too.
    return stat(layout_version_dir(asset_dir, version).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string layout_active_version(const std::string &asset_dir) {
    char target[PATH_MAX];
    // readlink adds no terminator, hence the byte held back for it.
    ssize_t n = readlink(layout_active_path(asset_dir).c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    target[n] = '\0';
    std::string text = target;
    std::string prefix = std::string(versions_dir_name) + "/";
    // A target of versions/1.2.0 yields "1.2.0"; a link leading elsewhere counts as no active
    // version. Whether the directory exists is not checked here.
    if (text.rfind(prefix, 0) != 0) return std::string();
    return text.substr(prefix.size());
}

int layout_activate(const std::string &asset_dir, const std::string &version) {
    if (!layout_has_version(asset_dir, version)) {
        log_msg(LOG_ERROR, "cannot activate %s: it is not staged",
                layout_version_dir(asset_dir, version).c_str());
        return -1;
    }
    std::string tmp = asset_dir + "/" + active_tmp_name;
    // Relative to the asset directory, which keeps the link valid if that directory is moved.
    std::string target = std::string(versions_dir_name) + "/" + version;
    // symlink fails when the name exists, so a leftover from an interrupted activation has to go
    // first.
    unlink(tmp.c_str());
    if (symlink(target.c_str(), tmp.c_str()) != 0 ||
        rename(tmp.c_str(), layout_active_path(asset_dir).c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot point %s to %s: %s", layout_active_path(asset_dir).c_str(),
                target.c_str(), strerror(errno));
        unlink(tmp.c_str());
        return -1;
    }
    fs_sync_dir(asset_dir);
    // If this fails, -1 is returned although `active` already points to the new version;
    // layout_repair_asset_dir can later bring the manifest in line.
    return install_manifest(asset_dir, version);
}

// Does not look at `active`, so the caller must make sure the version is no longer in use.
int layout_remove_version(const std::string &asset_dir, const std::string &version) {
    if (fs_remove_tree(layout_version_dir(asset_dir, version)) != 0) return -1;
    fs_sync_dir(layout_versions_dir(asset_dir));
    return 0;
}

void layout_prune(const std::string &asset_dir, const std::set<std::string> &keep) {
    for (const std::string &name : fs_list_dir(layout_versions_dir(asset_dir))) {
        // Staging copies are left alone, as one may still be filling. The active version gets no
        // special treatment and survives only if `keep` names it.
        if (keep.count(name) != 0 || layout_is_staging_name(name)) continue;
        log_msg(LOG_INFO, "removing old version %s", layout_version_dir(asset_dir, name).c_str());
        layout_remove_version(asset_dir, name);
    }
}

void layout_repair_asset_dir(const std::string &asset_dir) {
    std::string versions = layout_versions_dir(asset_dir);
    for (const std::string &name : fs_list_dir(versions)) {
        if (!layout_is_staging_name(name)) continue;
        log_msg(LOG_INFO, "removing the unfinished copy %s/%s", versions.c_str(), name.c_str());
        fs_remove_tree(versions + "/" + name);
    }
    for (const char *tmp : {active_tmp_name, manifest_tmp_name})
        unlink((asset_dir + "/" + tmp).c_str());
    std::string active = layout_active_version(asset_dir);
    if (active.empty()) return;
    // The link is left as it is; no other version is chosen in its place.
    if (!layout_has_version(asset_dir, active)) {
        log_msg(LOG_WARNING, "%s points to %s, which is missing",
                layout_active_path(asset_dir).c_str(), active.c_str());
        return;
    }
    std::string wanted, current;
    if (!fs_read_file(manifest_path(layout_version_dir(asset_dir, active)), &wanted)) {
        log_msg(LOG_WARNING, "the active version %s has no manifest",
                layout_version_dir(asset_dir, active).c_str());
        return;
    }
    // Compares the contents, so a matching manifest causes no write, while a missing or unreadable
    // one is written anew.
    if (fs_read_file(manifest_path(asset_dir), &current) && current == wanted) return;
    log_msg(LOG_INFO, "%s does not match the active version %s; rewritten",
            manifest_path(asset_dir).c_str(), active.c_str());
    install_manifest(asset_dir, active);
}

void layout_repair_area(bool internal_storage) {
    std::string base = asset_bundle_intern::get_assets_base_dir(internal_storage);
    for (const std::string &name : fs_list_dir(base)) {
        if (!is_valid_bundle_name(name, nullptr)) continue;
        std::string dir = layout_asset_dir(name, internal_storage);
        struct stat st {};
        // lstat, unlike the version check, does not follow links, so a symlinked asset directory
        // is not repaired.
        if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        layout_repair_asset_dir(dir);
    }
}

}  // namespace ab_server
