// Putting a file of a chunked version (formats 2 and 3) together on the device:
// which of its chunks the device already holds, in the files of its
// installed or staged versions (a chunk index it rebuilds by cutting those
// files as the publisher does, or from their chunk lists when it kept
// them), which it must fetch, and the assembly of
// the file from both. Nothing is trusted on the way: a local chunk is read
// again and checked against its hash when it is used, a fetched one is
// decoded within its raw size and checked, and the whole file is checked
// against its size and SHA-256 before it counts.
#ifndef ASSET_BUNDLE_REPOSITORY_CHUNK_ASSEMBLY_H
#define ASSET_BUNDLE_REPOSITORY_CHUNK_ASSEMBLY_H

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "chunk_list.h"
#include "chunking.h"

namespace ab_repository {

// Where a chunk's raw bytes lie on the device.
struct chunk_location {
    uint32_t file = 0;  // in chunk_index::files
    uint32_t size = 0;
    uint64_t offset = 0;
};

// The chunks the device holds, by the SHA-256 of their raw bytes. It holds
// nothing that cannot be made again from the files, so a device keeps it
// in memory or rebuilds it whenever it doubts it.
struct chunk_index {
    std::vector<std::string> files;  // paths
    std::unordered_map<std::string, chunk_location> chunks;
    uint64_t bytes = 0;  // of the files indexed
};

// Cuts the regular file at `path` into chunks with `sizes` (those of the
// format of the version the index serves: chunks cut otherwise match few
// of its chunks) and adds each to `index` (a chunk already there keeps its
// first location). A link is not followed.
bool index_file(const std::string &path, const chunk_sizes &sizes, chunk_index *index,
                std::string *why);

// index_file for every regular file below `dir` (an installed or staged
// version's tree); links and other file types are skipped, never followed.
bool index_tree(const std::string &dir, const chunk_sizes &sizes, chunk_index *index,
                std::string *why);

// The raw bytes of `chunk` from where `index` locates it, when they are
// still there and have its SHA-256 (read again and hashed to know).
bool read_indexed_chunk(const chunk_index &index, const chunk_ref &chunk, std::string *raw);

// Adds the chunks of `list`, the chunk list the file at `path` was put
// together from, where the list places them, without reading the file (a
// chunk already there keeps its first location). Nothing is trusted by
// this: a chunk is read again and checked whenever it is used, so a file
// that changed since costs a fetch, never a wrong byte.
bool index_listed_file(const std::string &path, const chunk_list &list, chunk_index *index,
                       std::string *why);

// The chunks of `lists` that `index` does not hold, each once, in order of
// first use: what a version costs to download.
std::vector<chunk_ref> missing_chunks(const std::vector<chunk_list> &lists,
                                      const chunk_index &index);

// Gives the stored object of a missing chunk (chunks/<sha256>), or false
// with *why. It is checked after it returns.
using fetch_chunk =
    std::function<bool(const chunk_ref &chunk, std::string *stored, std::string *why)>;

struct assembly_report {
    uint64_t local_chunks = 0;    // read from files on the device
    uint64_t fetched_chunks = 0;  // asked of `fetch`
    uint64_t fetched_bytes = 0;   // stored bytes fetch handed over
};

// Writes the file that `list` describes to `out_path` (created, never
// replacing anything, mode 0600; the caller sets the final mode and moves
// it into place): each chunk from `index` when it holds it and the bytes
// there still have the chunk's hash, else (also when a local file changed
// since it was indexed) from `fetch`. A chunk met again in the same file
// is read back from what was written, and checked again. False (with *why,
// and `out_path` removed) when a fetched chunk fails its checks or the
// result lacks the list's size or `file_sha256`.
bool assemble_file(const chunk_list &list, const std::string &file_sha256,
                   const chunk_index &index, const fetch_chunk &fetch,
                   const std::string &out_path, assembly_report *report, std::string *why);

// The same into `out`, a new empty file open for reading and writing,
// which the caller syncs, moves into place or removes. False with *why.
bool assemble_into(const chunk_list &list, const std::string &file_sha256,
                   const chunk_index &index, const fetch_chunk &fetch, int out,
                   assembly_report *report, std::string *why);

}  // namespace ab_repository

#endif
