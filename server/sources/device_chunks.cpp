/*
 * Keeps one chunk index per version directory and format, and joins those of one format on
 * request. A snapshot walks the storage area, indexes the directories whose device and inode
 * differ from those remembered, drops the entries whose directory it did not meet, then merges the
 * rest. staged() files an entry under the same key, so the next snapshot finds it current and does
 * not index that directory.
 */
#include "sources/device_chunks.h"

#include <sys/stat.h>

#include <set>

#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "storage/layout.h"

namespace ab_server {

namespace repo = ab_repository;

// A chunk names its file by position in `files`, so positions shift by the number of files `to`
// had before the insert: with 3 there, file 1 of `from` becomes file 4.
void merge_chunk_index(const repo::chunk_index &from, repo::chunk_index *to) {
    uint32_t base = uint32_t(to->files.size());
    to->files.insert(to->files.end(), from.files.begin(), from.files.end());
    for (const auto &[sha256, where] : from.chunks) {
        repo::chunk_location moved = where;
        moved.file += base;
        to->chunks.emplace(sha256, moved);
    }
    to->bytes += from.bytes;
}

repo::chunk_index device_chunks::snapshot(const std::string &storage_base, uint32_t format,
                                          const index_fn &index) {
    std::set<std::string> seen;
    size_t cut = 0;
    repo::chunk_index all;
    // Held for the whole walk, `index` calls included: `index` must not call back into this
    // object.
    mutex_lock hold(&mu_);
    for (const std::string &bundle : fs_list_dir(storage_base)) {
        if (!is_valid_bundle_name(bundle, nullptr)) continue;
        std::string asset_dir = storage_base + "/" + bundle;
        for (const std::string &version : fs_list_dir(layout_versions_dir(asset_dir))) {
            std::string dir = layout_version_dir(asset_dir, version);
            struct stat st {};
            // lstat does not follow a link, so a linked version is skipped and stays out of
            // `seen`.
            if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
            seen.insert(dir);
            version_chunks &known = versions_[{dir, format}];
            // A new entry holds zeros for both and is therefore indexed too.
            if (known.dev != st.st_dev || known.ino != st.st_ino) {
                known = version_chunks{st.st_dev, st.st_ino, {}};
                index(bundle, version, dir, &known.index);
                ++cut;
            }
        }
    }
    // `seen` holds directories without a format, so a directory that went loses its entries for
    // every format.
    for (auto it = versions_.begin(); it != versions_.end();)
        it = seen.count(it->first.first) == 0 ? versions_.erase(it) : std::next(it);
    size_t versions = 0;
    for (const auto &[key, version] : versions_)
        if (key.second == format) {
            merge_chunk_index(version.index, &all);
            ++versions;
        }
    log_msg(LOG_DEBUG,
            "%zu chunk(s) of %zu version(s) on the device for format %u, %zu version(s) indexed now",
            all.chunks.size(), versions, unsigned(format), cut);
    return all;
}

repo::chunk_index device_chunks::staged(
    const std::string &version_dir, uint32_t format,
    const std::vector<std::pair<std::string, const repo::chunk_list *>> &files) {
    struct stat st {};
    if (lstat(version_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
    version_chunks made{st.st_dev, st.st_ino, {}};
    for (const auto &[path, list] : files) {
        uint32_t file = uint32_t(made.index.files.size());
        made.index.files.push_back(version_dir + "/" + path);
        // Chunks lie back to back: sizes 100 and 50 give offsets 0 and 100, and 150 bytes for the
        // file.
        uint64_t offset = 0;
        for (const repo::chunk_ref &c : list->chunks) {
            made.index.chunks.emplace(c.sha256,
                                      repo::chunk_location{file, uint32_t(c.size), offset});
            offset += c.size;
        }
        made.index.bytes += offset;
    }
    // Copied before the move below empties `made`.
    repo::chunk_index added = made.index;
    mutex_lock hold(&mu_);
    versions_[{version_dir, format}] = std::move(made);
    return added;
}

}  // namespace ab_server
