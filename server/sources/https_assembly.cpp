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
                    const chunk_lists &lists, const std::string &version_dir, check_share &share,
                    bundle_chunks &chunks)
    REQUIRES(share.lock) {
    index_version_files(list, version_dir, &share.objects);
    std::set<std::string> &mine = share.in_use[bundle];
    for (const std::string &name : plan.keep) mine.erase(name);
    for (const auto &[sha256, size] : plan.objects)
        if (!used_elsewhere(share, bundle, sha256)) fs_unlink_at(setup.area->objects(), sha256);
    // Its files put together from chunks hold the chunks their lists say.
    if (setup.device != nullptr && list.format == repo::FORMAT_CHUNKED) {
        std::vector<std::pair<std::string, const repo::chunk_list *>> assembled;
        for (const repo::file_entry &e : list.entries) {
            auto ref = list.chunk_lists.find(e.path);
            auto chunk_list = ref == list.chunk_lists.end() ? lists.end() : lists.find(ref->second.sha256);
            if (e.type == repo::entry_type::file && chunk_list != lists.end())
                assembled.emplace_back(e.path, &chunk_list->second);
        }
        repo::chunk_index added = setup.device->staged(version_dir, assembled);
        if (chunks.built) merge_chunk_index(added, &chunks.index);
    }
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
        if (!assemble_object(setup, stop, *e, lists.at(list.chunk_lists.at(e->path).sha256), index,
                             what, totals))
            return false;
    }
    return true;
}

bool stage_downloaded(const download_setup &setup, const std::string &bundle,
                      const repo::published_version &version, const repo::file_list &list,
                      const version_plan &plan, const std::string &what, check_share &share,
                      const chunk_lists &lists, bundle_chunks &chunks) {
    std::string asset_dir = layout_asset_dir(bundle, setup.internal_storage);
    status_work_verifying(false);
    listed_version listing;
    listing.entries = &list.entries;
    listing.type_version = version.type_version;
    listing.objects_dir = setup.area->objects();
    for (const auto &[sha256, size] : plan.objects) listing.objects.insert(sha256);
    listed_staging_totals totals;
    // The storage writer stages it, and holds it for the check.
    bool staged = share.storage
                      .stage_listed(share.hold, bundle, version.content_version, listing,
                                    setup.limits, staging_progress(), &totals)
                      .present;
    if (!staged) return false;
    log_msg(LOG_INFO,
            "%s: %llu file(s) of %llu byte(s) linked from versions on the device, %llu "
            "object(s) linked from the download area, %llu byte(s) copied",
            what.c_str(), static_cast<unsigned long long>(totals.linked_files),
            static_cast<unsigned long long>(totals.linked_bytes),
            static_cast<unsigned long long>(totals.moved_files),
            static_cast<unsigned long long>(totals.copied_bytes));
    mutex_lock hold(&share.lock);
    release_staged(setup, list, plan, bundle, lists,
                   layout_version_dir(asset_dir, version.content_version), share, chunks);
    return true;
}

}  // namespace ab_server
