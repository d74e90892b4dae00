#include "sources/https_gather.h"

#include <fcntl.h>

#include <algorithm>

#include "base/log.h"
#include "sources/download_progress.h"
#include "sources/https_assembly.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// Puts the objects of `wanted` into objects/: each from a file on the
// device that holds it whole, else (with `download`) from the origin, unless
// another bundle put it there meanwhile. Objects that can be had neither
// way go to *not_local (without `download`) or fail. False (logged) when
// one cannot be had. `progress` (may be null without `download`) counts
// objects and bytes.
bool gather_objects(const download_setup &setup, const std::atomic<bool> &stop, check_share &share,
                    const std::map<std::string, uint64_t> &wanted, const local_objects &index,
                    bool download, const std::string &what, progress_log *progress,
                    uint64_t *fetched, uint64_t *copied, std::vector<std::string> *not_local) {
    for (const auto &[sha256, size] : wanted) {
        if (stop.load()) return false;
        object_claim claim(share, sha256, stop);
        if (!claim.held()) return false;
        if (claim.waited() && object_in_area(setup, sha256, size)) {
            if (progress != nullptr) progress->object_done(size);
            continue;
        }
        const int objects = setup.area->objects();
        const std::string part = sha256 + ".part";
        auto local = index.find(sha256);
        if (local != index.end() &&
            copy_verified_file(AT_FDCWD, local->second, objects, part, sha256, size, sha256)) {
            *copied += size;
            if (progress != nullptr) progress->object_done(size);
            continue;
        }
        if (!download) {
            not_local->push_back(sha256);
            continue;
        }
        object_request request{
            origin_object_url(setup.base_url, sha256), objects, part, sha256, size, sha256};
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
    if (!gather_objects(setup, stop, share, whole, objects, false, what, nullptr, &fetched, &copied,
                        &changed))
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
    if (!assemble_chunked_files(setup, stop, share, list, to_assemble, *lists, index, what,
                                &totals))
        return false;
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

}  // namespace ab_server
