#include "https_download.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <set>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "chunked_download.h"
#include "download_area.h"
#include "download_progress.h"
#include "file_list.h"
#include "fs.h"
#include "layout.h"
#include "local_source.h"
#include "log.h"
#include "metadata.h"
#include "staging.h"
#include "status_board.h"
#include "trust.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

const char trust_file_name[] = "trust";
const char metadata_file_name[] = "metadata.json";  // the last accepted
std::string trust_path(const std::string &area) { return area + "/" + trust_file_name; }

// The fetched metadata, when a trusted key signed it and the trust state
// allows it; the state is kept when it changed.
bool fetch_metadata(const download_setup &setup, const std::atomic<bool> &stop,
                    const metadata_accepted_fn &accepted, repo::repository_metadata *out) {
    std::string signatures, metadata;
    transfer_outcome got = with_retries(setup.retries, stop, "metadata.json.sig", [&] {
        return https_get(setup.transfer, https_join(setup.base_url, repo::SIGNATURES_FILE_NAME),
                         repo::MAX_SIGNATURES_BYTES, &signatures);
    });
    if (got.status == transfer_status::done)
        got = with_retries(setup.retries, stop, "metadata.json", [&] {
            return https_get(setup.transfer, https_join(setup.base_url, repo::METADATA_FILE_NAME),
                             setup.metadata_max_bytes, &metadata);
        });
    if (got.status != transfer_status::done) {
        if (got.status == transfer_status::refused)
            log_msg(LOG_WARNING, "the origin's metadata is refused: %s", got.why.c_str());
        return false;
    }
    repo::trust_state state;
    std::string saved, why;
    // Only a state that does not exist yet starts afresh: one that cannot
    // be read or parsed (a link, out of descriptors) would let an origin
    // roll the device back.
    bool unreadable = false;
    if (fs_read_file(trust_path(setup.area), &saved))
        unreadable = !repo::parse_trust_state(saved, &state, &why);
    else if (errno != ENOENT)
        unreadable = true, why = strerror(errno);
    if (unreadable) {
        log_msg(LOG_ERROR, "the trust state %s is unreadable (%s); no metadata is accepted",
                trust_path(setup.area).c_str(), log_quote(why, 300).c_str());
        return false;
    }
    repo::trust_inputs inputs;
    inputs.directory_keys = setup.directory_keys;
    inputs.now = time(nullptr);
    inputs.clock_floor = repo::repository_build_time();
    inputs.max_metadata_bytes = setup.metadata_max_bytes;
    inputs.max_validity_days = setup.metadata_max_validity_days;
    repo::trust_result result = repo::accept_metadata(metadata, signatures, inputs, state);
    if (!result.accepted) {
        // The refusal may quote the origin's bytes, signed or not.
        log_msg(LOG_WARNING, "the origin's metadata is refused: %s",
                log_quote(result.why, 300).c_str());
        return false;
    }
    if (result.clock_unset)
        log_msg(LOG_WARNING,
                "the clock is before the server's build date: metadata expiry is not checked");
    if (!result.unchanged) {
        if (fs_replace_file(setup.area, metadata_file_name, metadata, 0600) != 0 ||
            fs_replace_file(setup.area, trust_file_name, repo::trust_state_to_json(result.state),
                            0600) != 0) {
            log_msg(LOG_ERROR, "cannot keep the trust state: %s; the metadata is not used",
                    strerror(errno));
            return false;
        }
        for (const std::string &warning : result.warnings)
            log_msg(LOG_WARNING, "metadata version %llu: %s",
                    static_cast<unsigned long long>(result.metadata.version), warning.c_str());
        log_msg(LOG_INFO, "metadata version %llu accepted, signed by %s key %s",
                static_cast<unsigned long long>(result.metadata.version),
                result.signed_by_root ? "root" : "online", result.signed_by.substr(0, 16).c_str());
    } else if (repo::repository_metadata kept; !load_accepted_metadata(setup.area, &kept)) {
        // Seen before, but the copy kept of it is lost (a crash between the
        // two files, say): keep it again.
        if (fs_replace_file(setup.area, metadata_file_name, metadata, 0600) != 0)
            log_msg(LOG_WARNING, "cannot keep the accepted metadata: %s", strerror(errno));
    }
    // What the origin offers is this metadata, whether or not it is new.
    accepted(result.metadata);
    *out = result.metadata;
    return true;
}

// The newest published version of `bundle` with `type_version`, or null.
const repo::published_version *newest_published(const repo::published_bundle &bundle,
                                                uint32_t type_version) {
    const repo::published_version *best = nullptr;
    for (const repo::published_version &v : bundle.versions)
        if (v.type_version == type_version &&
            (best == nullptr ||
             compare_content_versions(v.content_version, best->content_version) > 0))
            best = &v;
    return best;
}

// Objects present on the device: SHA-256 -> a file of a staged version.
using local_objects = std::map<std::string, std::string>;

void index_version(const repo::file_list &list, const std::string &version_dir,
                   local_objects *index) {
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file) index->emplace(e.sha256, version_dir + "/" + e.path);
}

// Indexes the files of every version of the metadata that is on the device
// and whose file list the area kept.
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
        return https_get(setup.transfer,
                         https_join(setup.base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" +
                                                        version.file_list.sha256),
                         bound, bytes);
    });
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

// The chunks a bundle's versions on the device and the area hold, indexed
// once per check, when a chunked version of the bundle is first fetched.
struct bundle_chunks {
    bool built = false;
    repo::chunk_index index;
    std::vector<std::string> staged;  // version directories staged since it was built
};

// What one check carries from version to version.
struct check_state {
    local_objects objects;      // whole files on the device, by SHA-256
    std::set<std::string> keep;  // what the download area keeps at the end
    std::map<std::string, bundle_chunks> chunks;  // by bundle name
    protected_versions kept;  // never removed to make room
};

repo::chunk_index &chunk_index_of(const download_setup &setup, check_state &state,
                                  const std::string &bundle) {
    bundle_chunks &c = state.chunks[bundle];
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
    return chunked_setup{setup.base_url, setup.area, setup.transfer, setup.retries,
                         setup.in_flight};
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
// space it takes. Chunked: fetches the chunk lists it needs and indexes
// the chunks on the device. False (logged) when a chunk list cannot be had.
bool plan_version(const download_setup &setup, const std::atomic<bool> &stop,
                  const std::string &bundle, const repo::published_version &version,
                  const repo::file_list &list, const std::string &what, check_state &state,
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
            state.objects.count(e.sha256) == 0 && assembling.insert(e.sha256).second)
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
    plan->missing = repo::missing_chunks(needed, chunk_index_of(setup, state, bundle));
    for (const repo::chunk_ref &c : plan->missing)
        plan->need.download_bytes += space_of_entry(c.size);
    return true;
}

// Makes sure the plan leaves the reserve free, removing old versions
// (oldest first, never a protected one) while it does not; each removal
// makes the plan again, as what it held is no longer on the device. False
// (logged, *failure says why) when there is no room even so.
bool make_room(const download_setup &setup, const std::atomic<bool> &stop,
               const std::string &bundle, const repo::published_version &version,
               const repo::file_list &list, const std::string &what, check_state &state,
               std::map<std::string, repo::chunk_list> *lists, version_plan *plan,
               std::string *failure) {
    std::string storage_area = asset_bundle_intern::get_assets_base_dir(setup.internal_storage);
    std::set<std::pair<std::string, std::string>> tried;
    for (;;) {
        std::string reason;
        if (space_suffices(setup.area, storage_area, plan->need, setup.free_space_reserve,
                           &reason))
            return true;
        const removable_version *next = nullptr;
        std::vector<removable_version> old =
            old_versions(storage_area, state.kept);
        for (const removable_version &v : old)
            if (tried.insert({v.bundle_name, v.content_version}).second) {
                next = &v;
                break;
            }
        if (next == nullptr) {
            log_msg(LOG_WARNING, "%s is not downloaded: %s", what.c_str(), reason.c_str());
            *failure = reason;
            return false;
        }
        std::string dir = layout_version_dir(next->asset_dir, next->content_version);
        log_msg(LOG_INFO, "bundle %s: removing the old version %s to make room",
                log_quote(next->bundle_name).c_str(), log_quote(next->content_version).c_str());
        if (layout_remove_version(next->asset_dir, next->content_version) != 0) continue;
        for (auto &[name, c] : state.chunks) forget_chunks_below(dir, &c.index);
        for (auto it = state.objects.begin(); it != state.objects.end();)
            it = it->second.compare(0, dir.size() + 1, dir + "/") == 0 ? state.objects.erase(it)
                                                                       : std::next(it);
        if (!plan_version(setup, stop, bundle, version, list, what, state, lists, plan)) {
            *failure = "its chunk lists could not be had";
            return false;
        }
    }
}

// Puts the objects of `wanted` into objects/: each from a file on the
// device that holds it whole, else (with `download`) from the origin.
// Objects that can be had neither way go to *not_local (without
// `download`) or fail. False (logged) when one cannot be had. `progress`
// (may be null without `download`) counts objects and bytes.
bool gather_objects(const download_setup &setup, const std::atomic<bool> &stop,
                    const std::map<std::string, uint64_t> &wanted, const local_objects &index,
                    bool download, const std::string &what, progress_log *progress,
                    uint64_t *fetched, uint64_t *copied, std::vector<std::string> *not_local) {
    for (const auto &[sha256, size] : wanted) {
        if (stop.load()) return false;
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
            if (got.status == transfer_status::refused)
                log_msg(LOG_WARNING, "%s: object %s: %s", what.c_str(), sha256.c_str(),
                        got.why.c_str());
            if (got.status != transfer_status::stopped)
                log_msg(LOG_WARNING, "%s: object %s could not be had; the version is not staged",
                        what.c_str(), sha256.c_str());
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
                          const version_plan &plan, const local_objects &index,
                          const std::string &what, std::string *failure) {
    uint64_t total = 0;
    for (const auto &[sha256, size] : plan.objects) total += size;
    progress_log progress(what, plan.objects.size(), total);
    for (const auto &[sha256, size] : plan.objects)
        if (plan.absent.count(sha256) == 0) progress.object_done(size);
    uint64_t fetched = 0, copied = 0;
    if (!gather_objects(setup, stop, plan.absent, index, true, what, &progress, &fetched, &copied,
                        nullptr)) {
        *failure = "an object could not be had";
        return false;
    }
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
                            const std::string &bundle, const repo::file_list &list,
                            const version_plan &plan, check_state &state,
                            std::map<std::string, repo::chunk_list> *lists,
                            const std::string &what, std::string *failure) {
    chunked_setup chunked = chunked_setup_of(setup);
    uint64_t chunk_bytes = 0;
    for (const repo::chunk_ref &c : plan.missing) chunk_bytes += c.stored;
    progress_log progress(what, plan.missing.size(), chunk_bytes);
    std::map<std::string, uint64_t> whole = plan.absent;
    for (const repo::file_entry *e : plan.to_assemble) whole.erase(e->sha256);
    uint64_t fetched = 0, copied = 0;
    std::vector<std::string> changed;  // held whole on the device when planned, no longer
    gather_objects(setup, stop, whole, state.objects, false, what, nullptr, &fetched, &copied,
                   &changed);
    std::vector<const repo::file_entry *> to_assemble = plan.to_assemble;
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file &&
            std::find(changed.begin(), changed.end(), e.sha256) != changed.end()) {
            changed.erase(std::find(changed.begin(), changed.end(), e.sha256));
            to_assemble.push_back(&e);
        }
    if (to_assemble.size() != plan.to_assemble.size() &&
        !fetch_chunk_lists(chunked, stop, list, to_assemble, what, lists)) {
        *failure = "its chunk lists could not be had";
        return false;
    }
    repo::chunk_index &index = chunk_index_of(setup, state, bundle);
    if (!fetch_missing_chunks(chunked, stop, plan.missing, what, &progress, &index)) {
        *failure = "its chunks could not be had";
        return false;
    }
    assembly_totals totals;
    for (const repo::file_entry *e : to_assemble) {
        if (stop.load()) return false;
        if (!assemble_object(chunked, stop, *e, lists->at(list.chunk_lists.at(e->path).sha256),
                             index, what, &totals)) {
            *failure = "a file could not be put together from its chunks";
            return false;
        }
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
// live on in the version, where the next check finds them.
void release_staged(const download_setup &setup, const repo::file_list &list,
                    const version_plan &plan, const std::string &bundle,
                    const std::string &version_dir, check_state &state) {
    index_version(list, version_dir, &state.objects);
    for (const auto &[sha256, size] : plan.objects)
        unlink((area_objects_dir(setup.area) + "/" + sha256).c_str());
    auto chunks = state.chunks.find(bundle);
    if (chunks != state.chunks.end()) chunks->second.staged.push_back(version_dir);
    std::string dir = area_chunks_dir(setup.area);
    for (const std::string &name : plan.keep) {
        std::string path = dir + "/" + name;
        if (unlink(path.c_str()) != 0 || chunks == state.chunks.end()) continue;
        repo::chunk_index &index = chunks->second.index;
        auto at = index.chunks.find(name);
        if (at != index.chunks.end() && index.files[at->second.file] == path)
            index.chunks.erase(at);
    }
}

// Downloads, verifies and stages one version. True when it is staged;
// otherwise *failure says why (logged).
bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle, const repo::published_version &version,
                      check_state &state, std::string *failure) {
    std::string what = "bundle " + log_quote(bundle) + ": " + log_quote(version.content_version);
    repo::file_list list;
    std::string list_bytes;
    if (!fetch_file_list(setup, stop, bundle, version, what, &list, &list_bytes)) {
        *failure = "its file list could not be had";
        return false;
    }
    version_plan plan;
    std::map<std::string, repo::chunk_list> lists;
    if (!list_objects(list, what, &plan.objects)) {
        *failure = "its file list gives an object two sizes";
        return false;
    }
    if (!plan_version(setup, stop, bundle, version, list, what, state, &lists, &plan)) {
        *failure = "its chunk lists could not be had";
        return false;
    }
    // Known now: the area keeps what the version has there, whatever comes.
    state.keep.insert(plan.keep.begin(), plan.keep.end());
    if (!make_room(setup, stop, bundle, version, list, what, state, &lists, &plan, failure))
        return false;
    state.keep.insert(plan.keep.begin(), plan.keep.end());
    if (list.format == repo::FORMAT_CHUNKED
            ? !gather_chunked_objects(setup, stop, bundle, list, plan, state, &lists, what,
                                      failure)
            : !gather_whole_objects(setup, stop, plan, state.objects, what, failure))
        return false;

    std::string tree = area_trees_dir(setup.area) + "/" + version.file_list.sha256;
    fs_remove_tree_at(AT_FDCWD, tree);
    std::string why;
    std::string asset_dir = layout_asset_dir(bundle, setup.internal_storage);
    bool staged = false;
    status_work_verifying(false);
    if (!assemble_tree(setup, list, tree, &why) ||
        !manifest_matches(tree, version.content_version, version.type_version, &why)) {
        log_msg(LOG_WARNING, "%s refused: %s", what.c_str(), why.c_str());
        *failure = why;
    } else if (stage_version(asset_dir, version.content_version, tree, setup.limits) == 0) {
        staged = true;
    } else {
        *failure = "it could not be staged";
    }
    fs_remove_tree_at(AT_FDCWD, tree);
    if (!staged) return false;
    state.kept[bundle].insert(version.content_version);
    release_staged(setup, list, plan, bundle, layout_version_dir(asset_dir, version.content_version),
                   state);
    return true;
}

}  // namespace

bool load_accepted_metadata(const std::string &area, repo::repository_metadata *out) {
    std::string bytes, why;
    return fs_read_file(area + "/" + metadata_file_name, &bytes) &&
           repo::parse_metadata(bytes, out, &why);
}

https_check_result run_https_check(const download_setup &setup,
                                   const std::vector<https_wanted> &wanted,
                                   const protected_versions &kept, const std::atomic<bool> &stop,
                                   const metadata_accepted_fn &accepted) {
    https_check_result result;
    repo::repository_metadata metadata;
    {
        std::vector<std::string> names;
        for (const https_wanted &w : wanted) names.push_back(w.bundle_name);
        status_work_scope status(names);  // a refused metadata is every bundle's error
        if (!fetch_metadata(setup, stop, accepted, &metadata)) return result;
    }
    // What the area must keep: the lists of versions on the device and
    // everything of the versions wanted now. The rest is pruned at the end.
    check_state state;
    state.kept = kept;
    bool prune = true;
    state.objects = index_local_objects(setup, metadata, &state.keep);
    for (const https_wanted &w : wanted) {
        if (stop.load()) break;
        status_work_scope status({w.bundle_name});
        const repo::published_bundle *bundle = repo::find_bundle(metadata, w.bundle_name);
        const repo::published_version *newest =
            bundle == nullptr ? nullptr : newest_published(*bundle, w.type_version);
        if (newest == nullptr) {
            log_msg(LOG_DEBUG, "the origin has no bundle %s of type version %u",
                    log_quote(w.bundle_name).c_str(), w.type_version);
            continue;
        }
        bool offered = false;
        for (const interest &i : w.interests)
            offered =
                offered || is_offered(newest->content_version, i.content_version, &i.declined);
        if (!offered) continue;
        status_work_version(newest->content_version);
        std::string asset_dir = layout_asset_dir(w.bundle_name, setup.internal_storage);
        size_t kept_before = state.keep.size();
        std::string failure;
        if (layout_has_version(asset_dir, newest->content_version) ||
            download_version(setup, stop, w.bundle_name, *newest, state, &failure)) {
            result.offers.push_back(
                https_offer{w.bundle_name, w.type_version, newest->content_version});
            state.kept[w.bundle_name].insert(newest->content_version);
            continue;
        }
        if (!stop.load())
            result.failures.push_back(
                https_failure{w.bundle_name, w.type_version, newest->content_version, failure});
        if (state.keep.size() == kept_before)
            prune = false;  // its lists are not known: its parts may be wanted still
    }
    if (prune && !stop.load()) download_area_prune(setup.area, state.keep);
    return result;
}

}  // namespace ab_server
