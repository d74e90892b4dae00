// The chunk list of one file (format 2): the file's chunks in order, each
// by the SHA-256 of its raw bytes, its raw size and the size of its stored
// object `chunks/<sha256>` (smaller than the raw size when the object is
// zstd-compressed, equal when it is stored raw). A chunk list is itself an
// object, named by the file list.
#ifndef ASSET_BUNDLE_REPOSITORY_CHUNK_LIST_H
#define ASSET_BUNDLE_REPOSITORY_CHUNK_LIST_H

#include <cstdint>
#include <string>
#include <vector>

#include "list_pages.h"
#include "metadata.h"

namespace ab_repository {

extern const char *const CHUNKS_DIR_NAME;  // "chunks"

struct chunk_ref {
    std::string sha256;   // of the raw bytes; also the object's name
    uint64_t size = 0;    // raw bytes
    uint64_t stored = 0;  // bytes of the object; < size: zstd, == size: raw
    bool compressed() const { return stored < size; }
};

struct chunk_list {
    uint64_t size = 0;  // of the whole file
    std::vector<chunk_ref> chunks;
};

// The most bytes a chunk list of a file of `file_size` bytes can need.
uint64_t max_chunk_list_bytes(uint64_t file_size);

// The chunk list in `bytes`, named by the file list as `ref` for a file of
// `file_size` bytes. Refused (with *why) unless: the bytes match ref's size
// and digest, within the bound for the file size; the shape is right; every
// chunk is 1 to MAX_CHUNK raw bytes and at least MIN_CHUNK unless it is the
// last; no stored size exceeds its raw size; the raw sizes add up to the
// file's size.
bool check_chunk_list(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                      chunk_list *out, std::string *why);

// The list as the publisher writes it (compact: it is most of the metadata).
std::string chunk_list_to_json(const chunk_list &list);

// Format 3: a file of at most this many chunks lists them in its entry of
// the file list, as the array `items`, with the checks of check_chunk_list.
constexpr uint64_t MAX_INLINE_CHUNKS = 4;
bool check_inline_chunks(const json &items, uint64_t file_size, chunk_list *out,
                         std::string *why);
json inline_chunks_to_json(const chunk_list &list);

// Format 3: a longer chunk list is a root naming pages (list_pages.h) of the
// chunks, `pages` giving them. The same checks as above on the chunks of
// all the pages in order; the root and its pages together within
// max_chunk_list_bytes of the file's size, as many chunks as the file's
// size allows. A file of format 3 names a chunk list only when it has at
// least one chunk.
bool check_paged_chunk_list(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                            const page_source &pages, chunk_list *out, std::string *why);

// The pages the root of a format-3 chunk list names, with the checks of
// the root alone.
bool check_chunk_list_root(const std::string &bytes, const object_ref &ref, uint64_t file_size,
                           std::vector<page_ref> *pages, std::string *why);

// The list as the publisher stores it in format 3: in pages, cut as
// cut_into_pages does by the chunks' digests.
stored_list chunk_list_to_pages(const chunk_list &list);

// The raw bytes of `chunk` from its stored object: its size must be
// `chunk.stored`; a compressed one is decompressed into at most chunk.size
// bytes and must fill them exactly; the result must have chunk.sha256.
bool decode_chunk(const chunk_ref &chunk, const std::string &stored, std::string *raw,
                  std::string *why);

// The object the publisher stores for the raw chunk `raw`: zstd-compressed
// when that is smaller, else the raw bytes.
std::string encode_chunk(const std::string &raw);

}  // namespace ab_repository

#endif
