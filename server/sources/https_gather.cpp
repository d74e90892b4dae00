#include "sources/https_gather.h"

#include <fcntl.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "sources/download_progress.h"
#include "sources/https_assembly.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// The objects of one version being put into objects/, and what it comes to.
struct gathering {
    const download_setup &setup;
    const std::atomic<bool> &stop;
    check_share &share;
    const local_objects &index;  // the whole files on the device
    bool download;               // from the origin too
    const std::string &what;
    progress_log *progress;  // may be null without `download`
    uint64_t *fetched, *copied;
    std::vector<std::string> *not_local;  // without `download`: the objects not on the device
};

// True when the object is in objects/ (another bundle put it there) or
// is copied there, verified, from a file on the device.
bool taken_on_device(const gathering &g, const std::string &sha256, uint64_t size) {
    bool taken = object_in_area(g.setup, sha256, size);
    auto local = g.index.find(sha256);
    if (!taken && local != g.index.end() &&
        copy_verified_file(AT_FDCWD, local->second, g.setup.area->objects(), sha256 + ".part",
                           sha256, size, sha256)) {
        *g.copied += size;
        taken = true;
    }
    if (taken && g.progress != nullptr) g.progress->object_done(size);
    return taken;
}

// An object this thread alone writes into objects/ while its claim lives.
struct claimed_object {
    std::string sha256;
    uint64_t size = 0;
    std::unique_ptr<object_claim> claim;
};

// Fetches `objects` from the origin into objects/, several at once,
// failures again as rounds after the backoff; each one's claim ends as it
// is whole, for another bundle that waits for it. False (logged) when one
// cannot be had.
bool fetch_from_origin(const gathering &g, std::vector<claimed_object> &objects) {
    std::vector<object_request> requests;
    std::vector<std::string> names;
    for (const claimed_object &o : objects) {
        requests.push_back(object_request{origin_object_url(g.setup.base_url, o.sha256),
                                          g.setup.area->objects(), o.sha256 + ".part", o.sha256,
                                          o.size, o.sha256});
        names.push_back("object " + o.sha256.substr(0, 16));
    }
    std::vector<uint64_t> counted(objects.size());  // bytes received in this check
    return with_retries_each(
        g.setup.retries, g.stop, g.what, names, false,
        [&](const std::vector<size_t> &round, const round_end_fn &ended) {
            std::vector<object_request> asked;
            for (size_t i : round) asked.push_back(requests[i]);
            https_fetch_objects(
                g.setup.transfer, asked, g.setup.in_flight,
                [&](uint64_t n) { g.progress->add_bytes(n); },
                [&](size_t k, const transfer_outcome &out) {
                    size_t i = round[k];
                    uint64_t size = objects[i].size;
                    counted[i] += out.body_bytes;
                    if (out.status == transfer_status::done) {
                        objects[i].claim.reset();
                        *g.fetched += size;
                        // Bytes of an earlier run's part count once the object is whole.
                        g.progress->object_done(counted[i] >= size ? 0 : size - counted[i]);
                    }
                    ended(i, out);
                });
        });
}

// Puts the objects of `wanted` into objects/: each from a file on the
// device that holds it whole, else (with `download`) from the origin, unless
// another bundle put it there meanwhile. Objects that can be had neither
// way go to *not_local (without `download`) or fail. The objects no other
// bundle is writing are taken first, those fetched several at once; then
// the others, one at a time, each once the other bundle is done with it.
// False (logged) when one cannot be had.
bool gather_objects(const gathering &g, const std::map<std::string, uint64_t> &wanted) {
    std::vector<claimed_object> to_fetch;
    std::vector<std::pair<std::string, uint64_t>> busy;
    for (const auto &[sha256, size] : wanted) {
        if (g.stop.load()) return false;
        auto claim = std::make_unique<object_claim>(g.share, sha256, g.stop, false);
        if (!claim->held())
            busy.emplace_back(sha256, size);
        else if (taken_on_device(g, sha256, size))
            continue;
        else if (!g.download)
            g.not_local->push_back(sha256);
        else
            to_fetch.push_back(claimed_object{sha256, size, std::move(claim)});
    }
    if (!to_fetch.empty() && !fetch_from_origin(g, to_fetch)) return false;
    // Waiting for one claim while holding none: two bundles never wait for
    // each other.
    for (const auto &[sha256, size] : busy) {
        std::vector<claimed_object> one;
        one.push_back(
            claimed_object{sha256, size, std::make_unique<object_claim>(g.share, sha256, g.stop)});
        if (!one[0].claim->held()) return false;
        if (taken_on_device(g, sha256, size)) continue;
        if (!g.download) {
            g.not_local->push_back(sha256);
            continue;
        }
        if (!fetch_from_origin(g, one)) return false;
    }
    return true;
}

}  // namespace

bool gather_whole_objects(const download_setup &setup, const std::atomic<bool> &stop,
                          check_share &share, const version_plan &plan, const local_objects &index,
                          const std::string &what) {
    uint64_t total = 0;
    for (const auto &[sha256, size] : plan.objects) total += size;
    progress_log progress(what, plan.objects.size(), total);
    for (const auto &[sha256, size] : plan.objects)
        if (plan.absent.count(sha256) == 0) progress.object_done(size);
    uint64_t fetched = 0, copied = 0;
    if (!gather_objects({setup, stop, share, index, true, what, &progress, &fetched, &copied,
                         nullptr},
                        plan.absent))
        return false;
    progress.log_now();
    log_msg(LOG_INFO,
            "%s: %zu object(s) verified, %llu byte(s) downloaded, %llu copied on the device",
            what.c_str(), plan.objects.size(), static_cast<unsigned long long>(fetched),
            static_cast<unsigned long long>(copied));
    return true;
}

bool gather_chunked_objects(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const std::string &bundle,
                            const repo::file_list &list, const version_plan &plan,
                            const local_objects &objects, bundle_chunks &chunks, chunk_lists *lists,
                            const std::string &what) {
    chunked_setup chunked = chunked_setup_of(setup);
    uint64_t chunk_bytes = 0;
    for (const repo::chunk_ref &c : plan.missing) chunk_bytes += c.stored;
    progress_log progress(what, plan.missing.size(), chunk_bytes);
    std::map<std::string, uint64_t> whole = plan.absent;
    for (const repo::file_entry *e : plan.to_assemble) whole.erase(e->sha256);
    uint64_t fetched = 0, copied = 0;
    std::vector<std::string> changed;  // held whole on the device when planned, no longer
    if (!gather_objects({setup, stop, share, objects, false, what, nullptr, &fetched, &copied,
                         &changed},
                        whole))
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
    repo::chunk_index &index = chunk_index_of(setup, bundle, list.format, chunks);
    assembly_totals totals;
    if (!assemble_chunked_files(setup, stop, share, list, to_assemble, *lists, index, what,
                                &progress, &totals))
        return false;
    progress.log_now();
    log_msg(LOG_INFO,
            "%s: %llu file(s) put together from chunks: %llu chunk(s) of %llu byte(s) downloaded, "
            "%llu chunk(s) found on the device, %llu kept from before; %llu byte(s) of files "
            "copied on the device",
            what.c_str(), static_cast<unsigned long long>(totals.files),
            static_cast<unsigned long long>(totals.fetched_chunks),
            static_cast<unsigned long long>(totals.fetched_bytes),
            static_cast<unsigned long long>(totals.local_chunks),
            static_cast<unsigned long long>(totals.kept_chunks),
            static_cast<unsigned long long>(copied));
    return true;
}

}  // namespace ab_server
