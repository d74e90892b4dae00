#include "https_download.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <thread>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "clock.h"
#include "digest.h"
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
std::string objects_dir(const std::string &area) { return area + "/objects"; }
std::string lists_dir(const std::string &area) { return area + "/lists"; }
std::string trees_dir(const std::string &area) { return area + "/trees"; }

// The server's limits of a version, applied to a file list before any of
// its content is fetched.
repo::content_limits list_limits(const download_setup &setup) {
    repo::content_limits limits;
    limits.max_entries = setup.limits.max_entries;
    limits.max_total_bytes = setup.limits.max_bytes;
    limits.max_depth = setup.limits.max_depth;
    return limits;
}

// Waits the backoff after failed attempt `attempt` (0 first): doubling from
// the first delay up to the cap, each drawn between half and all of it so
// that a fleet does not come back at the same moment. False when stopping.
bool wait_backoff(const download_setup &setup, unsigned attempt, const std::atomic<bool> &stop,
                  unsigned *waited_ms) {
    static thread_local std::mt19937 random(std::random_device{}());
    uint64_t full = setup.backoff_first_ms;
    for (unsigned i = 0; i < attempt && full < setup.backoff_cap_ms; ++i) full *= 2;
    full = std::min<uint64_t>(full, setup.backoff_cap_ms);
    uint64_t ms = full / 2 + std::uniform_int_distribution<uint64_t>(0, full - full / 2)(random);
    *waited_ms = static_cast<unsigned>(ms);
    int64_t until = monotonic_ms() + static_cast<int64_t>(ms);
    while (!stop.load()) {
        int64_t left = until - monotonic_ms();
        if (left <= 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    return false;
}

// Runs `attempt` until it is done, refused or stopped, or the attempts run
// out; each failure is logged with the wait before the next one.
template <typename Attempt>
transfer_outcome with_retries(const download_setup &setup, const std::atomic<bool> &stop,
                              const std::string &what, Attempt attempt) {
    transfer_outcome out;
    for (unsigned i = 0; i < setup.attempts; ++i) {
        out = attempt();
        if (out.status != transfer_status::retry) return out;
        if (i + 1 == setup.attempts) break;
        unsigned waited = 0;
        log_msg(LOG_WARNING, "%s: %s; attempt %u of %u failed, next one soon", what.c_str(),
                out.why.c_str(), i + 1, setup.attempts);
        if (!wait_backoff(setup, i, stop, &waited)) {
            out.status = transfer_status::stopped;
            return out;
        }
        log_msg(LOG_DEBUG, "%s: tried again after %u ms", what.c_str(), waited);
    }
    log_msg(LOG_WARNING, "%s: %s; no attempt left", what.c_str(), out.why.c_str());
    return out;
}

// The fetched metadata, when a trusted key signed it and the trust state
// allows it; the state is kept when it changed.
bool fetch_metadata(const download_setup &setup, const std::atomic<bool> &stop,
                    const metadata_accepted_fn &accepted, repo::repository_metadata *out) {
    std::string signatures, metadata;
    transfer_outcome got = with_retries(setup, stop, "metadata.json.sig", [&] {
        return https_get(setup.transfer, https_join(setup.base_url, repo::SIGNATURES_FILE_NAME),
                         repo::MAX_SIGNATURES_BYTES, &signatures);
    });
    if (got.status == transfer_status::done)
        got = with_retries(setup, stop, "metadata.json", [&] {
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
    if (fs_read_file(trust_path(setup.area), &saved) &&
        !repo::parse_trust_state(saved, &state, &why)) {
        // Starting afresh would let an origin roll the device back.
        log_msg(LOG_ERROR, "the trust state %s is unreadable (%s); no metadata is accepted",
                trust_path(setup.area).c_str(), why.c_str());
        return false;
    }
    repo::trust_inputs inputs;
    inputs.directory_keys = setup.directory_keys;
    inputs.now = time(nullptr);
    inputs.clock_floor = repo::repository_build_time();
    inputs.max_metadata_bytes = setup.metadata_max_bytes;
    repo::trust_result result = repo::accept_metadata(metadata, signatures, inputs, state);
    if (!result.accepted) {
        log_msg(LOG_WARNING, "the origin's metadata is refused: %s", result.why.c_str());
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
        accepted(result.metadata);
        log_msg(LOG_INFO, "metadata version %llu accepted, signed by %s",
                static_cast<unsigned long long>(result.metadata.version),
                result.signed_by.substr(0, 16).c_str());
    }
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
            if (!fs_read_file(lists_dir(setup.area) + "/" + v.file_list.sha256, &bytes) ||
                !repo::check_file_list(bytes, v.file_list, bundle.name, v.content_version,
                                       list_limits(setup), &list, &why))
                continue;
            index_version(list, layout_version_dir(asset_dir, v.content_version), &index);
            keep->insert(v.file_list.sha256);
        }
    }
    return index;
}

// Copies the object from a file on the device into the area, checking its
// size and digest on the way. False when it does not match or cannot be read.
bool copy_local_object(const std::string &from, const std::string &part,
                       const std::string &final_path, uint64_t size, const std::string &sha256) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    repo::sha256_stream digest;
    std::unique_ptr<char[]> chunk(new char[1 << 20]);
    uint64_t copied = 0;
    bool ok = true;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) ok = false;
    while (ok) {
        ssize_t n = read(in, chunk.get(), 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || copied + static_cast<uint64_t>(n) > size) ok = false;
        if (n <= 0) break;
        if (ok && fs_write_all(out, chunk.get(), static_cast<size_t>(n)) != 0) ok = false;
        digest.update(chunk.get(), static_cast<size_t>(n));
        copied += static_cast<uint64_t>(n);
    }
    ok = ok && copied == size && digest.finish() == sha256 && fsync(out) == 0;
    close(in);
    close(out);
    if (ok && rename(part.c_str(), final_path.c_str()) == 0) return true;
    unlink(part.c_str());
    return false;
}

// Counts the bytes and objects of a version's download, logs them at most
// once a second and puts them on the status board.
class progress_log {
public:
    progress_log(std::string what, uint64_t objects, uint64_t bytes)
        : what_(std::move(what)), objects_total_(objects), bytes_total_(bytes) {
        status_work_download_begins(objects, bytes);
    }
    void add_bytes(uint64_t bytes) {
        bytes_done_ += bytes;
        status_work_arrived(bytes);
        maybe_log();
    }
    void object_done(uint64_t rest_of_bytes) {
        ++objects_done_;
        bytes_done_ += rest_of_bytes;
        status_work_object_done(rest_of_bytes);
        maybe_log();
    }
    void log_now() const {
        log_msg(LOG_INFO, "%s: %llu of %llu object(s), %llu of %llu byte(s)", what_.c_str(),
                static_cast<unsigned long long>(objects_done_),
                static_cast<unsigned long long>(objects_total_),
                static_cast<unsigned long long>(bytes_done_),
                static_cast<unsigned long long>(bytes_total_));
    }

private:
    void maybe_log() {
        int64_t now = monotonic_ms();
        if (now - last_ms_ < 1000) return;
        last_ms_ = now;
        log_now();
    }

    std::string what_;
    uint64_t objects_total_, bytes_total_;
    uint64_t objects_done_ = 0, bytes_done_ = 0;
    int64_t last_ms_ = monotonic_ms();
};

// The verified file list of `version`, from the area or the origin.
bool fetch_file_list(const download_setup &setup, const std::atomic<bool> &stop,
                     const std::string &bundle, const repo::published_version &version,
                     const std::string &what, repo::file_list *list, std::string *bytes) {
    repo::content_limits limits = list_limits(setup);
    std::string kept = lists_dir(setup.area) + "/" + version.file_list.sha256;
    std::string why;
    if (fs_read_file(kept, bytes) &&
        repo::check_file_list(*bytes, version.file_list, bundle, version.content_version, limits,
                              list, &why))
        return true;
    uint64_t bound = std::min<uint64_t>(version.file_list.size, limits.max_file_list_bytes);
    transfer_outcome got = with_retries(setup, stop, what + ": file list", [&] {
        return https_get(setup.transfer,
                         https_join(setup.base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" +
                                                        version.file_list.sha256),
                         bound, bytes);
    });
    if (got.status != transfer_status::done) return false;
    if (!repo::check_file_list(*bytes, version.file_list, bundle, version.content_version, limits,
                               list, &why)) {
        log_msg(LOG_WARNING, "%s: the file list is refused: %s", what.c_str(), why.c_str());
        return false;
    }
    if (fs_replace_file(lists_dir(setup.area), version.file_list.sha256, *bytes, 0600) != 0) {
        log_msg(LOG_ERROR, "%s: cannot keep the file list: %s", what.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Every object of the list in objects/, verified. False when one cannot be had.
bool gather_objects(const download_setup &setup, const std::atomic<bool> &stop,
                    const repo::file_list &list, const local_objects &index,
                    const std::string &what) {
    std::map<std::string, uint64_t> objects;
    uint64_t total = 0;
    for (const repo::file_entry &e : list.entries) {
        if (e.type != repo::entry_type::file) continue;
        auto [it, added] = objects.emplace(e.sha256, e.size);
        if (added) {
            total += e.size;
        } else if (it->second != e.size) {
            log_msg(LOG_WARNING, "%s refused: its file list gives object %s two sizes",
                    what.c_str(), e.sha256.c_str());
            return false;
        }
    }
    progress_log progress(what, objects.size(), total);
    uint64_t fetched = 0, copied = 0;
    for (const auto &[sha256, size] : objects) {
        if (stop.load()) return false;
        std::string final_path = objects_dir(setup.area) + "/" + sha256;
        std::string part = final_path + ".part";
        struct stat st {};
        if (lstat(final_path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            static_cast<uint64_t>(st.st_size) == size) {
            progress.object_done(size);
            continue;
        }
        auto local = index.find(sha256);
        if (local != index.end() &&
            copy_local_object(local->second, part, final_path, size, sha256)) {
            copied += size;
            progress.object_done(size);
            continue;
        }
        object_request request{
            https_join(setup.base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" + sha256), part,
            final_path, size, sha256};
        uint64_t counted = 0;
        transfer_outcome got =
            with_retries(setup, stop, what + ": object " + sha256.substr(0, 16), [&] {
                return https_fetch_object(setup.transfer, request, [&](uint64_t n) {
                    counted += n;
                    progress.add_bytes(n);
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
        fetched += size;
        // Bytes of an earlier run's part count once the object is whole.
        progress.object_done(counted >= size ? 0 : size - counted);
    }
    progress.log_now();
    log_msg(LOG_INFO,
            "%s: %zu object(s) verified, %llu byte(s) downloaded, %llu copied on the device",
            what.c_str(), objects.size(), static_cast<unsigned long long>(fetched),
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
            std::string object = objects_dir(setup.area) + "/" + e->sha256;
            auto seen = linked_mode.find(e->sha256);
            if ((seen == linked_mode.end() || seen->second == e->mode) &&
                link(object.c_str(), path.c_str()) == 0) {
                rc = chmod(path.c_str(), e->mode);
                linked_mode[e->sha256] = e->mode;
            } else {
                // One inode cannot have two modes: this entry gets a copy.
                rc = copy_local_object(object, path + ".copy", path, e->size, e->sha256) ? 0 : -1;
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

// Downloads, verifies and stages one version. True when it is staged.
bool download_version(const download_setup &setup, const std::atomic<bool> &stop,
                      const std::string &bundle, const repo::published_version &version,
                      local_objects *index, std::set<std::string> *keep) {
    std::string what = "bundle " + log_quote(bundle) + ": " + log_quote(version.content_version);
    repo::file_list list;
    std::string list_bytes;
    if (!fetch_file_list(setup, stop, bundle, version, what, &list, &list_bytes)) return false;
    if (list.format != repo::FORMAT_FILE_LIST) {
        log_msg(LOG_WARNING, "%s: its file list has format %u (chunked), which is not fetched yet",
                what.c_str(), list.format);
        return false;
    }
    keep->insert(version.file_list.sha256);
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file) keep->insert(e.sha256);
    if (!gather_objects(setup, stop, list, *index, what)) return false;

    std::string tree = trees_dir(setup.area) + "/" + version.file_list.sha256;
    fs_remove_tree_at(AT_FDCWD, tree);
    std::string why;
    std::string asset_dir = layout_asset_dir(bundle, setup.internal_storage);
    bool staged = false;
    status_work_verifying(false);
    if (!assemble_tree(setup, list, tree, &why) ||
        !manifest_matches(tree, version.content_version, version.type_version, &why)) {
        log_msg(LOG_WARNING, "%s refused: %s", what.c_str(), why.c_str());
    } else if (stage_version(asset_dir, version.content_version, tree, setup.limits) == 0) {
        staged = true;
    }
    fs_remove_tree_at(AT_FDCWD, tree);
    if (!staged) return false;
    // The objects live on in the staged version, where the index finds them.
    index_version(list, layout_version_dir(asset_dir, version.content_version), index);
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file)
            unlink((objects_dir(setup.area) + "/" + e.sha256).c_str());
    return true;
}

// Removes from objects/ and lists/ what `keep` does not name (parts and
// leftovers of versions nobody wants any more).
void prune_area(const std::string &area, const std::set<std::string> &keep) {
    for (const std::string &dir : {objects_dir(area), lists_dir(area)})
        for (const std::string &name : fs_list_dir(dir)) {
            std::string sha256 = name.substr(0, name.find('.'));
            if (keep.count(sha256) != 0 && (name == sha256 || name == sha256 + ".part")) continue;
            log_msg(LOG_DEBUG, "download area: %s/%s is not wanted any more", dir.c_str(),
                    log_quote(name).c_str());
            fs_remove_tree_at(AT_FDCWD, dir + "/" + name);
        }
}

}  // namespace

int download_area_prepare(const std::string &area) {
    for (const std::string &dir : {area, objects_dir(area), lists_dir(area), trees_dir(area)}) {
        if (fs_make_dirs(dir) != 0 || chmod(dir.c_str(), 0700) != 0) {
            log_msg(LOG_ERROR, "cannot create the download area %s: %s", dir.c_str(),
                    strerror(errno));
            return -1;
        }
    }
    // A tree is assembled anew each time; parts and objects are kept.
    for (const std::string &name : fs_list_dir(trees_dir(area)))
        fs_remove_tree_at(AT_FDCWD, trees_dir(area) + "/" + name);
    return 0;
}

bool load_accepted_metadata(const std::string &area, repo::repository_metadata *out) {
    std::string bytes, why;
    return fs_read_file(area + "/" + metadata_file_name, &bytes) &&
           repo::parse_metadata(bytes, out, &why);
}

std::vector<https_offer> run_https_check(const download_setup &setup,
                                         const std::vector<https_wanted> &wanted,
                                         const std::atomic<bool> &stop,
                                         const metadata_accepted_fn &accepted) {
    std::vector<https_offer> offers;
    repo::repository_metadata metadata;
    {
        std::vector<std::string> names;
        for (const https_wanted &w : wanted) names.push_back(w.bundle_name);
        status_work_scope status(names);  // a refused metadata is every bundle's error
        if (!fetch_metadata(setup, stop, accepted, &metadata)) return offers;
    }
    // What the area must keep: the lists of versions on the device and
    // everything of the versions wanted now. The rest is pruned at the end.
    std::set<std::string> keep;
    bool prune = true;
    local_objects index = index_local_objects(setup, metadata, &keep);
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
        size_t kept_before = keep.size();
        if (layout_has_version(asset_dir, newest->content_version) ||
            download_version(setup, stop, w.bundle_name, *newest, &index, &keep))
            offers.push_back(https_offer{w.bundle_name, w.type_version, newest->content_version});
        else if (keep.size() == kept_before)
            prune = false;  // its list is not known: its parts may be wanted still
    }
    if (prune && !stop.load()) prune_area(setup.area, keep);
    return offers;
}

}  // namespace ab_server
