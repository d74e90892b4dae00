// The publisher's file operations on a repository directory: whole-file
// reads, new files, directory syncs, and the objects of one run, stored by
// digest only when they are not there yet and made durable together with
// one sync.
#ifndef ASSET_BUNDLE_PUBLISH_REPOSITORY_FILES_H
#define ASSET_BUNDLE_PUBLISH_REPOSITORY_FILES_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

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

// What a run stored: objects written, and those found there already.
struct store_counts {
    uint64_t written = 0;
    uint64_t present = 0;
};

// The objects one run writes, without a sync each. Each is written to an
// exclusive temporary name (.NAME.XXXXXX) in its directory; commit() then
// syncs them all at once (syncfs of the repository's filesystem), gives
// them their names and syncs the directories that hold them. So a name
// under objects/ or chunks/ always holds its whole object, and metadata
// served after commit() never names an object a power cut could lose.
// What is not committed is removed when the writes are destroyed.
class repository_writes {
public:
    explicit repository_writes(std::string repo_dir);
    ~repository_writes();
    repository_writes(const repository_writes &) = delete;
    repository_writes &operator=(const repository_writes &) = delete;

    // Stores the object named `sha256` in `dir`, copied from `path` (or
    // taken from `bytes` when path is empty), unless an object of that name
    // and `size` is already there or stored by this run. *written tells
    // whether it was.
    bool store_object(const std::string &dir, const std::string &sha256, uint64_t size,
                      const std::string &path, const std::string &bytes, bool *written,
                      std::string *why);
    // Whether an object named `sha256` in `dir` is stored by this run, and
    // its size.
    bool stores(const std::string &dir, const std::string &sha256, uint64_t *size) const;

    // Every object durable under its name; false (with *why) when a sync or
    // a rename fails.
    bool commit(std::string *why);

private:
    struct pending {
        std::string temporary, final_name, dir;
    };
    std::string repo_dir_;
    std::vector<pending> objects_;
    std::map<std::string, uint64_t> stored_;  // the objects pending: size by dir/sha256
};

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
