#include "sources/https_download.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "sources/chunked_download.h"
#include "sources/download_area.h"
#include "sources/download_progress.h"
#include "file_list.h"
#include "base/fs.h"
#include "storage/layout.h"
#include "sources/local_source.h"
#include "storage/staging.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

void index_version(const repo::file_list &list, const std::string &version_dir,
                   local_objects *index) {
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file) index->emplace(e.sha256, version_dir + "/" + e.path);
}

// The verified file list of `version`, from the area or the origin.
bool fetch_file_list(const download_setup &setup, const std::atomic<bool> &stop,
                     const std::string &bundle, const repo::published_version &version,
                     const std::string &what, repo::file_list *list, std::string *bytes) {
    const repo::content_limits &limits = setup.limits;
    std::string kept = area_lists_dir(setup.area) + "/" + version.file_list.sha256;
    std::string why;
    if (fs_read_file(kept, bytes) &&
        repo::check_file_list(*bytes, version.file_list, bundle, version.content_version, limits,
                              list, &why))
        return true;
    uint64_t bound = std::min<uint64_t>(version.file_list.size, limits.max_file_list_bytes);
    transfer_outcome got = with_retries(setup.retries, stop, what + ": file list", [&] {
        return https_get(setup.documents,
                         https_join(setup.base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" +
                                                        version.file_list.sha256),
                         bound, bytes);
    });
    if (got.status == transfer_status::refused)
        log_msg(LOG_WARNING, "%s: the file list %s could not be had: %s", what.c_str(),
                version.file_list.sha256.c_str(), got.why.c_str());
    if (got.status != transfer_status::done) return false;
    if (!repo::check_file_list(*bytes, version.file_list, bundle, version.content_version, limits,
                               list, &why)) {
        log_msg(LOG_WARNING, "%s: the file list is refused: %s", what.c_str(),
                log_quote(why, 300).c_str());
        return false;
    }
    if (fs_replace_file(area_lists_dir(setup.area), version.file_list.sha256, *bytes, 0600) != 0) {
        log_msg(LOG_ERROR, "%s: cannot keep the file list: %s", what.c_str(), strerror(errno));
        return false;
    }
    return true;
}

repo::chunk_index &chunk_index_of(const download_setup &setup, const std::string &bundle,
                                  bundle_chunks &c) {
    std::string why;
    if (!c.built) {
        index_device_chunks(layout_asset_dir(bundle, setup.internal_storage), setup.area,
                            &c.index);
        c.built = true;
        log_msg(LOG_DEBUG, "bundle %s: %zu chunk(s) of %llu byte(s) on the device indexed",
                log_quote(bundle).c_str(), c.index.chunks.size(),
                static_cast<unsigned long long>(c.index.bytes));
    } else {
        for (const std::string &dir : c.staged) repo::index_tree(dir, &c.index, &why);
    }
    c.staged.clear();
    return c.index;
}

chunked_setup chunked_setup_of(const download_setup &setup) {
    return chunked_setup{setup.base_url, setup.area,      setup.transfer,
                         setup.documents, setup.retries, setup.in_flight};
}

// An object kept from an earlier check counts only when its bytes still
// have its digest: a planted or damaged one is fetched again.
bool object_in_area(const download_setup &setup, const std::string &sha256, uint64_t size) {
    return file_is_verified(area_objects_dir(setup.area) + "/" + sha256, size, sha256);
}

// What a version's download comes to, worked out before anything of its
// content is fetched.
struct version_plan {
    std::map<std::string, uint64_t> objects;  // every file object of the list, by SHA-256
    std::map<std::string, uint64_t> absent;   // of them, those not in the area yet
    // Chunked: the absent files that no file on the device holds whole,
    // and the chunks of them that the device lacks.
    std::vector<const repo::file_entry *> to_assemble;
    std::vector<repo::chunk_ref> missing;
    space_need need;
    std::set<std::string> keep;  // what the area keeps of the version
};

// The distinct objects of the list. False (logged) when it gives one object
// two sizes.
bool list_objects(const repo::file_list &list, const std::string &what,
                  std::map<std::string, uint64_t> *objects) {
    for (const repo::file_entry &e : list.entries) {
        if (e.type != repo::entry_type::file) continue;
        auto [it, added] = objects->emplace(e.sha256, e.size);
        if (!added && it->second != e.size) {
            log_msg(LOG_WARNING, "%s refused: its file list gives object %s two sizes",
                    what.c_str(), e.sha256.c_str());
            return false;
        }
    }
    return true;
}

// Works out the plan of a version: what it needs from the origin and the
// space it takes, with `objects` the whole files on the device. Chunked:
// fetches the chunk lists it needs and indexes the chunks on the device.
// False (logged) when a chunk list cannot be had.
bool plan_version(const download_setup &setup, const std::atomic<bool> &stop,
                  const std::string &bundle, const repo::published_version &version,
                  const repo::file_list &list, const std::string &what,
                  const local_objects &objects, bundle_chunks &chunks,
                  std::map<std::string, repo::chunk_list> *lists, version_plan *plan) {
    plan->absent.clear();
    plan->to_assemble.clear();
    plan->missing.clear();
    plan->need = space_need{};
    plan->keep = {version.file_list.sha256};
    for (const auto &[sha256, size] : plan->objects) {
        plan->keep.insert(sha256);
        if (object_in_area(setup, sha256, size)) continue;
        plan->absent.emplace(sha256, size);
        plan->need.download_bytes += space_of_entry(size);
    }
    for (const repo::file_entry &e : list.entries)
        plan->need.storage_bytes += space_of_entry(e.type == repo::entry_type::file ? e.size : 0);
    if (list.format != repo::FORMAT_CHUNKED) return true;

    std::set<std::string> assembling;
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file && plan->absent.count(e.sha256) != 0 &&
            objects.count(e.sha256) == 0 && assembling.insert(e.sha256).second)
            plan->to_assemble.push_back(&e);
    if (plan->to_assemble.empty()) return true;
    if (!fetch_chunk_lists(chunked_setup_of(setup), stop, list, plan->to_assemble, what, lists))
        return false;
    std::vector<repo::chunk_list> needed;
    for (const repo::file_entry *e : plan->to_assemble) {
        const repo::object_ref &ref = list.chunk_lists.at(e->path);
        plan->keep.insert(ref.sha256);
        needed.push_back(lists->at(ref.sha256));
        for (const repo::chunk_ref &c : needed.back().chunks) plan->keep.insert(c.sha256);
    }
    plan->missing = repo::missing_chunks(needed, chunk_index_of(setup, bundle, chunks));
    for (const repo::chunk_ref &c : plan->missing)
        plan->need.download_bytes += space_of_entry(c.size);
    return true;
}

// The whole files on the device (share.objects, its lock held) that hold
// objects of the plan: what the version's download may copy.
local_objects local_objects_of(const check_share &share, const version_plan &plan) {
    local_objects found;
    for (const auto &[sha256, size] : plan.objects) {
        auto at = share.objects.find(sha256);
        if (at != share.objects.end()) found.insert(*at);
    }
    return found;
}

// The space the versions of the other bundles under way were granted.
space_need reserved_by_others(const check_share &share, const std::string &bundle) {
    space_need others;
    for (const auto &[name, need] : share.reserved) {
        if (name == bundle) continue;
        others.download_bytes += need.download_bytes;
        others.storage_bytes += need.storage_bytes;
    }
    return others;
}

// Makes sure the plan, with what the other bundles under way were granted,
// leaves the reserve free, removing old versions (oldest first, never a
// protected one) while it does not; each removal makes the plan again, as
// what it held is no longer on the device. The space is then granted to
// the version. False (logged) when there is no room even so. Holds the
// share's storage lock but while the plan is made again (which may fetch
// chunk lists).
bool make_room(const download_setup &setup, const std::atomic<bool> &stop,
               const std::string &bundle, const repo::published_version &version,
               const repo::file_list &list, const std::string &what, check_share &share,
               bundle_chunks &chunks, std::map<std::string, repo::chunk_list> *lists,
               version_plan *plan, local_objects *objects) {
    std::string storage_area = asset_bundle_intern::get_assets_base_dir(setup.internal_storage);
    std::set<std::pair<std::string, std::string>> tried;
    std::unique_lock<std::mutex> storage(share.storage);
    for (;;) {
        std::string reason;
        std::vector<removable_version> old;
        {
            std::lock_guard<std::mutex> hold(share.lock);
            space_need need = reserved_by_others(share, bundle);
            need.download_bytes += plan->need.download_bytes;
            need.storage_bytes += plan->need.storage_bytes;
            if (space_suffices(setup.area, storage_area, need, setup.free_space_reserve,
                               &reason)) {
                share.reserved[bundle] = plan->need;
                return true;
            }
            old = old_versions(storage_area, share.kept);
        }
        const removable_version *next = nullptr;
        for (const removable_version &v : old)
            if (tried.insert({v.bundle_name, v.content_version}).second) {
                next = &v;
                break;
            }
        if (next == nullptr) {
            log_msg(LOG_WARNING, "%s is not downloaded: %s", what.c_str(), reason.c_str());
            return false;
        }
        std::string dir = layout_version_dir(next->asset_dir, next->content_version);
        log_msg(LOG_INFO, "bundle %s: removing the old version %s to make room",
                log_quote(next->bundle_name).c_str(), log_quote(next->content_version).c_str());
        if (layout_remove_version(next->asset_dir, next->content_version) != 0) continue;
        // The other bundles' chunk indexes may still name its files: a
        // chunk is read again and checked whenever it is used.
        forget_chunks_below(dir, &chunks.index);
        {
            std::lock_guard<std::mutex> hold(share.lock);
            for (auto it = share.objects.begin(); it != share.objects.end();)
                it = it->second.compare(0, dir.size() + 1, dir + "/") == 0
                         ? share.objects.erase(it)
                         : std::next(it);
            *objects = local_objects_of(share, *plan);
        }
        storage.unlock();
        bool planned =
            plan_version(setup, stop, bundle, version, list, what, *objects, chunks, lists, plan);
        storage.lock();
        if (!planned) return false;
    }
}

// While it lives, this thread alone writes the object into objects/; it
// waits for another bundle that writes it (and then finds it there, most
// likely).
class object_claim {
public:
    object_claim(check_share &share, const std::string &sha256, const std::atomic<bool> &stop)
        : share_(share), sha256_(sha256) {
        std::unique_lock<std::mutex> hold(share.lock);
        while (share.writing.count(sha256) != 0) {
            waited_ = true;
            if (stop.load()) return;
            share.written.wait_for(hold, std::chrono::milliseconds(100));
        }
        share.writing.insert(sha256);
        held_ = true;
    }
    ~object_claim() {
        if (!held_) return;
        {
            std::lock_guard<std::mutex> hold(share_.lock);
            share_.writing.erase(sha256_);
        }
        share_.written.notify_all();
    }
    object_claim(const object_claim &) = delete;
    object_claim &operator=(const object_claim &) = delete;

    bool held() const { return held_; }
    // Another bundle wrote it first: it may be in the area now.
    bool waited() const { return waited_; }

private:
    check_share &share_;
    std::string sha256_;
    bool held_ = false, waited_ = false;
};

// Puts the objects of `wanted` into objects/: each from a file on the
// device that holds it whole, else (with `download`) from the origin, unless
// another bundle put it there meanwhile. Objects that can be had neither
// way go to *not_local (without `download`) or fail. False (logged) when
// one cannot be had. `progress` (may be null without `download`) counts
// objects and bytes.
bool gather_objects(const download_setup &setup, const std::atomic<bool> &stop,
                    check_share &share, const std::map<std::string, uint64_t> &wanted,
                    const local_objects &index, bool download, const std::string &what,
                    progress_log *progress, uint64_t *fetched, uint64_t *copied,
                    std::vector<std::string> *not_local) {
    for (const auto &[sha256, size] : wanted) {
        if (stop.load()) return false;
        object_claim claim(share, sha256, stop);
        if (!claim.held()) return false;
        if (claim.waited() && object_in_area(setup, sha256, size)) {
            if (progress != nullptr) progress->object_done(size);
            continue;
        }
        std::string final_path = area_objects_dir(setup.area) + "/" + sha256;
        std::string part = final_path + ".part";
        auto local = index.find(sha256);
        if (local != index.end() &&
            copy_verified_file(local->second, part, final_path, size, sha256)) {
            *copied += size;
            if (progress != nullptr) progress->object_done(size);
            continue;
        }
        if (!download) {
            not_local->push_back(sha256);
            continue;
        }
        object_request request{
            https_join(setup.base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" + sha256), part,
            final_path, size, sha256};
        uint64_t counted = 0;
        transfer_outcome got =
            with_retries(setup.retries, stop, what + ": object " + sha256.substr(0, 16), [&] {
                return https_fetch_object(setup.transfer, request, [&](uint64_t n) {
                    counted += n;
                    progress->add_bytes(n);
                });
            });
        if (got.status != transfer_status::done) {
            // The other ends were logged by the attempts, with their reason.
            if (got.status == transfer_status::refused)
                log_msg(LOG_WARNING, "%s: object %s could not be had: %s", what.c_str(),
                        sha256.c_str(), got.why.c_str());
            return false;
        }
        *fetched += size;
        // Bytes of an earlier run's part count once the object is whole.
        progress->object_done(counted >= size ? 0 : size - counted);
    }
    return true;
}

// Format 1: every object of the plan in objects/, verified.
bool gather_whole_objects(const download_setup &setup, const std::atomic<bool> &stop,
                          check_share &share, const version_plan &plan,
                          const local_objects &index, const std::string &what) {
    uint64_t total = 0;
    for (const auto &[sha256, size] : plan.objects) total += size;
    progress_log progress(what, plan.objects.size(), total);
    for (const auto &[sha256, size] : plan.objects)
        if (plan.absent.count(sha256) == 0) progress.object_done(size);
    uint64_t fetched = 0, copied = 0;
    if (!gather_objects(setup, stop, share, plan.absent, index, true, what, &progress, &fetched,
                        &copied, nullptr))
        return false;
    progress.log_now();
    log_msg(LOG_INFO,
            "%s: %zu object(s) verified, %llu byte(s) downloaded, %llu copied on the device",
            what.c_str(), plan.objects.size(), static_cast<unsigned long long>(fetched),
            static_cast<unsigned long long>(copied));
    return true;
}

// Format 2: the files that the device holds whole copied, the missing
// chunks fetched, the other files put together from chunks, each verified.
bool gather_chunked_objects(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const std::string &bundle,
                            const repo::file_list &list, const version_plan &plan,
                            const local_objects &objects, bundle_chunks &chunks,
                            std::map<std::string, repo::chunk_list> *lists,
                            const std::string &what) {
    chunked_setup chunked = chunked_setup_of(setup);
    uint64_t chunk_bytes = 0;
    for (const repo::chunk_ref &c : plan.missing) chunk_bytes += c.stored;
    progress_log progress(what, plan.missing.size(), chunk_bytes);
    std::map<std::string, uint64_t> whole = plan.absent;
    for (const repo::file_entry *e : plan.to_assemble) whole.erase(e->sha256);
    uint64_t fetched = 0, copied = 0;
    std::vector<std::string> changed;  // held whole on the device when planned, no longer
    if (!gather_objects(setup, stop, share, whole, objects, false, what, nullptr, &fetched,
                        &copied, &changed))
        return false;
    std::vector<const repo::file_entry *> to_assemble = plan.to_assemble;
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file &&
            std::find(changed.begin(), changed.end(), e.sha256) != changed.end()) {
            changed.erase(std::find(changed.begin(), changed.end(), e.sha256));
            to_assemble.push_back(&e);
        }
    if (to_assemble.size() != plan.to_assemble.size() &&
        !fetch_chunk_lists(chunked, stop, list, to_assemble, what, lists))
        return false;
    repo::chunk_index &index = chunk_index_of(setup, bundle, chunks);
    if (!fetch_missing_chunks(chunked, stop, plan.missing, what, &progress, &index)) return false;
    assembly_totals totals;
    for (const repo::file_entry *e : to_assemble) {
        if (stop.load()) return false;
        object_claim claim(share, e->sha256, stop);
        if (!claim.held()) return false;
        if (claim.waited() && object_in_area(setup, e->sha256, e->size)) continue;
        if (!assemble_object(chunked, stop, *e, lists->at(list.chunk_lists.at(e->path).sha256),
                             index, what, &totals))
            return false;
    }
    progress.log_now();
    log_msg(LOG_INFO,
            "%s: %llu file(s) put together from chunks: %zu chunk(s) of %llu byte(s) downloaded "
            "(%llu more on the way), %llu chunk(s) found on the device; %llu byte(s) of files "
            "copied on the device",
            what.c_str(), static_cast<unsigned long long>(totals.files), plan.missing.size(),
            static_cast<unsigned long long>(chunk_bytes),
            static_cast<unsigned long long>(totals.fetched_bytes),
            static_cast<unsigned long long>(totals.local_chunks),
            static_cast<unsigned long long>(copied));
    return true;
}

// Lays the version out in trees/LIST from the verified objects: files are
// hard links to them where the mode allows, copies otherwise.
bool assemble_tree(const download_setup &setup, const repo::file_list &list,
                   const std::string &tree, std::string *why) {
    std::vector<const repo::file_entry *> entries;
    for (const repo::file_entry &e : list.entries) entries.push_back(&e);
    // A parent sorts before what it holds.
    std::sort(
        entries.begin(), entries.end(),
        [](const repo::file_entry *a, const repo::file_entry *b) { return a->path < b->path; });
    if (mkdir(tree.c_str(), 0755) != 0)
        return *why = std::string("mkdir: ") + strerror(errno), false;
    std::map<std::string, uint32_t> linked_mode;
    for (const repo::file_entry *e : entries) {
        std::string path = tree + "/" + e->path;
        int rc = 0;
        if (e->type == repo::entry_type::directory) {
            rc = mkdir(path.c_str(), 0755);
        } else if (e->type == repo::entry_type::link) {
            rc = symlink(e->target.c_str(), path.c_str());
        } else {
            std::string object = area_objects_dir(setup.area) + "/" + e->sha256;
            auto seen = linked_mode.find(e->sha256);
            if ((seen == linked_mode.end() || seen->second == e->mode) &&
                link(object.c_str(), path.c_str()) == 0) {
                rc = chmod(path.c_str(), e->mode);
                linked_mode[e->sha256] = e->mode;
            } else {
                // One inode cannot have two modes: this entry gets a copy.
                rc = copy_verified_file(object, path + ".copy", path, e->size, e->sha256) ? 0
                                                                                          : -1;
                if (rc == 0) rc = chmod(path.c_str(), e->mode);
            }
        }
        if (rc != 0) return *why = e->path + ": " + strerror(errno), false;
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

// Once the version is staged its objects and chunks leave the area: they
// live on in the version, where the next check finds them. What another
// bundle's version under way uses stays. The share's locks are held.
void release_staged(const download_setup &setup, const repo::file_list &list,
                    const version_plan &plan, const std::string &bundle,
                    const std::string &version_dir, check_share &share, bundle_chunks &chunks) {
    index_version(list, version_dir, &share.objects);
    std::set<std::string> &mine = share.in_use[bundle];
    for (const std::string &name : plan.keep) mine.erase(name);
    auto used_elsewhere = [&](const std::string &name) {
        for (const auto &[other, names] : share.in_use)
            if (other != bundle && names.count(name) != 0) return true;
        return false;
    };
    for (const auto &[sha256, size] : plan.objects)
        if (!used_elsewhere(sha256)) unlink((area_objects_dir(setup.area) + "/" + sha256).c_str());
    chunks.staged.push_back(version_dir);
    std::string dir = area_chunks_dir(setup.area);
    for (const std::string &name : plan.keep) {
        std::string path = dir + "/" + name;
        if (used_elsewhere(name) || unlink(path.c_str()) != 0) continue;
        auto at = chunks.index.chunks.find(name);
        if (at != chunks.index.chunks.end() && chunks.index.files[at->second.file] == path)
            chunks.index.chunks.erase(at);
    }
}

// Lays the version out, checks it and stages it; the share's storage lock
// is held for the staging itself. True when it is staged.
bool stage_downloaded(const download_setup &setup, const std::string &bundle,
                      const repo::published_version &version, const repo::file_list &list,
                      const version_plan &plan, const std::string &what, check_share &share,
                      bundle_chunks &chunks) {
    std::string tree = area_trees_dir(setup.area) + "/" + version.file_list.sha256;
    fs_remove_tree_at(AT_FDCWD, tree);
    std::string why;
    std::string asset_dir = layout_asset_dir(bundle, setup.internal_storage);
    bool staged = false;
    status_work_verifying(false);
    if (!assemble_tree(setup, list, tree, &why) ||
        !manifest_matches(tree, version.content_version, version.type_version, &why)) {
        log_msg(LOG_WARNING, "%s refused: %s", what.c_str(), why.c_str());
    } else {
        std::lock_guard<std::mutex> storage(share.storage);
        staged = stage_version(asset_dir, version.content_version, tree, setup.limits) == 0;
        if (staged) {
            std::lock_guard<std::mutex> hold(share.lock);
            share.kept[bundle].insert(version.content_version);
            release_staged(setup, list, plan, bundle,
                           layout_version_dir(asset_dir, version.content_version), share, chunks);
        }
    }
    fs_remove_tree_at(AT_FDCWD, tree);
    return staged;
}

}  // namespace

local_objects index_local_objects(const download_setup &setup,
                                  const repo::repository_metadata &metadata,
                                  std::set<std::string> *keep) {
    local_objects index;
    for (const repo::published_bundle &bundle : metadata.bundles) {
        std::string asset_dir = layout_asset_dir(bundle.name, setup.internal_storage);
        for (const repo::published_version &v : bundle.versions) {
            if (!layout_has_version(asset_dir, v.content_version)) continue;
            std::string bytes, why;
            repo::file_list list;
            if (!fs_read_file(area_lists_dir(setup.area) + "/" + v.file_list.sha256, &bytes) ||
                !repo::check_file_list(bytes, v.file_list, bundle.name, v.content_version,
                                       setup.limits, &list, &why))
                continue;
            index_version(list, layout_version_dir(asset_dir, v.content_version), &index);
            keep->insert(v.file_list.sha256);
        }
    }
    return index;
}

bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle, const repo::published_version &version,
                      check_share &share, bundle_chunks &chunks) {
    std::string what = "bundle " + log_quote(bundle) + ": " + log_quote(version.content_version);
    auto lists_unknown = [&] {
        std::lock_guard<std::mutex> hold(share.lock);
        share.prune = false;  // its parts may be wanted still
        return false;
    };
    repo::file_list list;
    std::string list_bytes;
    if (!fetch_file_list(setup, stop, bundle, version, what, &list, &list_bytes))
        return lists_unknown();
    version_plan plan;
    std::map<std::string, repo::chunk_list> lists;
    if (!list_objects(list, what, &plan.objects)) return lists_unknown();
    local_objects objects;
    {
        // Before the area is looked at: what the version has there stays.
        std::lock_guard<std::mutex> hold(share.lock);
        std::set<std::string> &mine = share.in_use[bundle];
        mine.insert(version.file_list.sha256);
        for (const auto &[sha256, size] : plan.objects) mine.insert(sha256);
        objects = local_objects_of(share, plan);
    }
    if (!plan_version(setup, stop, bundle, version, list, what, objects, chunks, &lists, &plan))
        return lists_unknown();
    {
        // Known now: the area keeps what the version has there, whatever comes.
        std::lock_guard<std::mutex> hold(share.lock);
        share.in_use[bundle].insert(plan.keep.begin(), plan.keep.end());
        share.keep.insert(plan.keep.begin(), plan.keep.end());
    }
    bool staged =
        make_room(setup, stop, bundle, version, list, what, share, chunks, &lists, &plan,
                  &objects) &&
        (list.format == repo::FORMAT_CHUNKED
             ? gather_chunked_objects(setup, stop, share, bundle, list, plan, objects, chunks,
                                      &lists, what)
             : gather_whole_objects(setup, stop, share, plan, objects, what)) &&
        stage_downloaded(setup, bundle, version, list, plan, what, share, chunks);
    std::lock_guard<std::mutex> hold(share.lock);
    share.keep.insert(plan.keep.begin(), plan.keep.end());
    share.reserved.erase(bundle);
    if (staged) log_msg(LOG_INFO, "%s staged", what.c_str());
    return staged;
}

}  // namespace ab_server
