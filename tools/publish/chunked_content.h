// The content of a file in a chunked repository (formats 2 and 3): the file
// cut into chunks as devices cut it, each chunk stored once as
// chunks/<sha256> (zstd-compressed when that is smaller), and its chunk list
// stored under objects/: as one object (format 2) or in pages (format 3,
// which names no list for an empty file and lists the chunks of a file of
// a few chunks in its entry instead). A chunk object already there is never
// rewritten.
#ifndef ASSET_BUNDLE_PUBLISH_CHUNKED_CONTENT_H
#define ASSET_BUNDLE_PUBLISH_CHUNKED_CONTENT_H

#include <cstdint>
#include <string>

#include "chunk_list.h"
#include "list_pages.h"
#include "metadata.h"
#include "repository_files.h"

namespace ab_publish {

// How a chunked file's content is named in its file list.
struct chunked_file {
    bool has_list = false;  // it names a chunk list (`list`)
    ab_repository::object_ref list;
    bool inline_chunks = false;  // format 3: its entry lists its `chunks`
    ab_repository::chunk_list chunks;
};

// Stores the chunks of the file at `path` (which must still have `sha256`
// and `size`) under `repo_dir`/chunks and its chunk list of `format` under
// `repo_dir`/objects, each new object through `writes`; *out says how the
// file list names it.
bool store_chunked_file(repository_writes &writes, const std::string &repo_dir, uint32_t format,
                        const std::string &path, const std::string &sha256, uint64_t size,
                        chunked_file *out, store_counts *objects, store_counts *chunks,
                        std::string *why);

// Stores the pages and the root of a format-3 list in `objects_dir`.
bool store_paged_list(repository_writes &writes, const std::string &objects_dir,
                      const ab_repository::stored_list &list, store_counts *objects,
                      std::string *why);

// The pages of `list`, as a device would read them from the repository.
ab_repository::page_source pages_of(const ab_repository::stored_list &list);

}  // namespace ab_publish

#endif
