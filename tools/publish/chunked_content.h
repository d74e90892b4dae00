// The content of a file in a chunked (format-2) repository: the file cut
// into chunks as devices cut it, each chunk stored once as chunks/<sha256>
// (zstd-compressed when that is smaller), and its chunk list stored as an
// object. A chunk object already there is never rewritten.
#ifndef ASSET_BUNDLE_PUBLISH_CHUNKED_CONTENT_H
#define ASSET_BUNDLE_PUBLISH_CHUNKED_CONTENT_H

#include <cstdint>
#include <string>

#include "metadata.h"

namespace ab_publish {

struct chunk_counts {
    uint64_t written = 0;  // chunk objects that were not there before
    uint64_t present = 0;  // chunk objects already there, left untouched
};

// Stores the chunks of the file at `path` (which must still have `sha256`
// and `size`) under `repo_dir`/chunks and its chunk list under
// `repo_dir`/objects; *list names the chunk list, and *list_written says
// whether its object was not there before.
bool store_chunked_file(const std::string &repo_dir, const std::string &path,
                        const std::string &sha256, uint64_t size, ab_repository::object_ref *list,
                        bool *list_written, chunk_counts *counts, std::string *why);

}  // namespace ab_publish

#endif
