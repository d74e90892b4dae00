/*
 * Serves content from a local folder with one directory per bundle and one per version below it. A
 * check walks the wanted groups, picks for each the newest version whose manifest states the
 * wanted type version, has the storage writer hold or copy it, and then reports it as an offer.
 * The same manifest check, read_version_manifest, decides both what is newest and whether a
 * version is still offered, so the two cannot disagree about what a usable version is. Nothing
 * about the folder is cached: each question reads it again.
 */
#include "sources/local_source.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "status/status_board.h"
#include "storage/content_rules.h"
#include "storage/layout.h"

namespace ab_server {

namespace {

// `why` is logged as it stands, so a caller that puts text from the source into it must quote that
// text first, as the content_version check below does.
void refuse_version(const std::string &bundle_name, const std::string &version,
                    const std::string &why) {
    log_msg(LOG_WARNING, "source version %s of bundle %s refused: %s", log_quote(version).c_str(),
            log_quote(bundle_name).c_str(), why.c_str());
}

// The manifest of the version `version` of the bundle directory, or false
// (logged) when the version cannot be used.
bool read_version_manifest(int bundle_fd, const std::string &bundle_name,
                           const std::string &version, content_manifest *manifest) {
    std::string why;
    // The name is checked before it is used to open anything, so an unusable name never becomes
    // part of a path.
    if (!is_valid_source_version(version, &why)) {
        refuse_version(bundle_name, version, why);
        return false;
    }
    unique_fd version_fd(fs_open_dir_at(bundle_fd, version));
    if (!version_fd.valid()) {
        refuse_version(bundle_name, version, strerror(errno));
        return false;
    }
    if (!content_read_manifest(version_fd.get(), manifest, &why)) {
        refuse_version(bundle_name, version, why);
        return false;
    }
    // The directory name is what gets compared, staged and offered, so a manifest that states
    // another version would have its files offered under the wrong one.
    if (manifest->content_version != version) {
        refuse_version(
            bundle_name, version,
            "its manifest states content_version " + log_quote(manifest->content_version));
        return false;
    }
    if (!parse_source_type_version(manifest->type_version_text, &manifest->type_version)) {
        refuse_version(bundle_name, version, "its manifest states no valid type_version");
        return false;
    }
    return true;
}

}  // namespace

bool source_has_version(const std::string &source_dir, const std::string &bundle_name,
                        const std::string &version, uint32_t type_version) {
    unique_fd bundle_fd(fs_open_dir_at(AT_FDCWD, source_dir + "/" + bundle_name));
    content_manifest manifest;
    // The order matters: the manifest is read only through a valid descriptor, and type_version
    // means something only once the manifest was accepted. A version that exists with another type
    // version counts as not held.
    return bundle_fd.valid() &&
           read_version_manifest(bundle_fd.get(), bundle_name, version, &manifest) &&
           manifest.type_version == type_version;
}

bool newest_source_version(const std::string &source_dir, const std::string &bundle_name,
                           uint32_t type_version, source_version *out) {
    std::string bundle_dir = source_dir + "/" + bundle_name;
    unique_fd bundle_fd(fs_open_dir_at(AT_FDCWD, bundle_dir));
    if (!bundle_fd.valid()) {
        // A bundle the source does not have is an ordinary case and is logged for debugging only;
        // other errors are warnings.
        if (errno == ENOENT)
            log_msg(LOG_DEBUG, "the source has no bundle %s", log_quote(bundle_name).c_str());
        else
            log_msg(LOG_WARNING, "cannot read the source %s: %s",
                    log_quote(bundle_dir, 300).c_str(),
                    errno == ELOOP ? "it is a symbolic link" : strerror(errno));
        return false;
    }
    bool found = false;
    source_version best;
    for (const std::string &version : fs_list_dir_fd(bundle_fd.get())) {
        struct stat st {};
        // An entry that went away after the listing is passed over. Links are not followed here,
        // so that a link to a directory is seen as a link and refused.
        if (fstatat(bundle_fd.get(), version.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISLNK(st.st_mode)) {
            refuse_version(bundle_name, version, "a symbolic link");
            continue;
        }
        // Plain files beside the version directories are ignored without a log line.
        if (!S_ISDIR(st.st_mode)) continue;
        content_manifest manifest;
        if (!read_version_manifest(bundle_fd.get(), bundle_name, version, &manifest)) continue;
        // Filtered before comparing: when type version 3 is wanted and the folder holds 1.0 of
        // type 3 and 2.0 of type 4, the answer is 1.0. This is no refusal, as another group may
        // want 2.0.
        if (manifest.type_version != type_version) continue;
        if (!found || compare_content_versions(version, best.content_version) > 0) {
            best.content_version = version;
            best.dir = bundle_dir + "/" + version;
            best.type_version = type_version;
            found = true;
        }
    }
    // *out is written only on success; otherwise the caller's value stays as it was.
    if (found) *out = best;
    return found;
}

int local_source::start() {
    std::string why;
    if (fs_usable_dir(source_dir_, false, &why)) return 0;
    log_msg(LOG_ERROR, "the content source %s cannot be read: %s", source_dir_.c_str(),
            why.c_str());
    return -1;
}

int local_source::reload(const server_settings &settings) {
    mutex_lock hold(&limits_mu_);
    // Only the content limits are taken over. A check under way keeps the copy it made at its
    // start.
    limits_ = settings.content;
    return 0;
}

void local_source::check_group(const wanted_group &group, uint64_t hold,
                               const ab_repository::content_limits &limits,
                               const check_events &events) {
    const std::string &name = group.bundle_name;
    source_version newest;
    if (!newest_source_version(source_dir_, name, group.type_version, &newest)) return;
    // Asked before storage is touched, so a version that no client of the group is interested in
    // is neither held nor copied.
    if (!any_interested(group.interests, newest.content_version)) return;
    const std::string &version = newest.content_version;
    // A copy already staged is reused under this check's hold, and the copying below is skipped.
    // Both ways fill `copy`, so the type check after them applies to old and new copies alike.
    staged_copy copy = storage_.hold_staged(hold, name, version);
    if (!copy.present) {
        status_work_version(version);
        status_work_verifying(true);
        log_msg(LOG_DEBUG, "bundle %s: staging %s", log_quote(name).c_str(),
                log_quote(version).c_str());
        copy = storage_.stage(hold, name, version, newest.dir, limits,
                              [](uint64_t bytes) { status_work_copied(bytes); });
        // Without a copy there is nothing to offer; the group is left and the check goes on with
        // the next one.
        if (!copy.present) return;
        log_msg(LOG_INFO, "bundle %s: staged %s", log_quote(name).c_str(),
                log_quote(layout_version_dir(storage_.asset_dir(name), version), 300).c_str());
        status_work_staged();
    }
    // The source may have rewritten the manifest since the copy was made
    // (or while it was made): the copy is offered only for the type version
    // it states itself.
    if (!copy.type_known || copy.type_version != group.type_version) {
        log_msg(LOG_WARNING,
                "bundle %s: the staged copy of %s states type version %s, not %u; not offered",
                log_quote(name).c_str(), log_quote(version).c_str(),
                copy.type_known ? std::to_string(copy.type_version).c_str() : "none",
                group.type_version);
        return;
    }
    events.staged(staged_offer{name, group.type_version, version});
}

void local_source::check(const check_request &request, const check_events &events) {
    ab_repository::content_limits limits;
    {
        // The lock covers only the copying of the limits, so a reload never waits for the staging
        // that follows.
        mutex_lock hold(&limits_mu_);
        limits = limits_;
    }
    // The inner loop advances i over neighbouring groups of the same bundle. For a/1, a/2, b/1 it
    // handles both groups of a, reports a as done, then does the same for b. Groups of one bundle
    // must therefore stand together in `wanted`, or bundle_done is called for that bundle more
    // than once.
    for (size_t i = 0; i < request.wanted.size();) {
        const std::string &name = request.wanted[i].bundle_name;
        {
            // The scope closes before bundle_done, so the bundle's status work has ended by the
            // time its end is told.
            status_work_scope status({name});
            for (; i < request.wanted.size() && request.wanted[i].bundle_name == name; ++i)
                check_group(request.wanted[i], request.hold, limits, events);
        }
        events.bundle_done(name);
    }
}

}  // namespace ab_server
