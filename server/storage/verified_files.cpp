/*
 * Keeps text records of hashed files, one record per bundle and version, and finds the recorded
 * files that are still unchanged on disk. link_sources loads records into memory; a lookup by hash
 * stats each candidate again and drops those that no longer match. When links or removals shift
 * ctimes, moved() or refresh() corrects the entries in memory and names the versions concerned,
 * whose entries files_of() then hands out for writing back. stat_all() has to run before the
 * removal and refresh() after it, as the two match entries by position.
 */
#include "storage/verified_files.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "base/log.h"

namespace ab_server {

namespace {

// A record is the size of its version's file list at most, and far less:
// one that is larger vouches for nothing.
constexpr size_t max_record_bytes = 64u << 20;

// An unsigned decimal number of at most 19 digits, the whole of `text`.
bool parse_number(const std::string &text, uint64_t *out) {
    // Nineteen digits cannot overflow: the largest such value, just under 10^19, is below 2^64,
    // about 1.8 * 10^19.
    if (text.empty() || text.size() > 19) return false;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + uint64_t(c - '0');
    }
    *out = value;
    return true;
}

bool is_hex64(const std::string &text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// One line: SHA256 SIZE MODE UID GID DEV INO CTIME_SEC CTIME_NSEC PATH.
bool parse_line(const std::string &line, verified_file *file) {
    std::vector<std::string> fields;
    size_t at = 0;
    // Only the first nine spaces separate fields. The rest of the line is the path, which may
    // therefore hold spaces itself. Two spaces in a row give an empty field, which the checks
    // below refuse.
    while (fields.size() < 9) {
        size_t space = line.find(' ', at);
        if (space == std::string::npos) return false;
        fields.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    file->path = line.substr(at);
    if (file->path.empty() || file->path.size() > 4095 || file->path[0] == '/' ||
        file->path.find('\0') != std::string::npos)
        return false;
    uint64_t n[8];
    for (size_t i = 0; i < 8; ++i)
        if (!parse_number(fields[i + 1], &n[i])) return false;
    // n[i] is field i + 1, so n[0] is the size and n[1] the mode, in decimal: 0644 stands as 420.
    // These bounds make sure that the narrowing casts below lose nothing.
    if (!is_hex64(fields[0]) || n[1] > 07777 || n[2] > UINT32_MAX || n[3] > UINT32_MAX ||
        n[7] >= 1000000000u || n[6] > uint64_t(INT64_MAX))
        return false;
    file->sha256 = fields[0];
    file->size = n[0];
    file->mode = uint32_t(n[1]);
    file->uid = uint32_t(n[2]);
    file->gid = uint32_t(n[3]);
    file->dev = n[4];
    file->ino = n[5];
    file->ctime_sec = int64_t(n[6]);
    file->ctime_nsec = int64_t(n[7]);
    return true;
}

}  // namespace

verified_file verified_file_of(const std::string &path, const std::string &sha256,
                               const struct stat &st) {
    verified_file f;
    f.path = path;
    f.sha256 = sha256;
    f.size = uint64_t(st.st_size);
    // Drops the file type bits, so that 0100644 is kept as 0644 and fits the parser's limit of
    // 07777.
    f.mode = uint32_t(st.st_mode & 07777);
    f.uid = st.st_uid;
    f.gid = st.st_gid;
    f.dev = uint64_t(st.st_dev);
    f.ino = uint64_t(st.st_ino);
    f.ctime_sec = int64_t(st.st_ctim.tv_sec);
    f.ctime_nsec = int64_t(st.st_ctim.tv_nsec);
    return f;
}

// Equality of the ctime carries the weight here: a write, chmod or chown moves it even when size
// and mode end up as before. A zeroed stat fails the first test, which is how refresh() passes
// over files that stat_all() could not reach.
bool still_verified(const verified_file &file, const struct stat &st) {
    return S_ISREG(st.st_mode) && uint64_t(st.st_dev) == file.dev &&
           uint64_t(st.st_ino) == file.ino && st.st_size >= 0 &&
           uint64_t(st.st_size) == file.size && uint32_t(st.st_mode & 07777) == file.mode &&
           st.st_uid == file.uid && st.st_gid == file.gid &&
           int64_t(st.st_ctim.tv_sec) == file.ctime_sec &&
           int64_t(st.st_ctim.tv_nsec) == file.ctime_nsec;
}

std::string format_verified_files(const std::vector<verified_file> &files) {
    std::ostringstream out;
    for (const verified_file &f : files) {
        // A newline would split the entry into two lines, and one bad line makes the parser refuse
        // the whole record.
        if (f.path.find('\n') != std::string::npos) continue;  // never in a file list
        out << f.sha256 << ' ' << f.size << ' ' << f.mode << ' ' << f.uid << ' ' << f.gid << ' '
            << f.dev << ' ' << f.ino << ' ' << f.ctime_sec << ' ' << f.ctime_nsec << ' ' << f.path
            << '\n';
    }
    return out.str();
}

bool parse_verified_files(const std::string &text, std::vector<verified_file> *files) {
    files->clear();
    if (!text.empty() && text.back() != '\n') return false;  // cut short
    size_t at = 0;
    while (at < text.size()) {
        // Always found, since the text was seen to end in a newline. Empty text skips the loop and
        // counts as a valid record of no files.
        size_t end = text.find('\n', at);
        verified_file f;
        if (!parse_line(text.substr(at, end - at), &f)) {
            files->clear();
            return false;
        }
        files->push_back(std::move(f));
        at = end + 1;
    }
    return true;
}

// Gives a descriptor that the caller owns. Without `create` a missing or non-private directory is
// a quiet -1, so reads and removals simply find no records; only a failure to create is logged.
int verified_records::dir(bool create) const {
    if (path_.empty()) return -1;
    std::string why;
    if (!create) {
        unique_fd dir(fs_open_dir_at(AT_FDCWD, path_));
        return dir.valid() && fs_dir_is_private(dir.get(), &why) ? dir.release() : -1;
    }
    int fd = fs_open_private_dir_at(AT_FDCWD, path_, &why);
    if (fd < 0)
        log_msg(LOG_ERROR, "cannot keep the records of verified files in %s: %s; files are copied",
                log_quote(path_, 300).c_str(), why.c_str());
    return fd;
}

bool verified_records::read(const std::string &bundle, const std::string &version,
                            std::vector<verified_file> *files) const {
    files->clear();
    unique_fd top(dir(false));
    if (!top.valid()) return false;
    unique_fd dir(fs_open_dir_at(top.get(), bundle));
    std::string text, why;
    return dir.valid() &&
           fs_read_regular_at(dir.get(), version, max_record_bytes, &text, &why) == 0 &&
           parse_verified_files(text, files);
}

int verified_records::write(const std::string &bundle, const std::string &version,
                            const std::vector<verified_file> &files) const {
    unique_fd top(this->dir(true));
    if (!top.valid()) return -1;
    std::string why;
    unique_fd dir(fs_open_private_dir_at(top.get(), bundle, &why));
    if (!dir.valid()) return -1;
    // The record is written under a temporary name and renamed over the old one, so a failed write
    // leaves the previous record in place.
    std::string tmp = "." + version + ".new";
    // A temporary file left by an interrupted write would make the O_EXCL creation below fail.
    unlinkat(dir.get(), tmp.c_str(), 0);
    unique_fd fd(fs_create_at(dir.get(), tmp, O_WRONLY | O_EXCL, 0600));
    if (!fd.valid()) return -1;
    std::string text = format_verified_files(files);
    if (fs_write_all(fd.get(), text.data(), text.size()) != 0 ||
        fs_rename_at(dir.get(), tmp, dir.get(), version) != 0) {
        // The unlink may overwrite errno, and the caller is to see why the write or rename failed.
        int err = errno;
        unlinkat(dir.get(), tmp.c_str(), 0);
        errno = err;
        return -1;
    }
    return 0;
}

void verified_records::remove(const std::string &bundle, const std::string &version) const {
    unique_fd top(this->dir(false));
    if (!top.valid()) return;
    unique_fd dir(fs_open_dir_at(top.get(), bundle));
    if (dir.valid()) unlinkat(dir.get(), version.c_str(), 0);
}

void verified_records::keep_only(const std::string &bundle,
                                 const std::set<std::string> &present) const {
    unique_fd top(this->dir(false));
    if (!top.valid()) return;
    unique_fd dir(fs_open_dir_at(top.get(), bundle));
    if (!dir.valid()) return;
    // Goes by name alone: any listed entry that is not a present version is removed, whether it is
    // a record or something else.
    for (const std::string &name : fs_list_dir_fd(dir.get()))
        if (present.count(name) == 0) fs_remove_tree_at(dir.get(), name);
}

bool stat_version_file(const std::string &version_dir, const std::string &path, unique_fd *parent,
                       std::string *leaf, struct stat *st) {
    // For "lib/x/a.so" the parent is "lib/x" and the leaf "a.so"; for "a.so" the parent is the
    // version directory itself. The outputs `parent` and `leaf` are set only on success.
    size_t slash = path.rfind('/');
    unique_fd top(fs_open_dir_at(AT_FDCWD, version_dir));
    if (!top.valid()) return false;
    unique_fd dir(fs_open_dir_below(top.get(), slash == std::string::npos ? "" : path.substr(0, slash)));
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (!dir.valid() || fstatat(dir.get(), name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (parent != nullptr) *parent = std::move(dir);
    if (leaf != nullptr) *leaf = name;
    return true;
}

void link_sources::add(const verified_records &records, const std::string &bundle,
                       const std::string &version, const std::string &version_dir) {
    std::vector<verified_file> files;
    if (!records.read(bundle, version, &files)) return;
    for (verified_file &f : files) {
        // Maps the hash to the position the entry is about to take. Positions stay right when
        // files_ grows, where pointers would not. files_ and dirs_ must be extended together.
        by_sha256_.emplace(f.sha256, files_.size());
        files_.push_back(recorded_file{bundle, version, std::move(f)});
        dirs_.push_back(version_dir);
    }
}

// The pointers returned point into files_, so a later add() may invalidate them. Each call stats
// the candidates anew, so an entry found earlier can be missing from a later result.
std::vector<const recorded_file *> link_sources::find(const std::string &sha256, uint64_t size,
                                                      uint32_t mode) const {
    std::vector<size_t> same;
    auto [from, to] = by_sha256_.equal_range(sha256);
    for (auto it = from; it != to; ++it) same.push_back(it->second);
    // The multimap gives equal keys in no useful order. Sorting positions downwards tries, say, 5,
    // 2, 0.
    std::sort(same.rbegin(), same.rend());  // the records added last first
    std::vector<const recorded_file *> found;
    for (size_t i : same) {
        const verified_file &f = files_[i].file;
        if (f.size != size || f.mode != mode) continue;
        struct stat st {};
        if (stat_version_file(dirs_[i], f.path, nullptr, nullptr, &st) && still_verified(f, st))
            found.push_back(&files_[i]);
    }
    return found;
}

const std::string &link_sources::version_dir(const recorded_file &file) const {
    // The position comes from the address, so `file` must be the very element that find() pointed
    // to, not a copy of it.
    return dirs_[size_t(&file - files_.data())];
}

void link_sources::moved(const struct stat &before, const struct stat &now,
                         std::set<std::pair<std::string, std::string>> *changed) {
    // Goes through all entries, because versions that share a file by hard link each have their
    // own entry for the same inode. An entry that did not match `before` stays as it is and gains
    // no new standing.
    for (recorded_file &r : files_) {
        if (!still_verified(r.file, before)) continue;
        r.file = verified_file_of(r.file.path, r.file.sha256, now);
        changed->insert({r.bundle, r.version});
    }
}

std::vector<struct stat> link_sources::stat_all() const {
    // One slot per entry, in the order of files_, which refresh() depends on.
    std::vector<struct stat> out(files_.size());
    for (size_t i = 0; i < files_.size(); ++i)
        if (!stat_version_file(dirs_[i], files_[i].file.path, nullptr, nullptr, &out[i]))
            out[i] = {};
    return out;
}

void link_sources::refresh(const std::vector<struct stat> &before,
                           std::set<std::pair<std::string, std::string>> *changed) {
    for (size_t i = 0; i < files_.size() && i < before.size(); ++i) {
        verified_file &f = files_[i].file;
        struct stat now {};
        // An entry already out of date before the removal must stay so; giving it the new ctime
        // would vouch for content nobody checked.
        if (!still_verified(f, before[i]) ||
            !stat_version_file(dirs_[i], f.path, nullptr, nullptr, &now))
            continue;
        // Only the ctime may have moved, by the removal of another link.
        verified_file then = f;
        then.ctime_sec = int64_t(now.st_ctim.tv_sec);
        then.ctime_nsec = int64_t(now.st_ctim.tv_nsec);
        // `then` is the old entry with the new ctime, so this compares everything else: a file
        // recorded with 100 bytes that now has 120 is left alone. An unmoved ctime needs no update
        // either, which keeps its version out of *changed and saves rewriting the record.
        if (!still_verified(then, now) || (then.ctime_sec == f.ctime_sec &&
                                           then.ctime_nsec == f.ctime_nsec))
            continue;
        f = then;
        changed->insert({files_[i].bundle, files_[i].version});
    }
}

std::vector<verified_file> link_sources::files_of(const std::string &bundle,
                                                  const std::string &version) const {
    // Entries come out in the order they were added, including those that no longer match their
    // file.
    std::vector<verified_file> out;
    for (const recorded_file &r : files_)
        if (r.bundle == bundle && r.version == version) out.push_back(r.file);
    return out;
}

}  // namespace ab_server
