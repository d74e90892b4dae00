/*
 * Keeps the versions of each bundle on disk and switches, through two symbolic links, which one
 * readers see. Activation, removal and repair enter through layout_open_asset_dir, which checks
 * the directories before handing out a descriptor, and then work relative to that descriptor.
 * is_complete_version is the shared test for what may be activated and what repair keeps. No state
 * is held in memory: an interrupted change is recognised later by the names it left. Repair must
 * therefore run before any staging, activation or removal in the same asset directory, since it
 * would delete their temporary entries.
 */
#include "storage/layout.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "storage/content_rules.h"
#include "base/fs.h"
#include "base/versions.h"
#include "base/log.h"
#include "base/names.h"

namespace ab_server {

namespace {

const char versions_dir_name[] = "versions";
const char active_name[] = "active";
// The leading dot of this and the next three names is what layout_repair_asset_dir goes by; a
// temporary name without it would survive a restart. They are used in the asset directory itself,
// because layout_prune takes whatever is in versions/ for a version.
const char active_tmp_name[] = ".active.new";
const char manifest_tmp_name[] = ".asset_bundle.mf.new";
const char staging_prefix[] = ".staging.";
const char removing_prefix[] = ".removing.";

// What asset_bundle.mf points to: the manifest of the active version.
std::string manifest_link_target() {
    // The target is relative and goes through `active` instead of naming a version, so the link
    // stays right across activations and has to be made only once.
    return std::string(active_name) + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
}

std::string quoted(const std::string &path) {
    return log_quote(path, 300);
}

// Opens `name` in `parent` (creating it with `create`) and checks that it
// belongs to the server alone. -1 (logged) otherwise.
int open_private_dir_at(int parent, const std::string &name, const std::string &path, bool create) {
    // No sync here: the staging that creates it syncs the filesystem before
    // anything refers to it.
    if (create && mkdirat(parent, name.c_str(), content_dir_mode) == 0) {
        // mkdirat applies the umask to the mode, so the exact mode is set afterwards through a
        // descriptor. This happens only when this call made the directory; the mode of an existing
        // one is left for the check below to judge.
        unique_fd made(fs_open_dir_at(parent, name));
        if (made.valid()) fchmod(made.get(), content_dir_mode);
    }
    unique_fd dir(fs_open_dir_at(parent, name));
    if (!dir.valid()) {
        // A missing directory is an ordinary answer when the caller did not ask for creation, so
        // it is not logged, and errno stays ENOENT for the caller to look at.
        if (errno != ENOENT || create)
            log_msg(LOG_ERROR, "cannot open %s: %s", quoted(path).c_str(),
                    errno == ELOOP ? "it is a symbolic link" : strerror(errno));
        return -1;
    }
    std::string why;
    // The check runs on the open descriptor, not on the path, so what was checked is the same
    // directory that the caller goes on to use.
    if (!fs_dir_is_private(dir.get(), &why)) {
        log_msg(LOG_ERROR, "%s is not used: %s", quoted(path).c_str(), why.c_str());
        return -1;
    }
    return dir.release();
}

// The versions/ directory of an open asset directory, or -1 (logged).
int open_versions_dir(int asset_fd, const std::string &asset_dir, bool create) {
    return open_private_dir_at(asset_fd, versions_dir_name, layout_versions_dir(asset_dir), create);
}

// Whether versions/NAME is a complete version: a directory (no link) with a
// valid version name whose manifest states that version.
bool is_complete_version(int versions_fd, const std::string &name, std::string *why) {
    // The name is checked before it is used as a path below versions/.
    if (!is_valid_source_version(name, why)) return false;
    unique_fd dir(fs_open_dir_at(versions_fd, name));
    if (!dir.valid()) {
        *why = errno == ELOOP || errno == ENOTDIR ? "not a directory" : strerror(errno);
        return false;
    }
    content_manifest manifest;
    if (!content_read_manifest(dir.get(), &manifest, why)) return false;
    // Directory name and manifest must agree: a directory versions/1.2 whose manifest states 1.3
    // does not count as complete, so it cannot be activated and repair deletes it.
    if (manifest.content_version == name) return true;
    *why = "its manifest states content_version " + log_quote(manifest.content_version);
    return false;
}

// Makes asset_bundle.mf the link to active/asset_bundle.mf unless it is.
int ensure_manifest_link(int asset_fd, const std::string &asset_dir) {
    // Only the exact link text counts as done. A regular file of that name or a link to some other
    // target fails the comparison and is replaced below.
    if (fs_read_link_at(asset_fd, asset_bundle_storage::MANIFEST_FILE_NAME) ==
        manifest_link_target())
        return 0;
    if (fs_replace_symlink_at(asset_fd, asset_bundle_storage::MANIFEST_FILE_NAME, manifest_tmp_name,
                              manifest_link_target()) == 0)
        return 0;
    log_msg(LOG_ERROR, "cannot link %s/%s to %s: %s", quoted(asset_dir).c_str(),
            asset_bundle_storage::MANIFEST_FILE_NAME, manifest_link_target().c_str(),
            strerror(errno));
    return -1;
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

// For version 1.2 this gives ".staging.1.2". The name depends on the version alone, so a new
// attempt at the same version meets the leftover of the last one and must clear it first.
std::string layout_staging_name(const std::string &version) {
    return staging_prefix + version;
}

std::string layout_active_path(const std::string &asset_dir) {
    return asset_dir + "/" + active_name;
}

int layout_open_asset_dir(const std::string &asset_dir, bool create) {
    // Splits the path into the storage area and the bundle's directory: "/data/assets/foo" gives
    // the base "/data/assets" and the name "foo". A slash at position 0 would leave an empty base,
    // hence the special case for the root.
    size_t slash = asset_dir.rfind('/');
    std::string base = slash == 0 ? "/" : asset_dir.substr(0, slash);
    std::string name = asset_dir.substr(slash + 1);
    if (create && fs_make_dirs(base) != 0) {
        log_msg(LOG_ERROR, "cannot create %s: %s", quoted(base).c_str(), strerror(errno));
        return -1;
    }
    unique_fd base_fd(open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    std::string why;
    if (!base_fd.valid()) {
        if (errno != ENOENT || create)
            log_msg(LOG_ERROR, "cannot open %s: %s", quoted(base).c_str(), strerror(errno));
        return -1;
    }
    // The area above is checked too, because whoever can write to it could swap the asset
    // directory for another one, whatever the mode of that directory.
    if (!fs_dir_is_private(base_fd.get(), &why)) {
        log_msg(LOG_ERROR, "the storage area %s is not used: %s", quoted(base).c_str(),
                why.c_str());
        return -1;
    }
    unique_fd asset_fd(open_private_dir_at(base_fd.get(), name, asset_dir, create));
    if (!asset_fd.valid()) return -1;
    // versions/ is opened here only to be created or checked, and is closed again on return;
    // callers that need it open it themselves. Without `create` a missing versions/ is tolerated,
    // so an asset directory that has none can still be opened.
    unique_fd versions_fd(open_versions_dir(asset_fd.get(), asset_dir, create));
    if (!versions_fd.valid() && (create || errno != ENOENT)) return -1;
    return asset_fd.release();
}

bool layout_has_version(const std::string &asset_dir, const std::string &version) {
    struct stat st {};
    // lstat does not follow a link in the last component, so a symbolic link placed in versions/
    // does not pass for a version.
    return lstat(layout_version_dir(asset_dir, version).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool layout_staged_type_version(const std::string &asset_dir, const std::string &version,
                                uint32_t *type_version) {
    unique_fd dir(fs_open_dir_at(AT_FDCWD, layout_version_dir(asset_dir, version)));
    content_manifest manifest;
    std::string why;
    // The steps stop at the first failure and the reason in `why` is dropped: callers learn only
    // that no type version could be had.
    return dir.valid() && content_read_manifest(dir.get(), &manifest, &why) &&
           parse_source_type_version(manifest.type_version_text, type_version);
}

std::string layout_active_version(const std::string &asset_dir) {
    unique_fd asset_fd(fs_open_dir_at(AT_FDCWD, asset_dir));
    if (!asset_fd.valid()) return std::string();
    std::string text = fs_read_link_at(asset_fd.get(), active_name);
    std::string prefix = std::string(versions_dir_name) + "/";
    // Works on the link text alone: "versions/1.4" gives "1.4", and a link that points elsewhere
    // gives "" as a missing one does. The version named need not exist, so repair checks that
    // separately with layout_has_version.
    if (text.rfind(prefix, 0) != 0) return std::string();
    return text.substr(prefix.size());
}

int layout_activate(const std::string &asset_dir, const std::string &version) {
    unique_fd asset_fd(layout_open_asset_dir(asset_dir, false));
    if (!asset_fd.valid()) return -1;
    unique_fd versions_fd(open_versions_dir(asset_fd.get(), asset_dir, false));
    std::string why;
    // The version is tested again at the moment of activation, so `active` is not moved to a
    // directory whose manifest is unreadable or states another version.
    if (!versions_fd.valid() || !is_complete_version(versions_fd.get(), version, &why)) {
        log_msg(LOG_ERROR, "cannot activate %s: %s",
                quoted(layout_version_dir(asset_dir, version)).c_str(),
                versions_fd.valid() ? why.c_str() : "no versions");
        return -1;
    }
    // This comes before the switch of `active`. In the other order, an asset_bundle.mf that is not
    // yet the link through `active` could describe one version while `active` already leads to
    // another. On the first activation the link simply dangles until `active` exists.
    if (ensure_manifest_link(asset_fd.get(), asset_dir) != 0) return -1;
    std::string target = std::string(versions_dir_name) + "/" + version;
    if (fs_replace_symlink_at(asset_fd.get(), active_name, active_tmp_name, target) != 0) {
        log_msg(LOG_ERROR, "cannot point %s to %s: %s",
                quoted(layout_active_path(asset_dir)).c_str(), quoted(target).c_str(),
                strerror(errno));
        return -1;
    }
    return 0;
}

int layout_remove_version(const std::string &asset_dir, const std::string &version) {
    unique_fd asset_fd(layout_open_asset_dir(asset_dir, false));
    if (!asset_fd.valid()) return -1;
    unique_fd versions_fd(open_versions_dir(asset_fd.get(), asset_dir, false));
    if (!versions_fd.valid()) return -1;
    std::string removing = removing_prefix + version;
    // A leftover of an earlier removal of the same version has to go first, because renameat
    // cannot replace a directory that is not empty.
    if (fs_remove_tree_at(asset_fd.get(), removing) != 0) return -1;
    fs_kill_point("the rename out of versions/");
    if (renameat(versions_fd.get(), version.c_str(), asset_fd.get(), removing.c_str()) != 0) {
        // A version that is already gone counts as removed, so repeating a removal succeeds.
        if (errno == ENOENT) return 0;
        log_msg(LOG_ERROR, "cannot move %s out of versions/: %s",
                quoted(layout_version_dir(asset_dir, version)).c_str(), strerror(errno));
        return -1;
    }
    // The version is out of versions/ for good before a file of it goes,
    // so that no cut leaves part of it there. What the deletion leaves
    // after a cut is a temporary name, which the repair at start removes:
    // it needs no sync.
    fs_kill_point("the sync of versions/");
    fs_sync_dir_fd(versions_fd.get());
    return fs_remove_tree_at(asset_fd.get(), removing);
}

void layout_prune(const std::string &asset_dir, const std::set<std::string> &keep) {
    for (const std::string &name : fs_list_dir(layout_versions_dir(asset_dir))) {
        // `active` is not consulted here: the caller must put the active version into `keep`, or
        // it is deleted and the link dangles.
        if (keep.count(name) != 0) continue;
        log_msg(LOG_INFO, "removing old version %s",
                quoted(layout_version_dir(asset_dir, name)).c_str());
        // A version that cannot be removed is logged by the call and does not stop the others; it
        // is tried again at the next prune.
        layout_remove_version(asset_dir, name);
    }
}

void layout_repair_asset_dir(const std::string &asset_dir) {
    unique_fd asset_fd(layout_open_asset_dir(asset_dir, false));
    if (!asset_fd.valid()) return;
    // Nothing here is synced: what a cut undoes of it is found and removed
    // again at the next start (an entry of versions/ that is not complete
    // stays so while it is being deleted: it has no manifest of its name).
    for (const std::string &name : fs_list_dir_fd(asset_fd.get())) {
        // Takes every dot name, including the staging directory of a copy still running, which is
        // why this is work for the start only.
        if (name[0] != '.') continue;
        log_msg(LOG_INFO, "removing the leftover %s/%s", quoted(asset_dir).c_str(),
                log_quote(name).c_str());
        fs_remove_tree_at(asset_fd.get(), name);
    }
    unique_fd versions_fd(open_versions_dir(asset_fd.get(), asset_dir, false));
    if (versions_fd.valid()) {
        for (const std::string &name : fs_list_dir_fd(versions_fd.get())) {
            std::string why;
            // Uses the same test as activation, so what survives here could also be activated, as
            // far as its name and manifest go.
            if (is_complete_version(versions_fd.get(), name, &why)) continue;
            log_msg(LOG_WARNING, "removing %s/%s, not a complete version: %s",
                    quoted(layout_versions_dir(asset_dir)).c_str(), log_quote(name).c_str(),
                    why.c_str());
            fs_remove_tree_at(versions_fd.get(), name);
        }
    }
    // Read after the clean-up, so that an active version just deleted as incomplete is noticed
    // below. In that case both links are left as they are, and the next successful layout_activate
    // moves `active` to a version that exists.
    std::string active = layout_active_version(asset_dir);
    if (active.empty()) return;
    if (!layout_has_version(asset_dir, active)) {
        log_msg(LOG_WARNING, "%s points to %s, which is missing",
                quoted(layout_active_path(asset_dir)).c_str(), quoted(active).c_str());
        return;
    }
    // This comparison only decides whether to log; ensure_manifest_link makes its own and does
    // nothing when the link is right already.
    if (fs_read_link_at(asset_fd.get(), asset_bundle_storage::MANIFEST_FILE_NAME) !=
        manifest_link_target())
        log_msg(LOG_INFO, "%s/%s made the link through active", quoted(asset_dir).c_str(),
                asset_bundle_storage::MANIFEST_FILE_NAME);
    ensure_manifest_link(asset_fd.get(), asset_dir);
}

void layout_repair_area(bool internal_storage) {
    std::string base = asset_bundle_intern::get_assets_base_dir(internal_storage);
    for (const std::string &name : fs_list_dir(base)) {
        // Entries whose name is not a valid bundle name are passed over untouched, as the repair
        // deletes things and must not work in a directory that is not a bundle's.
        if (!is_valid_bundle_name(name, nullptr)) continue;
        layout_repair_asset_dir(layout_asset_dir(name, internal_storage));
    }
}

}  // namespace ab_server
