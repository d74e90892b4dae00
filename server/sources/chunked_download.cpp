/*
 * Fetches the list objects and chunks of a chunked version, and indexes the chunks that are
 * already on the device. List objects go through the area's lists/ directory: they are checked,
 * written there and read back from it, which is why a list's root has to be in place before its
 * pages can be named, and its pages before the whole list can be parsed. The index is filled from
 * kept lists, from cut files and from the area's own chunks. Both kinds of download run through
 * the same retry rounds, and differ in what they do with a body that fails its check.
 */
#include "sources/chunked_download.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "chunking.h"
#include "digest.h"
#include "sources/download_area.h"
#include "storage/layout.h"

namespace ab_server {

namespace {

namespace repo = ab_repository;

// What became of a document that arrived.
enum class taken { kept, retry, refused };
using take_fn = std::function<taken(size_t index, std::string &body, std::string *why)>;

// Fetches every document of `gets` (named `names` in the log), several at
// once; `take` checks and keeps each one that arrives. Those that failed
// are fetched again, as a round of their own after the backoff, up to the
// attempts. False (logged) when one is refused or ended by a bound of
// time, the attempts run out or the server stops.
bool fetch_in_rounds(const chunked_setup &setup, const https_options &transfer,
                     const std::atomic<bool> &stop, const std::string &what,
                     const std::vector<bounded_get> &gets, const std::vector<std::string> &names,
                     const std::function<void(uint64_t)> &progress, const take_fn &take) {
    // Each round gets the indexes still to be fetched, and every transfer's end is reported
    // through `ended` under its index in `gets`, which is how the retry code knows what the next
    // round must ask for.
    return with_retries_each(
        setup.retries, stop, what, names, true,
        [&](const std::vector<size_t> &round, const round_end_fn &ended) {
            std::vector<bounded_get> asked;
            for (size_t i : round) asked.push_back(gets[i]);
            https_get_many(transfer, asked, setup.in_flight, progress,
                           [&](size_t k, const transfer_outcome &out, std::string &body) {
                               // k counts within this round, i within all of `gets`: in a round of
                               // {2, 5}, k = 1 means document 5. Using k for `take` would check a
                               // body against the wrong document as soon as a round is shorter
                               // than the first.
                               size_t i = round[k];
                               if (out.status != transfer_status::done) return ended(i, out);
                               transfer_outcome kept;
                               taken result = take(i, body, &kept.why);
                               // A finished transfer counts as done only once `take` has kept its
                               // body, so a bad body can still lead to another attempt or end the
                               // whole fetch.
                               kept.status = result == taken::kept    ? transfer_status::done
                                             : result == taken::retry ? transfer_status::retry
                                                                      : transfer_status::refused;
                               ended(i, kept);
                           });
        });
}

// Adds the chunk kept at `path` (its raw bytes) to the index.
void index_area_chunk(const std::string &path, const std::string &sha256, uint64_t size,
                      repo::chunk_index *index) {
    // The file number is the place `path` is about to get in `files`, so it must be read before
    // the push_back: with three files present the chunk is recorded in file 3. The chunk fills its
    // whole file and so starts at 0.
    index->chunks[sha256] = repo::chunk_location{uint32_t(index->files.size()), uint32_t(size), 0};
    index->files.push_back(path);
}

// The chunk list of the file `e` of `list` as the area keeps it (format
// 3: its root and pages), or false.
bool kept_chunk_list(const download_area &area, const repo::file_list &list,
                     const repo::file_entry &e, repo::chunk_list *chunks) {
    auto inlined = list.inline_chunks.find(e.path);
    if (inlined != list.inline_chunks.end()) return *chunks = inlined->second, true;
    auto ref = list.chunk_lists.find(e.path);
    // Naming no list is valid only for an empty file in format 3. *chunks is not written then, so
    // the caller has to pass in an empty list.
    if (ref == list.chunk_lists.end()) return list.format == repo::FORMAT_PAGED && e.size == 0;
    const repo::object_ref &r = ref->second;
    // The read is held to the smaller of the two limits: a list announced at 5000 bytes for a file
    // whose size allows 3000 is read with a bound of 3000.
    const uint64_t bound = std::min(r.size, repo::max_chunk_list_bytes(e.size));
    std::string bytes, why;
    if (fs_read_regular_at(area.lists(), r.sha256, bound, &bytes, &why) != 0) return false;
    return list.format == repo::FORMAT_PAGED
               ? repo::check_paged_chunk_list(bytes, r, e.size, area_pages(area), chunks, &why)
               : repo::check_chunk_list(bytes, r, e.size, chunks, &why);
}

// Indexes the files of the chunked version `v` in `version_dir` by the
// chunk lists the area keeps, cutting those whose lists it does not keep
// with `sizes`. False, with nothing indexed, when the area does not keep
// its file list or that list's format cuts with other sizes.
bool index_from_lists(const download_area &area, const std::string &bundle,
                      const repo::published_version &v, const repo::content_limits &limits,
                      const repo::chunk_sizes &sizes, const std::string &version_dir,
                      repo::chunk_index *index) {
    std::string bytes, why;
    repo::file_list list;
    // All checks that can make the function return false come before the loop that adds to the
    // index, so the caller can fall back to cutting the version without first undoing anything.
    // Equal chunk sizes are required because chunks cut at other sizes have other boundaries and
    // would hardly match the wanted ones.
    if (fs_read_regular_at(area.lists(), v.file_list.sha256,
                           std::min<uint64_t>(v.file_list.size, limits.max_file_list_bytes),
                           &bytes, &why) != 0 ||
        !repo::check_file_list(bytes, v.file_list, bundle, v.content_version, limits, &list, &why,
                               area_pages(area)) ||
        list.format == repo::FORMAT_FILE_LIST || repo::chunk_sizes_of(list.format) != sizes)
        return false;
    for (const repo::file_entry &e : list.entries) {
        if (e.type != repo::entry_type::file) continue;
        const std::string path = version_dir + "/" + e.path;
        repo::chunk_list chunks;
        // The kept list spares reading the file; without it the file is read and cut here.
        bool indexed = kept_chunk_list(area, list, e, &chunks)
                           ? repo::index_listed_file(path, chunks, index, &why)
                           : repo::index_file(path, sizes, index, &why);
        // One file that cannot be indexed does not fail the version: it is logged and the loop
        // goes on, at the cost of chunks that may have to be fetched although the device holds
        // them.
        if (!indexed)
            log_msg(LOG_DEBUG, "the chunks of %s are not indexed: %s", log_quote(path, 300).c_str(),
                    why.c_str());
    }
    return true;
}

}  // namespace

std::string origin_object_url(const std::string &base_url, const std::string &sha256) {
    return https_join(base_url, std::string(repo::OBJECTS_DIR_NAME) + "/" + sha256);
}

std::string origin_chunk_url(const std::string &base_url, const std::string &sha256) {
    return https_join(base_url, std::string(repo::CHUNKS_DIR_NAME) + "/" + sha256);
}

bool fetch_list_objects(const chunked_setup &setup, const std::atomic<bool> &stop,
                        const std::vector<wanted_list_object> &wanted, const std::string &what) {
    int dir = setup.area->lists();
    // `fetched`, `gets` and `names` grow together, so one index selects the same object in all
    // three. The pointers refer into `wanted`, which outlives the call.
    std::vector<const wanted_list_object *> fetched;
    std::vector<bounded_get> gets;
    std::vector<std::string> names;
    std::set<std::string> asked;
    for (const wanted_list_object &w : wanted) {
        // An object wanted twice is handled once, with the bound and check of its first mention.
        if (!asked.insert(w.ref.sha256).second) continue;
        std::string bytes, why;
        // A kept object that is unreadable, over its bound or turned down by its check is not an
        // error here; it is fetched like one that is absent.
        if (fs_read_regular_at(dir, w.ref.sha256, w.bound, &bytes, &why) == 0 &&
            w.check(bytes, &why))
            continue;
        fetched.push_back(&w);
        gets.push_back(bounded_get{origin_object_url(setup.base_url, w.ref.sha256), w.bound});
        names.push_back(w.name);
    }
    return fetch_in_rounds(setup, setup.documents, stop, what, gets, names, {},
                           [&](size_t i, std::string &body, std::string *why) {
                               // A body that fails its check is refused rather than retried, and
                               // that ends the whole fetch. Objects kept before that stay in
                               // lists/ and are found there by a later call.
                               if (!fetched[i]->check(body, why)) {
                                   *why = "refused: " + *why;
                                   return taken::refused;
                               }
                               if (write_checked_file(dir, fetched[i]->ref.sha256, body) != 0) {
                                   *why = std::string("cannot keep it: ") + strerror(errno);
                                   return taken::refused;
                               }
                               return taken::kept;
                           });
}

bool fetch_pages(const chunked_setup &setup, const std::atomic<bool> &stop,
                 const std::vector<repo::page_ref> &pages, const std::string &of_what,
                 const std::string &what) {
    std::vector<wanted_list_object> wanted;
    for (const repo::page_ref &page : pages) {
        repo::object_ref ref{page.sha256, page.size};
        // The page's announced size serves as its fetch bound. The check captures `ref` by value
        // because it runs after this loop iteration has ended. It decodes the page only to verify
        // it and drops the text; the page is decoded again when its list is parsed.
        wanted.push_back({ref, page.size, "a page of " + of_what,
                          [ref](const std::string &bytes, std::string *why) {
                              std::string text;
                              return repo::decode_list_object(bytes, ref, repo::MAX_PAGE_BYTES,
                                                              &text, why);
                          }});
    }
    return fetch_list_objects(setup, stop, wanted, what);
}

repo::page_source area_pages(const download_area &area) {
    // The area is captured by reference, so the returned source must not outlive it.
    return [&area](const repo::page_ref &page, std::string *stored, std::string *why) {
        return fs_read_regular_at(area.lists(), page.sha256, repo::MAX_PAGE_BYTES, stored, why) ==
               0;
    };
}

bool fetch_chunk_lists(const chunked_setup &setup, const std::atomic<bool> &stop,
                       const repo::file_list &list,
                       const std::vector<const repo::file_entry *> &files, const std::string &what,
                       chunk_lists *lists) {
    const bool paged = list.format == repo::FORMAT_PAGED;
    const int dir = setup.area->lists();
    // `listed`, `roots` and later `bytes` are parallel: index i stands for the same list in each.
    // An entry skipped in the loop below must therefore be skipped before either push.
    std::vector<const repo::file_entry *> listed;  // whose lists are to be read
    std::vector<wanted_list_object> roots;
    std::set<std::string> asked;
    for (const repo::file_entry *e : files) {
        auto ref = list.chunk_lists.find(e->path);
        // Format 3 names no list for an empty file or one its entry lists.
        if (paged && ref == list.chunk_lists.end() &&
            (e->size == 0 || list.inline_chunks.count(e->path) != 0))
            continue;
        // The valid cases without a list have been passed over above, so an entry that gets here
        // without one makes the file list unusable.
        if (ref == list.chunk_lists.end()) {
            log_msg(LOG_WARNING, "%s: %s names no chunk list", what.c_str(),
                    log_quote(e->path).c_str());
            return false;
        }
        const repo::object_ref r = ref->second;
        // Files with equal content can name the same list, which is then read once. The first such
        // file supplies the size that the list is checked against.
        if (lists->count(r.sha256) != 0 || !asked.insert(r.sha256).second) continue;
        const uint64_t size = e->size;
        listed.push_back(e);
        roots.push_back({r, std::min(r.size, repo::max_chunk_list_bytes(size)),
                         "the chunk list of " + log_quote(e->path),
                         [r, size, paged](const std::string &bytes, std::string *why) {
                             std::vector<repo::page_ref> pages;
                             repo::chunk_list parsed;
                             return paged ? repo::check_chunk_list_root(bytes, r, size, &pages, why)
                                          : repo::check_chunk_list(bytes, r, size, &parsed, why);
                         }});
    }
    if (!fetch_list_objects(setup, stop, roots, what)) return false;
    std::vector<std::string> bytes(listed.size());
    std::vector<repo::page_ref> pages;
    for (size_t i = 0; i < listed.size(); ++i) {
        std::string why;
        std::vector<repo::page_ref> named;
        // fetch_list_objects leaves the objects on disk and returns no bytes, so the roots are
        // read back. Checking a format 3 root again also yields the pages it names.
        if (fs_read_regular_at(dir, roots[i].ref.sha256, roots[i].bound, &bytes[i], &why) != 0 ||
            (paged && !repo::check_chunk_list_root(bytes[i], roots[i].ref, listed[i]->size, &named,
                                                   &why))) {
            log_msg(LOG_WARNING, "%s: %s: %s", what.c_str(), roots[i].name.c_str(),
                    log_quote(why, 300).c_str());
            return false;
        }
        // The pages of all lists are gathered into one fetch, so that they share the parallel
        // transfers instead of going list by list.
        pages.insert(pages.end(), named.begin(), named.end());
    }
    if (paged && !fetch_pages(setup, stop, pages, "a chunk list", what)) return false;
    // This needs a loop of its own: a paged list is parsed by reading its pages from the area,
    // where they are certain to have been put only after fetch_pages succeeds. If a list fails
    // here, those parsed before it remain in *lists.
    for (size_t i = 0; i < listed.size(); ++i) {
        const repo::object_ref &r = roots[i].ref;
        repo::chunk_list parsed;
        std::string why;
        if (!(paged ? repo::check_paged_chunk_list(bytes[i], r, listed[i]->size,
                                                   area_pages(*setup.area), &parsed, &why)
                    : repo::check_chunk_list(bytes[i], r, listed[i]->size, &parsed, &why))) {
            log_msg(LOG_WARNING, "%s: %s: refused: %s", what.c_str(), roots[i].name.c_str(),
                    log_quote(why, 300).c_str());
            return false;
        }
        (*lists)[r.sha256] = std::move(parsed);
    }
    return true;
}

const repo::chunk_list &chunk_list_of(const repo::file_list &list, const repo::file_entry &e,
                                      const chunk_lists &lists) {
    // The function returns a reference, so the empty list has to be static to outlive the call.
    // The other results live as long as `list` or `lists`.
    static const repo::chunk_list none;
    auto inlined = list.inline_chunks.find(e.path);
    if (inlined != list.inline_chunks.end()) return inlined->second;
    auto ref = list.chunk_lists.find(e.path);
    // at() throws when the named list was never loaded, so fetch_chunk_lists must have succeeded
    // for this entry first.
    return ref == list.chunk_lists.end() ? none : lists.at(ref->second.sha256);
}

void list_object_names(const download_area &area, const repo::object_ref &ref,
                       const repo::file_list &list,
                       const std::vector<const repo::file_entry *> &files,
                       const repo::content_limits &limits, std::set<std::string> *names) {
    const bool paged = list.format == repo::FORMAT_PAGED;
    std::vector<repo::page_ref> pages;
    std::string bytes, why;
    // An object's own name goes in before its root is read. If the root is absent from the area,
    // the object is still named and only its pages are left out.
    names->insert(ref.sha256);
    if (paged && fs_read_regular_at(area.lists(), ref.sha256, ref.size, &bytes, &why) == 0)
        repo::check_file_list_root(bytes, ref, list.bundle, list.content_version, limits, &pages,
                                   &why);
    for (const repo::page_ref &page : pages) names->insert(page.sha256);
    for (const repo::file_entry *e : files) {
        auto chunks = list.chunk_lists.find(e->path);
        if (chunks == list.chunk_lists.end()) continue;
        const repo::object_ref &r = chunks->second;
        names->insert(r.sha256);
        // The pages are added only when this root was read and passed its check. Names shared
        // between lists fall together in the set.
        if (paged && fs_read_regular_at(area.lists(), r.sha256, r.size, &bytes, &why) == 0 &&
            repo::check_chunk_list_root(bytes, r, e->size, &pages, &why))
            for (const repo::page_ref &page : pages) names->insert(page.sha256);
    }
}

bool index_version_from_lists(const download_area &area, const std::string &bundle,
                              const published_versions &published,
                              const repo::content_limits &limits, uint32_t format,
                              const std::string &version, const std::string &version_dir,
                              repo::chunk_index *index) {
    auto listed = published.find(version);
    // A version that the metadata does not name has no known file list, so it returns false with
    // the index untouched.
    return listed != published.end() &&
           index_from_lists(area, bundle, listed->second, limits, repo::chunk_sizes_of(format),
                            version_dir, index);
}

void index_area_chunks(const download_area &area, repo::chunk_index *index) {
    for (const std::string &name : fs_list_dir_fd(area.chunks())) {
        struct stat st {};
        // Anything in the directory that cannot be a chunk is passed over: other names, links,
        // directories, empty files and files above the largest chunk size. Links are not followed,
        // so a link fails the regular file test.
        if (!repo::is_sha256_hex(name) ||
            fstatat(area.chunks(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_size <= 0 || uint64_t(st.st_size) > repo::MAX_CHUNK)
            continue;
        // A chunk that is already indexed keeps its earlier location, so the order of the indexing
        // calls decides which copy is used.
        if (index->chunks.count(name) == 0)
            index_area_chunk(area.chunks_path() + "/" + name, name, uint64_t(st.st_size), index);
    }
}

bool fetch_missing_chunks(const chunked_setup &setup, const std::atomic<bool> &stop,
                          const std::vector<repo::chunk_ref> &missing, const std::string &what,
                          progress_log *progress, const place_chunk &place) {
    std::vector<bounded_get> gets;
    std::vector<std::string> names;
    for (const repo::chunk_ref &c : missing) {
        // The bound is the stored size, the length of the chunk as the origin serves it, and not
        // the size of its raw bytes.
        gets.push_back(bounded_get{origin_chunk_url(setup.base_url, c.sha256), c.stored});
        names.push_back("chunk " + c.sha256);
    }
    return fetch_in_rounds(
        setup, setup.transfer, stop, what, gets, names, [&](uint64_t n) { progress->add_bytes(n); },
        [&](size_t i, std::string &body, std::string *why) {
            const repo::chunk_ref &c = missing[i];
            std::string raw;
            // A chunk that does not decode is asked for again in a later round, unlike a list
            // object, while a refusal by `place` ends the fetch.
            if (!repo::decode_chunk(c, body, &raw, why)) return taken::retry;
            if (!place(c, raw, why)) return taken::refused;
            // The size is given as 0 because the transferred bytes are reported separately,
            // through add_bytes.
            progress->object_done(0);
            return taken::kept;
        });
}

void forget_chunks_below(const std::string &dir, repo::chunk_index *index) {
    // The trailing slash keeps sibling directories apart: without it, forgetting "/b/v1" would
    // also drop the chunks in "/b/v10/data".
    std::string prefix = dir + "/";
    for (auto it = index->chunks.begin(); it != index->chunks.end();) {
        const std::string &file = index->files[it->second.file];
        // Only the chunks are erased. `files` keeps its entries because the remaining chunks refer
        // to them by position, and removing one would shift the rest.
        it = file.compare(0, prefix.size(), prefix) == 0 ? index->chunks.erase(it) : std::next(it);
    }
}

}  // namespace ab_server
