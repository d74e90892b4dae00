// The chunks of the versions on the device, of every bundle, kept from
// check to check: each version directory is indexed for a repository
// format (from the chunk lists of that format the download area keeps, or
// cut as the publisher of that format cuts) the first time a check needs
// its chunks, and only again when it was replaced; a
// version staged from chunks is added from its chunk lists, without being
// read; a version that went is dropped. A chunked version of one bundle
// thus takes the chunks it shares with another bundle from the device.
// Nothing in it is trusted: a chunk is read again and checked against its
// SHA-256 whenever it is used.
#ifndef ASSET_BUNDLE_SERVER_DEVICE_CHUNKS_H
#define ASSET_BUNDLE_SERVER_DEVICE_CHUNKS_H

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "chunk_assembly.h"
#include "chunk_list.h"

namespace ab_server {

class device_chunks {
public:
    // Indexes the version VERSION of bundle NAME at DIR into the index given.
    using index_fn = std::function<void(const std::string &name, const std::string &version,
                                        const std::string &dir, ab_repository::chunk_index *)>;

    // The chunks of every version below the storage area `storage_base`
    // (the asset directories' base) as cut for repository format `format`,
    // those not indexed yet for it by `index` now.
    ab_repository::chunk_index snapshot(const std::string &storage_base, uint32_t format,
                                        const index_fn &index) EXCLUDES(mu_);

    // The version directory `version_dir` was just staged from a
    // repository of format `format`; `files` are its files put together
    // from chunks (path in the version, chunk list). Their chunks, as added.
    ab_repository::chunk_index staged(const std::string &version_dir, uint32_t format,
                const std::vector<std::pair<std::string, const ab_repository::chunk_list *>> &files)
        EXCLUDES(mu_);

private:
    struct version_chunks {
        dev_t dev = 0;
        ino_t ino = 0;
        ab_repository::chunk_index index;
    };

    mutex mu_;
    // By directory and the format its chunks were cut for.
    std::map<std::pair<std::string, uint32_t>, version_chunks> versions_ GUARDED_BY(mu_);
};

// Adds the chunks of `from` to `to` (a chunk `to` has keeps its location).
void merge_chunk_index(const ab_repository::chunk_index &from, ab_repository::chunk_index *to);

}  // namespace ab_server

#endif
