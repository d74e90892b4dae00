#include "sources/https_assembly.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <utility>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "base/fs.h"
#include "base/log.h"
#include "sources/download_area.h"
#include "status/status_board.h"
#include "storage/layout.h"
#include "storage/staging.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// Puts the file `entry` (its chunk list `chunks`) together into the area's
// objects/SHA256.
bool assemble_object(const download_setup &setup, const std::atomic<bool> &stop,
                     const repo::file_entry &entry, const repo::chunk_list &chunks,
                     const repo::chunk_index &index, const std::string &what,
                     assembly_totals *totals) {
    const int objects = setup.area->objects();
    const std::string part = entry.sha256 + ".part";
    fs_unlink_at(objects, part);
    repo::fetch_chunk fetch = [&](const repo::chunk_ref &c, std::string *stored, std::string *why) {
        transfer_outcome got =
            with_retries(setup.retries, stop, what + ": chunk " + c.sha256.substr(0, 16), [&] {
                return https_get(setup.transfer, origin_chunk_url(setup.base_url, c.sha256),
                                 c.stored, stored);
            });
        if (got.status == transfer_status::done) return true;
        *why = "chunk " + c.sha256 + ": " + got.why;
        return false;
    };
    repo::assembly_report report;
    std::string why;
    unique_fd out(fs_create_at(objects, part, O_RDWR | O_EXCL, 0600));
    if (!out.valid()) why = part + ": " + strerror(errno);
    if (!out.valid() ||
        !repo::assemble_into(chunks, entry.sha256, index, fetch, out.get(), &report, &why)) {
        if (out.valid()) fs_unlink_at(objects, part);
        if (!stop.load())
            log_msg(LOG_WARNING, "%s: %s cannot be put together: %s", what.c_str(),
                    log_quote(entry.path).c_str(), why.c_str());
        return false;
    }
    if (fs_sync_fd(out.get()) != 0 || fs_rename_at(objects, part, objects, entry.sha256) != 0) {
        log_msg(LOG_ERROR, "%s: cannot keep %s: %s", what.c_str(), log_quote(entry.path).c_str(),
                strerror(errno));
        fs_unlink_at(objects, part);
        return false;
    }
    ++totals->files;
    totals->local_chunks += report.local_chunks;
    totals->fetched_chunks += report.fetched_chunks;
    totals->fetched_bytes += report.fetched_bytes;
    return true;
}

// The directories of a tree being laid out, open along the path of the
// last one asked for: each is reached from the tree's own descriptor one
// component at a time, never through a link.
class open_dirs {
public:
    explicit open_dirs(int top) : top_(top) {}

    // The descriptor of the directory `rel` of the tree ("": the top), or
    // -1 (errno).
    int at(const std::string &rel) {
        while (!open_.empty() &&
               !(rel == open_.back().first ||
                 rel.compare(0, open_.back().first.size() + 1, open_.back().first + "/") == 0))
            open_.pop_back();
        size_t done = open_.empty() ? 0 : open_.back().first.size() + 1;
        while (done < rel.size() + 1 && !rel.empty()) {
            size_t slash = rel.find('/', done);
            if (slash == std::string::npos) slash = rel.size();
            int parent = open_.empty() ? top_ : open_.back().second.get();
            unique_fd dir(fs_open_dir_at(parent, rel.substr(done, slash - done)));
            if (!dir.valid()) return -1;
            open_.emplace_back(rel.substr(0, slash), std::move(dir));
            done = slash + 1;
        }
        return open_.empty() ? top_ : open_.back().second.get();
    }

private:
    int top_;
    std::vector<std::pair<std::string, unique_fd>> open_;
};

// Puts `entry` as `leaf` into the directory `parent` of a tree: a
// directory, a link, or a hard link to its object in `objects` (its mode
// set) unless the object is linked with another mode already (in
// *linked_mode), which gets a copy. 0, or -1 (errno).
int place_entry(int objects, int parent, const std::string &leaf, const repo::file_entry &entry,
                std::map<std::string, uint32_t> *linked_mode) {
    if (entry.type == repo::entry_type::directory) return fs_make_dir_at(parent, leaf, 0755);
    if (entry.type == repo::entry_type::link) return fs_make_symlink_at(parent, leaf, entry.target);
    auto seen = linked_mode->find(entry.sha256);
    if ((seen == linked_mode->end() || seen->second == entry.mode) &&
        fs_link_at(objects, entry.sha256, parent, leaf) == 0) {
        (*linked_mode)[entry.sha256] = entry.mode;
        return fs_chmod_at(parent, leaf, entry.mode);
    }
    // One inode cannot have two modes: this entry gets a copy.
    if (!copy_verified_file(objects, entry.sha256, parent, leaf + ".copy", leaf, entry.size,
                            entry.sha256))
        return -1;
    return fs_chmod_at(parent, leaf, entry.mode);
}

// Lays the version out in trees/NAME from the verified objects: files are
// hard links to them where the mode allows, copies otherwise.
bool assemble_tree(const download_setup &setup, const repo::file_list &list,
                   const std::string &name, std::string *why) {
    std::vector<const repo::file_entry *> entries;
    for (const repo::file_entry &e : list.entries) entries.push_back(&e);
    // A parent sorts before what it holds.
    std::sort(
        entries.begin(), entries.end(),
        [](const repo::file_entry *a, const repo::file_entry *b) { return a->path < b->path; });
    const int objects = setup.area->objects();
    unique_fd tree;
    if (fs_make_dir_at(setup.area->trees(), name, 0755) != 0 ||
        !(tree = unique_fd(fs_open_dir_at(setup.area->trees(), name))).valid())
        return *why = std::string("mkdir: ") + strerror(errno), false;
    open_dirs dirs(tree.get());
    std::map<std::string, uint32_t> linked_mode;
    for (const repo::file_entry *e : entries) {
        size_t slash = e->path.rfind('/');
        std::string leaf = slash == std::string::npos ? e->path : e->path.substr(slash + 1);
        int parent = dirs.at(slash == std::string::npos ? std::string() : e->path.substr(0, slash));
        if (parent < 0 || place_entry(objects, parent, leaf, *e, &linked_mode) != 0)
            return *why = e->path + ": " + strerror(errno), false;
    }
    return true;
}

// The manifest of the assembled tree states the version and type version
// that the metadata published.
bool manifest_matches(const std::string &tree, const std::string &version, uint32_t type_version,
                      std::string *why) {
    std::string manifest = tree + "/" + asset_bundle_storage::MANIFEST_FILE_NAME;
    std::string stated = asset_bundle_intern::get_content_version_from_manifest_file(manifest);
    if (stated != version)
        return *why = "its manifest states content_version " + log_quote(stated), false;
    if (asset_bundle_intern::get_type_version_from_manifest_file(manifest) != type_version)
        return *why = "its manifest states another type_version than the metadata", false;
    return true;
}

// Whether a version of another bundle under way uses the area's `name`.
bool used_elsewhere(const check_share &share, const std::string &bundle, const std::string &name)
    REQUIRES(share.lock) {
    for (const auto &[other, names] : share.in_use)
        if (other != bundle && names.count(name) != 0) return true;
    return false;
}

// Once the version is staged its objects and chunks leave the area: they
// live on in the version, where the next check finds them. What another
// bundle's version under way uses stays.
void release_staged(const download_setup &setup, const repo::file_list &list,
                    const version_plan &plan, const std::string &bundle,
                    const std::string &version_dir, check_share &share, bundle_chunks &chunks)
    REQUIRES(share.lock) {
    index_version_files(list, version_dir, &share.objects);
    std::set<std::string> &mine = share.in_use[bundle];
    for (const std::string &name : plan.keep) mine.erase(name);
    for (const auto &[sha256, size] : plan.objects)
        if (!used_elsewhere(share, bundle, sha256)) fs_unlink_at(setup.area->objects(), sha256);
    chunks.staged.push_back(version_dir);
    const int dir = setup.area->chunks();
    for (const std::string &name : plan.keep) {
        // plan.keep names lists and objects too: only chunks there go.
        struct stat st {};
        if (used_elsewhere(share, bundle, name) ||
            fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            fs_unlink_at(dir, name) != 0)
            continue;
        auto at = chunks.index.chunks.find(name);
        if (at != chunks.index.chunks.end() &&
            chunks.index.files[at->second.file] == setup.area->chunks_path() + "/" + name)
            chunks.index.chunks.erase(at);
    }
}

}  // namespace

bool assemble_chunked_files(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const repo::file_list &list,
                            const std::vector<const repo::file_entry *> &files,
                            const chunk_lists &lists, const repo::chunk_index &index,
                            const std::string &what, assembly_totals *totals) {
    for (const repo::file_entry *e : files) {
        if (stop.load()) return false;
        object_claim claim(share, e->sha256, stop);
        if (!claim.held()) return false;
        if (claim.waited() && object_in_area(setup, e->sha256, e->size)) continue;
        if (!assemble_object(setup, stop, *e, chunk_list_of(list, *e, lists), index, what, totals))
            return false;
    }
    return true;
}

bool stage_downloaded(const download_setup &setup, const std::string &bundle,
                      const repo::published_version &version, const repo::file_list &list,
                      const version_plan &plan, const std::string &what, check_share &share,
                      bundle_chunks &chunks) {
    const std::string &name = version.file_list.sha256;
    std::string tree = setup.area->trees_path() + "/" + name;
    fs_remove_tree_at(setup.area->trees(), name);
    std::string why;
    std::string asset_dir = layout_asset_dir(bundle, setup.internal_storage);
    bool staged = false;
    status_work_verifying(false);
    if (!assemble_tree(setup, list, name, &why) ||
        !manifest_matches(tree, version.content_version, version.type_version, &why)) {
        log_msg(LOG_WARNING, "%s refused: %s", what.c_str(), why.c_str());
    } else {
        // The storage writer stages it, and holds it for the check.
        staged = share.storage
                     .stage(share.hold, bundle, version.content_version, tree, setup.limits,
                            staging_progress())
                     .present;
        if (staged) {
            mutex_lock hold(&share.lock);
            release_staged(setup, list, plan, bundle,
                           layout_version_dir(asset_dir, version.content_version), share, chunks);
        }
    }
    fs_remove_tree_at(setup.area->trees(), name);
    return staged;
}

}  // namespace ab_server
