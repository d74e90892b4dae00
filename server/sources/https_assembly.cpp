#include "sources/https_assembly.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "base/fs.h"
#include "base/log.h"
#include "digest.h"
#include "sources/download_area.h"
#include "status/status_board.h"
#include "storage/layout.h"
#include "storage/staging.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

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
    // (The storage writer took those nobody else needs out of the area.)
    for (const auto &[sha256, size] : plan.objects)
        if (!used_elsewhere(share, bundle, sha256) &&
            faccessat(setup.area->objects(), sha256.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) == 0)
            fs_unlink_at(setup.area->objects(), sha256);
    // Its files whose chunk lists are known hold the chunks those say.
    if (setup.device != nullptr && list.format != repo::FORMAT_FILE_LIST) {
        std::vector<std::pair<std::string, const repo::chunk_list *>> assembled;
        for (const repo::file_entry &e : list.entries) {
            if (e.type != repo::entry_type::file) continue;
            auto inlined = list.inline_chunks.find(e.path);
            auto ref = list.chunk_lists.find(e.path);
            auto kept = ref == list.chunk_lists.end() ? lists.end() : lists.find(ref->second.sha256);
            if (inlined != list.inline_chunks.end())
                assembled.emplace_back(e.path, &inlined->second);
            else if (kept != lists.end())
                assembled.emplace_back(e.path, &kept->second);
        }
        repo::chunk_index added = setup.device->staged(version_dir, list.format, assembled);
        if (chunks.built && chunks.format == list.format) merge_chunk_index(added, &chunks.index);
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

namespace {

// A file being put together in objects/SHA256.part: its chunks decoded
// straight into it at their offsets, each checked against its SHA-256 on
// the way in. A part kept from before (a kill, a cut) is read and checked
// chunk by chunk: what still has its hash stays.
struct part_file {
    const repo::file_entry *entry = nullptr;
    const repo::chunk_list *chunks = nullptr;
    std::unique_ptr<object_claim> claim;
    unique_fd fd;
};

struct chunk_slot {
    size_t file;
    uint64_t offset;
};

// Writes `raw` into every slot; false with *why.
bool write_slots(const std::vector<part_file> &parts, const std::vector<chunk_slot> &slots,
                 const std::string &raw, std::string *why) {
    for (const chunk_slot &slot : slots) {
        const char *data = raw.data();
        size_t left = raw.size();
        off_t at = off_t(slot.offset);
        while (left > 0) {
            ssize_t n = pwrite(parts[slot.file].fd.get(), data, left, at);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                *why = log_quote(parts[slot.file].entry->path) + ": " +
                       strerror(n < 0 ? errno : ENOSPC);
                return false;
            }
            data += n;
            left -= size_t(n);
            at += n;
        }
    }
    return true;
}

// Opens (or keeps) the part of `e`, sized to the file; the chunks it holds
// already, checked, are left out of *wanted.
bool open_part(const download_setup &setup, part_file *part, size_t file,
               std::map<std::string, std::vector<chunk_slot>> *wanted,
               std::map<std::string, repo::chunk_ref> *refs, assembly_totals *totals) {
    const repo::file_entry &e = *part->entry;
    const std::string name = e.sha256 + ".part";
    part->fd = unique_fd(fs_create_at(setup.area->objects(), name, O_RDWR, 0600));
    struct stat st {};
    if (!part->fd.valid() || fstat(part->fd.get(), &st) != 0) return false;
    bool kept = st.st_size > 0;
    if (uint64_t(st.st_size) != e.size && fs_truncate_fd(part->fd.get(), off_t(e.size)) != 0)
        return false;
    uint64_t offset = 0;
    std::string raw;
    for (const repo::chunk_ref &c : part->chunks->chunks) {
        raw.assign(c.size, '\0');
        bool there = kept && offset + c.size <= uint64_t(st.st_size) &&
                     pread(part->fd.get(), raw.data(), raw.size(), off_t(offset)) ==
                         ssize_t(c.size) &&
                     ab_repository::sha256_hex(raw) == c.sha256;
        if (there) {
            ++totals->kept_chunks;
        } else {
            (*wanted)[c.sha256].push_back(chunk_slot{file, offset});
            refs->emplace(c.sha256, c);
        }
        offset += c.size;
    }
    return true;
}

}  // namespace

bool assemble_chunked_files(const download_setup &setup, const std::atomic<bool> &stop,
                            check_share &share, const repo::file_list &list,
                            const std::vector<const repo::file_entry *> &files,
                            const chunk_lists &lists, const repo::chunk_index &index,
                            const std::string &what, progress_log *progress,
                            assembly_totals *totals) {
    const int objects = setup.area->objects();
    std::vector<part_file> parts;
    std::map<std::string, std::vector<chunk_slot>> wanted;  // by chunk SHA-256
    std::map<std::string, repo::chunk_ref> refs;
    auto fail = [&](const std::string &why) {
        if (!stop.load())
            log_msg(LOG_WARNING, "%s: the files cannot be put together: %s", what.c_str(),
                    why.c_str());
        return false;
    };
    for (const repo::file_entry *e : files) {
        if (stop.load()) return false;
        part_file part;
        part.entry = e;
        part.chunks = &chunk_list_of(list, *e, lists);
        part.claim = std::make_unique<object_claim>(share, e->sha256, stop);
        if (!part.claim->held()) return false;
        if (part.claim->waited() && object_in_area(setup, e->sha256, e->size)) continue;
        parts.push_back(std::move(part));
        if (!open_part(setup, &parts.back(), parts.size() - 1, &wanted, &refs, totals))
            return fail(log_quote(e->path) + ": " + strerror(errno));
    }
    // The chunks on the device, each read and checked once for all its
    // places; one that changed since it was indexed is fetched instead.
    std::vector<repo::chunk_ref> missing;
    std::string raw, why;
    for (const auto &[sha256, slots] : wanted) {
        if (stop.load()) return false;
        const repo::chunk_ref &c = refs.at(sha256);
        if (!repo::read_indexed_chunk(index, c, &raw)) {
            missing.push_back(c);
            continue;
        }
        if (!write_slots(parts, slots, raw, &why)) return fail(why);
        ++totals->local_chunks;
    }
    if (!fetch_missing_chunks(chunked_setup_of(setup), stop, missing, what, progress,
                              [&](const repo::chunk_ref &c, const std::string &bytes,
                                  std::string *refusal) {
                                  totals->fetched_bytes += c.stored;
                                  ++totals->fetched_chunks;
                                  return write_slots(parts, wanted.at(c.sha256), bytes, refusal);
                              }))
        return false;
    // Every chunk of each file is in place and was checked against the
    // chunk list whose digest the signed file list names: the file is
    // whole.
    for (part_file &part : parts) {
        const std::string &sha256 = part.entry->sha256;
        if (fs_sync_fd(part.fd.get()) != 0 ||
            fs_rename_at(objects, sha256 + ".part", objects, sha256) != 0)
            return fail(log_quote(part.entry->path) + ": cannot be kept: " + strerror(errno));
        ++totals->files;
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
    {
        mutex_lock hold(&share.lock);
        for (const auto &[sha256, size] : plan.objects)
            if (!used_elsewhere(share, bundle, sha256)) listing.movable.insert(sha256);
    }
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
