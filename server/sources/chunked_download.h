// The chunks of a chunked version (formats 2 and 3) in the download area:
// each file's chunk list fetched and checked (format 3: its root and the
// pages the area lacks), the chunks the device already holds found in a
// chunk index of the bundle's versions on the device and of the area's
// chunks, and only the missing chunks fetched (several at once), each
// checked before it is kept in chunks/. The files are then put together
// from them (https_assembly.h).
#ifndef ASSET_BUNDLE_SERVER_CHUNKED_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_CHUNKED_DOWNLOAD_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "chunk_list.h"
#include "file_list.h"
#include "metadata.h"
#include "sources/download_area.h"
#include "sources/download_progress.h"
#include "sources/https_attempts.h"

namespace ab_server {

// What the chunked steps need of the HTTPS source's setup.
struct chunked_setup {
    std::string base_url;
    const download_area *area = nullptr;  // STATE/downloads
    https_options transfer;               // of chunks
    https_options documents;              // of chunk lists: with the bound of a document
    attempt_rules retries;
    unsigned in_flight = 8;  // transfers at once
};

// Chunk lists by their SHA-256.
using chunk_lists = std::map<std::string, ab_repository::chunk_list>;

// A list object (a file list, a chunk list, a page) wanted in the area's
// lists/: its name and size, the most bytes to fetch of it, what the log
// calls it, and the check of its bytes before it is kept.
struct wanted_list_object {
    ab_repository::object_ref ref;
    uint64_t bound = 0;
    std::string name;
    std::function<bool(const std::string &bytes, std::string *why)> check;
};

// Every object of `wanted` in the area's lists/: kept there already, with
// the bytes its name says and taken by its check, or else fetched from the
// origin (several at once, each within its bound), checked and kept. False
// (logged) when one cannot be had or is refused.
bool fetch_list_objects(const chunked_setup &setup, const std::atomic<bool> &stop,
                        const std::vector<wanted_list_object> &wanted, const std::string &what);

// The pages of a list of format 3 (`of_what` in the log) in the area's
// lists/, as fetch_list_objects puts them there.
bool fetch_pages(const chunked_setup &setup, const std::atomic<bool> &stop,
                 const std::vector<ab_repository::page_ref> &pages, const std::string &of_what,
                 const std::string &what);

// The pages of format 3 as the area's lists/ holds them.
ab_repository::page_source area_pages(const download_area &area);

// The chunk lists of `files` (entries of a chunked file list), from the
// area's lists/ or from the origin (several at once, each bounded by the
// size the file list announces and the most its file's size allows; format
// 3: their roots, then the pages the area lacks), each checked and kept in
// lists/. Lists already in *lists are not fetched again, nor are the chunks
// a format-3 entry lists itself. False (logged) when one cannot be had or
// is refused.
bool fetch_chunk_lists(const chunked_setup &setup, const std::atomic<bool> &stop,
                       const ab_repository::file_list &list,
                       const std::vector<const ab_repository::file_entry *> &files,
                       const std::string &what, chunk_lists *lists);

// The chunk list of the file `e` of the chunked `list`: the one `lists`
// holds for it, or (format 3) the chunks its entry lists, none for an
// empty file.
const ab_repository::chunk_list &chunk_list_of(const ab_repository::file_list &list,
                                               const ab_repository::file_entry &e,
                                               const chunk_lists &lists);

// The names of the list objects of `list` (its file list `ref`, and in
// format 3 its pages) and of the chunk lists of `files` (in format 3 with
// their pages, as far as the area's lists/ holds their roots; the file
// list's root read by `limits`) into *names:
// what the area keeps of a version, so that in format 3 its next version
// fetches only the pages that changed.
void list_object_names(const download_area &area, const ab_repository::object_ref &ref,
                       const ab_repository::file_list &list,
                       const std::vector<const ab_repository::file_entry *> &files,
                       const ab_repository::content_limits &limits, std::set<std::string> *names);

// The versions of a bundle in the metadata, by content version.
using published_versions = std::map<std::string, ab_repository::published_version>;

// Adds to `index`, cut for repository format `format`, the chunks of the
// bundle's version `version` at `version_dir` from the chunk lists the area
// keeps (format 3 keeps them for the versions on the device; `published`
// names the bundle's versions in the metadata), without reading the files;
// files whose lists are not kept are cut as that format's publisher cuts
// them. False, with nothing indexed, when the area does not keep its file
// list or its lists were cut with other sizes (the version is then cut).
bool index_version_from_lists(const download_area &area, const std::string &bundle,
                              const published_versions &published,
                              const ab_repository::content_limits &limits, uint32_t format,
                              const std::string &version, const std::string &version_dir,
                              ab_repository::chunk_index *index);

// Adds to `index` the area's chunks that it lacks.
void index_area_chunks(const download_area &area, ab_repository::chunk_index *index);

// Where the origin below `base_url` serves an object (objects/SHA256: a
// file, a file list or a chunk list) and a chunk (chunks/SHA256).
std::string origin_object_url(const std::string &base_url, const std::string &sha256);
std::string origin_chunk_url(const std::string &base_url, const std::string &sha256);

// Hands the raw bytes of a fetched chunk on; false (with *why) refuses it.
using place_chunk = std::function<bool(const ab_repository::chunk_ref &chunk,
                                       const std::string &raw, std::string *why)>;

// Fetches `missing` (several at once; each fetch bounded by its stored
// size, decoded within its raw size and checked against its SHA-256) and
// hands each to `place`. Failed fetches are tried again as a round after
// the backoff. False (logged) when a chunk cannot be had.
bool fetch_missing_chunks(const chunked_setup &setup, const std::atomic<bool> &stop,
                          const std::vector<ab_repository::chunk_ref> &missing,
                          const std::string &what, progress_log *progress,
                          const place_chunk &place);

// Removes from `index` every chunk located in a file below `dir`.
void forget_chunks_below(const std::string &dir, ab_repository::chunk_index *index);

}  // namespace ab_server

#endif
