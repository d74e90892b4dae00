/*
 * Works out what a version needs before its content is gathered: its checked file list, the
 * objects and chunks to be had, the space they take and the names in the download area that must
 * stay. The file list comes first, then plan_links, whose results plan_version builds on. Content
 * already on the device is looked up by SHA-256, whole files in a map from hash to path and chunks
 * in an index built once per bundle and format. Nothing is put into objects/ here; only file
 * lists, their pages and chunk lists are fetched.
 */
#include "sources/https_plan.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <sys/stat.h>

#include <algorithm>

#include "asset_bundle/asset_bundle_intern.h"

#include "base/fs.h"
#include "base/log.h"
#include "digest.h"
#include "storage/layout.h"

namespace ab_server {

namespace repo = ab_repository;

// Gets the file list from the area if it is there and matches its hash, else from the origin, and
// leaves both its bytes and its parsed form to the caller. It is parsed at most twice: once in the
// hope that all is at hand, and again after missing pages were fetched.
bool fetch_file_list(const download_setup &setup, const std::atomic<bool> &stop,
                     const std::string &bundle, const repo::published_version &version,
                     const std::string &what, repo::file_list *list, std::string *bytes) {
    const repo::content_limits &limits = setup.limits;
    const repo::object_ref &ref = version.file_list;
    const repo::page_source pages = area_pages(*setup.area);
    // The smaller of the announced size and our own limit, so a huge announced size cannot make us
    // read that much.
    uint64_t bound = std::min<uint64_t>(ref.size, limits.max_file_list_bytes);
    std::string why;
    // Kept in the area with the bytes its name says: its pages may be too.
    bool kept = fs_read_regular_at(setup.area->lists(), ref.sha256, bound, bytes, &why) == 0 &&
                repo::check_object(*bytes, ref.size, ref.sha256, &why);
    // A kept list can still fail here when some of its pages are not in the area. That is no
    // refusal yet: the steps below fetch them and check again.
    if (kept && repo::check_file_list(*bytes, ref, bundle, version.content_version, limits, list,
                                      &why, pages))
        return true;
    if (!kept) {
        transfer_outcome got = with_retries(setup.retries, stop, what + ": file list", [&] {
            return https_get(setup.documents, origin_object_url(setup.base_url, ref.sha256), bound,
                             bytes);
        });
        // Only a refusal is logged here; a stop ends quietly with false.
        if (got.status == transfer_status::refused)
            log_msg(LOG_WARNING, "%s: the file list %s could not be had: %s", what.c_str(),
                    ref.sha256.c_str(), got.why.c_str());
        if (got.status != transfer_status::done) return false;
    }
    // Format 3: the root names the pages; those the area lacks are fetched.
    std::vector<repo::page_ref> named;
    // The root is checked before its page names are used, so no page is fetched on the word of a
    // root that is refused. For a list in one piece `named` stays empty and the page fetch is
    // skipped.
    bool refused = repo::is_list_object(*bytes) &&
                   !repo::check_file_list_root(*bytes, ref, bundle, version.content_version,
                                               limits, &named, &why);
    if (!refused && !named.empty() &&
        !fetch_pages(chunked_setup_of(setup), stop, named, "the file list", what))
        return false;
    // The full check, now with the pages in the area. Its result decides, whether the list was
    // kept or fetched.
    if (refused || !repo::check_file_list(*bytes, ref, bundle, version.content_version, limits,
                                          list, &why, pages)) {
        log_msg(LOG_WARNING, "%s: the file list is refused: %s", what.c_str(),
                log_quote(why, 300).c_str());
        return false;
    }
    // Stored only after it passed, so a fetched list that is refused never enters the area.
    if (!kept && fs_replace_file_at(setup.area->lists(), ref.sha256, *bytes, 0600) != 0) {
        log_msg(LOG_ERROR, "%s: cannot keep the file list: %s", what.c_str(), strerror(errno));
        return false;
    }
    return true;
}

// Collects the distinct objects of a list with their sizes. Two files with the same content make
// one entry; the same hash with sizes 10 and 12 cannot be true of one object, so the whole version
// is refused. On false the map is partly filled.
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

// Splits the files into those that can be linked from storage and those whose object is needed,
// and must run before plan_version, which reads both results. Links are matched by hash and mode
// together: if a content is linkable as 0644 but the list also has it as 0755, its object is still
// needed for the second file.
void plan_links(check_share &share, const repo::file_list &list, version_plan *plan) {
    plan->linked = share.storage.linkable(list.entries);
    std::map<std::string, uint64_t> needed;
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file && plan->linked.count({e.sha256, e.mode}) == 0)
            needed.emplace(e.sha256, e.size);
    plan->objects = std::move(needed);
}

namespace {

// Whether the download area and the storage area are one file system: the
// objects are then linked into the staged version, not copied.
bool one_file_system(const download_setup &setup) {
    struct stat area {}, storage {};
    std::string base = asset_bundle_intern::get_assets_base_dir(setup.internal_storage);
    // If either stat fails the answer is no, and the plan then counts the space of full copies,
    // the larger figure.
    return fstat(setup.area->root(), &area) == 0 && stat(base.c_str(), &storage) == 0 &&
           area.st_dev == storage.st_dev;
}

}  // namespace

// Fills in the rest of the plan. plan->objects and plan->linked come from plan_links and are only
// read here; the other fields are reset, so the same plan can be made again.
bool plan_version(const download_setup &setup, const std::atomic<bool> &stop,
                  const std::string &bundle, const repo::published_version &version,
                  const repo::file_list &list, const std::string &what,
                  const local_objects &objects, bundle_chunks &chunks, chunk_lists *lists,
                  version_plan *plan) {
    plan->absent.clear();
    plan->to_assemble.clear();
    plan->missing.clear();
    plan->need = space_need{};
    plan->keep = {version.file_list.sha256};
    // Objects already in the area are kept but cost nothing more; only the absent ones add to the
    // download space, each at its whole size.
    for (const auto &[sha256, size] : plan->objects) {
        plan->keep.insert(sha256);
        if (object_in_area(setup, sha256, size)) continue;
        plan->absent.emplace(sha256, size);
        plan->need.download_bytes += space_of_entry(size);
    }
    // A file linked takes no space of its own; an object linked into the
    // version takes its space in the download area alone.
    bool linked_objects = one_file_system(setup);
    // With one file system, the first file of an object is the object itself by link, and further
    // files with the same hash count in full. An object of 10 MB used by three files adds 20 MB to
    // storage, or 30 MB when the file systems differ. Entries without data of their own still
    // count as an entry of size 0.
    std::set<std::string> placed;
    for (const repo::file_entry &e : list.entries) {
        bool own = e.type == repo::entry_type::file && plan->linked.count({e.sha256, e.mode}) == 0 &&
                   !(linked_objects && placed.insert(e.sha256).second);
        plan->need.storage_bytes += space_of_entry(own ? e.size : 0);
    }
    // In this format objects are fetched whole, so to_assemble and missing stay empty.
    if (list.format == repo::FORMAT_FILE_LIST) return true;

    // Only objects neither in the area nor whole on the device are put together from chunks. The
    // set lets each hash through once, however many files share it.
    std::set<std::string> assembling;
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file && plan->absent.count(e.sha256) != 0 &&
            objects.count(e.sha256) == 0 && assembling.insert(e.sha256).second)
            plan->to_assemble.push_back(&e);
    if (plan->to_assemble.empty()) return true;
    if (!fetch_chunk_lists(chunked_setup_of(setup), stop, list, plan->to_assemble, what, lists))
        return false;
    // The chunk lists just fetched, and below the chunks they name, are still needed when the
    // files are assembled, so their names join those to keep.
    list_object_names(*setup.area, version.file_list, list, plan->to_assemble, setup.limits,
                      &plan->keep);
    std::vector<repo::chunk_list> needed;
    for (const repo::file_entry *e : plan->to_assemble) {
        needed.push_back(chunk_list_of(list, *e, *lists));
        for (const repo::chunk_ref &c : needed.back().chunks) plan->keep.insert(c.sha256);
    }
    // The chunks are decoded straight into the files they make, which
    // count already.
    plan->missing = repo::missing_chunks(needed, chunk_index_of(setup, bundle, list.format, chunks));
    return true;
}

// Narrows the shared map of files on the device down to the objects of this plan. The result is a
// copy, so it does not follow later changes to share.objects.
local_objects objects_on_device(const check_share &share, const version_plan &plan) {
    local_objects found;
    for (const auto &[sha256, size] : plan.objects) {
        auto at = share.objects.find(sha256);
        if (at != share.objects.end()) found.insert(*at);
    }
    return found;
}

// Goes by size and hash, not by the name alone, so a damaged file in objects/ counts as absent.
bool object_in_area(const download_setup &setup, const std::string &sha256, uint64_t size) {
    return file_is_verified(setup.area->objects(), sha256, size, sha256);
}

// Builds the chunk index on first use and returns a reference into `c`, which must outlive it.
// plan_version and gather_chunked_objects both call this, and with the same `c` and format the
// second call costs nothing.
repo::chunk_index &chunk_index_of(const download_setup &setup, const std::string &bundle,
                                  uint32_t format, bundle_chunks &c) {
    // The bundle is not compared, so one `c` must serve one bundle only. A different format
    // replaces the index, as chunk sizes depend on it.
    if (c.built && c.format == format) return c.index;
    // A version of this bundle whose lists of this format the area keeps is
    // indexed from them; any other version on the device is cut, once per
    // format.
    auto index_version = [&](const std::string &name, const std::string &version,
                             const std::string &dir, repo::chunk_index *out) {
        std::string why;
        if (name == bundle && index_version_from_lists(*setup.area, bundle, c.published,
                                                       setup.limits, format, version, dir, out))
            return;
        // A tree that cannot be indexed fully is no error: chunks not found in it are simply
        // downloaded.
        if (!repo::index_tree(dir, repo::chunk_sizes_of(format), out, &why))
            log_msg(LOG_DEBUG, "the chunks of %s are not all indexed: %s",
                    log_quote(dir, 300).c_str(), why.c_str());
    };
    if (setup.device != nullptr)
        c.index = setup.device->snapshot(
            asset_bundle_intern::get_assets_base_dir(setup.internal_storage), format,
            index_version);
    else
        c.index = {};
    // Has to follow the assignment above, which replaces the whole index.
    index_area_chunks(*setup.area, &c.index);
    c.built = true;
    c.format = format;
    log_msg(LOG_DEBUG, "bundle %s: %zu chunk(s) on the device and in the download area",
            log_quote(bundle).c_str(), c.index.chunks.size());
    return c.index;
}

// Paths are taken from the list without reading the files; taken_on_device verifies the content
// when it copies one. The first path entered for a hash stays, and later duplicates are ignored.
void index_version_files(const repo::file_list &list, const std::string &version_dir,
                         local_objects *index) {
    for (const repo::file_entry &e : list.entries)
        if (e.type == repo::entry_type::file) index->emplace(e.sha256, version_dir + "/" + e.path);
}

// Maps the content of the published versions present on the device to their files, and adds the
// names of their lists to `keep`.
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
            // Without a good list in the area the hashes of a version's files are not known, so it
            // is passed over; the cost is a download that a copy might have spared.
            if (fs_read_regular_at(setup.area->lists(), v.file_list.sha256, SIZE_MAX, &bytes,
                                   &why) != 0 ||
                !repo::check_file_list(bytes, v.file_list, bundle.name, v.content_version,
                                       setup.limits, &list, &why, area_pages(*setup.area)))
                continue;
            index_version_files(list, layout_version_dir(asset_dir, v.content_version), &index);
            // In format 3 the next version shares most pages of this one's
            // lists: they stay.
            std::vector<const repo::file_entry *> files;
            // In other formats `files` stays empty, and no file entries are handed on for keeping.
            if (list.format == repo::FORMAT_PAGED)
                for (const repo::file_entry &e : list.entries) files.push_back(&e);
            list_object_names(*setup.area, v.file_list, list, files, setup.limits, keep);
        }
    }
    return index;
}

}  // namespace ab_server
