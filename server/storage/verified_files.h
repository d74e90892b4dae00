// The record of the files a staging verified. When the storage writer
// stages a downloaded version it notes, for each of its files, the SHA-256
// the content's checks established and what identifies the inode then:
// device, inode, size, ctime, mode, owner and group. A later version that
// holds a file with the same SHA-256, size and mode may take a hard link
// to it instead of a copy, but only while the file still answers to the
// record: any write, chmod, chown or truncation since moved its ctime, and
// then the file is copied and verified instead. The writer's own links and
// removals move the ctime of the inodes they touch too; it brings the
// records of the files it just saw unchanged up to date.
//
// The records live in STATE/verified/NAME/VERSION, one line per file. They
// are read back as untrusted input: a record that cannot be read, is too
// large or does not parse vouches for nothing.
#ifndef ASSET_BUNDLE_SERVER_VERIFIED_FILES_H
#define ASSET_BUNDLE_SERVER_VERIFIED_FILES_H

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/fs.h"

namespace ab_server {

struct verified_file {
    std::string path;  // in the version, "/"-separated
    std::string sha256;
    uint64_t size = 0;
    uint32_t mode = 0;  // the permission bits
    uint32_t uid = 0, gid = 0;
    uint64_t dev = 0, ino = 0;
    int64_t ctime_sec = 0, ctime_nsec = 0;
};

// The record entry of a file of `sha256` at `path` that `st` describes.
verified_file verified_file_of(const std::string &path, const std::string &sha256,
                               const struct stat &st);

// Whether `st` (of a regular file, taken without following a link) is the
// inode `file` recorded, unchanged since.
bool still_verified(const verified_file &file, const struct stat &st);

// The record as text, and back. parse_verified_files is false (and *files
// empty) on any fault of the text.
std::string format_verified_files(const std::vector<verified_file> &files);
bool parse_verified_files(const std::string &text, std::vector<verified_file> *files);

// A file of a version on the device that a record vouches for.
struct recorded_file {
    std::string bundle, version;
    verified_file file;
};

class verified_records {
public:
    // The directory of the records, made (mode 0700) at the first record
    // written. Without one nothing is recorded and nothing linked.
    void open(const std::string &dir) { path_ = dir; }
    bool usable() const { return !path_.empty(); }

    // The record of the bundle's version: false when there is none or it
    // cannot be trusted.
    bool read(const std::string &bundle, const std::string &version,
              std::vector<verified_file> *files) const;
    // Replaces it (not synced: a record lost in a cut only costs a copy).
    // 0, or -1 (errno).
    int write(const std::string &bundle, const std::string &version,
              const std::vector<verified_file> &files) const;
    void remove(const std::string &bundle, const std::string &version) const;
    // Removes the records of the bundle's versions that `present` lacks.
    void keep_only(const std::string &bundle, const std::set<std::string> &present) const;

private:
    // The directory, opened when it is there (with `create`: made when
    // missing), or -1.
    int dir(bool create) const;

    std::string path_;
};

// The files of the records of some versions that still answer to them,
// found by SHA-256: what a new version may link. The storage writer loads
// it for a staging or a removal, on its own thread.
class link_sources {
public:
    // Adds the files of the version's record; `version_dir` is where it lies.
    void add(const verified_records &records, const std::string &bundle,
             const std::string &version, const std::string &version_dir);

    // The recorded files with that content and mode that still answer to
    // their record, each with its parent directory's descriptor and its
    // stat; newest first.
    std::vector<const recorded_file *> find(const std::string &sha256, uint64_t size,
                                            uint32_t mode) const;
    const std::string &version_dir(const recorded_file &file) const;

    // The inode `before` describes now has the ctime of `now` (a link by
    // the writer moved it): the records that named it as it was follow.
    // Their versions go to *changed.
    void moved(const struct stat &before, const struct stat &now,
               std::set<std::pair<std::string, std::string>> *changed);

    // The stat of every file now (st_ino 0: it cannot be had), and after a
    // removal by the writer, the records of the files that answered to them
    // before brought up to the ctime they have now.
    std::vector<struct stat> stat_all() const;
    void refresh(const std::vector<struct stat> &before,
                 std::set<std::pair<std::string, std::string>> *changed);

    // The files recorded for the version, as held now.
    std::vector<verified_file> files_of(const std::string &bundle,
                                        const std::string &version) const;

private:
    std::vector<recorded_file> files_;
    std::vector<std::string> dirs_;  // parallel to files_
    std::unordered_multimap<std::string, size_t> by_sha256_;  // into files_
};

// lstat of the file `path` of the version directory `version_dir`, through
// no link; its parent's descriptor goes to *parent (may be null) and its
// last component to *leaf (may be null). False when it cannot be had.
bool stat_version_file(const std::string &version_dir, const std::string &path, unique_fd *parent,
                       std::string *leaf, struct stat *st);

}  // namespace ab_server

#endif
