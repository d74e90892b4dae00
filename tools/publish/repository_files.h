// The publisher's file operations on a repository directory: whole-file
// reads, new files, directory syncs, and objects stored by digest only when
// they are not there yet.
#ifndef ASSET_BUNDLE_PUBLISH_REPOSITORY_FILES_H
#define ASSET_BUNDLE_PUBLISH_REPOSITORY_FILES_H

#include <string>

namespace ab_publish {

// Reads the regular file at `path` (not following a final link), of at
// most `max_bytes`. False with *why, which for a missing file is "missing".
bool read_whole_file(const std::string &path, size_t max_bytes, std::string *text,
                     std::string *why);

// Creates `path` with `text` and `mode`, synced, refusing to replace
// anything.
bool create_new_file(const std::string &path, const std::string &text, unsigned mode,
                     std::string *why);

// fsync of the directory `dir`: the entries made in it are durable.
bool sync_directory(const std::string &dir, std::string *why);

// Makes the directory `path` (mode 0755) unless it exists as one.
bool ensure_directory(const std::string &path, std::string *why);

// The hex SHA-256 and size of the regular file `path`.
bool hash_file(const std::string &path, std::string *sha256, uint64_t *size, std::string *why);

// Stores the object named `sha256` in `objects_dir`, copied from `path` (or
// taken from `bytes` when path is empty), unless an object of that name and
// `size` is already there. *written tells whether it was. The object is
// written to an exclusive temporary name, synced and renamed; its name is
// durable once `objects_dir` is synced (sync_directory), which the caller
// does once for all before it signs metadata that names them.
bool store_object(const std::string &objects_dir, const std::string &sha256, uint64_t size,
                  const std::string &path, const std::string &bytes, bool *written,
                  std::string *why);

// One run at a time on a repository: an flock on DIR/.publish.lock, held
// until destruction and released by the kernel even when the run crashes.
// Two runs at once could sign two metadata files of one version number,
// which devices refuse.
class repository_lock {
public:
    repository_lock() = default;
    ~repository_lock();
    repository_lock(const repository_lock &) = delete;
    repository_lock &operator=(const repository_lock &) = delete;
    // False (with *why) when another run holds it or it cannot be made.
    bool acquire(const std::string &dir, std::string *why);

private:
    int fd_ = -1;
};

}  // namespace ab_publish

#endif
