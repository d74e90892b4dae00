// The chunks of a chunked version (format 2) in the download area: each
// file's chunk list fetched and checked, the chunks the device already
// holds found in a chunk index of the bundle's versions on the device and
// of the area's chunks, and only the missing chunks fetched (several at
// once), each checked before it is kept in chunks/. The files are then put
// together from them (https_assembly.h).
#ifndef ASSET_BUNDLE_SERVER_CHUNKED_DOWNLOAD_H
#define ASSET_BUNDLE_SERVER_CHUNKED_DOWNLOAD_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "chunk_assembly.h"
#include "chunk_list.h"
#include "file_list.h"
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

// The chunk lists of `files` (entries of a chunked file list, each of
// which names its chunk list), from the area's lists/ or from the origin
// (several at once, each bounded by the size the file list announces and
// the most its file's size allows), each checked and kept in lists/. Lists
// already in *lists are not fetched again. False (logged) when one cannot
// be had or is refused.
bool fetch_chunk_lists(const chunked_setup &setup, const std::atomic<bool> &stop,
                       const ab_repository::file_list &list,
                       const std::vector<const ab_repository::file_entry *> &files,
                       const std::string &what,
                       std::map<std::string, ab_repository::chunk_list> *lists);

// Adds to `index` the files of every version in versions/ of `asset_dir`
// (cut as the publisher cuts them) and the area's chunks.
void index_device_chunks(const std::string &asset_dir, const download_area &area,
                         ab_repository::chunk_index *index);

// Where the origin below `base_url` serves an object (objects/SHA256: a
// file, a file list or a chunk list) and a chunk (chunks/SHA256).
std::string origin_object_url(const std::string &base_url, const std::string &sha256);
std::string origin_chunk_url(const std::string &base_url, const std::string &sha256);

// Fetches `missing` into the area's chunks/ (several at once; each fetch
// bounded by its stored size, decoded within its raw size and checked
// against its SHA-256 before it is kept), and adds each to `index`.
// Failed fetches are tried again as a round after the backoff. False
// (logged) when a chunk cannot be had.
bool fetch_missing_chunks(const chunked_setup &setup, const std::atomic<bool> &stop,
                          const std::vector<ab_repository::chunk_ref> &missing,
                          const std::string &what, progress_log *progress,
                          ab_repository::chunk_index *index);

// Removes from `index` every chunk located in a file below `dir`.
void forget_chunks_below(const std::string &dir, ab_repository::chunk_index *index);

}  // namespace ab_server

#endif
