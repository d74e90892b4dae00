/*
 * Reads, creates, hashes and syncs files by path, and stages content-named objects so that they
 * appear under their final names only after their bytes are on disk. A run passes objects to
 * store_object, which leaves each under a temporary name and records it in objects_ and stored_;
 * commit then syncs, renames and syncs the directories. The destructor deletes temporaries that
 * never got their names. The lock is a separate object, which the staging code does not check, so
 * a caller takes it before staging.
 */
#include "repository_files.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <set>
#include <vector>

#include "digest.h"
#include "file_io.h"

namespace ab_publish {

using ab_repository::write_all;

namespace {

constexpr size_t copy_block = 1 << 20;

bool fail(std::string *why, const std::string &what, int error = 0) {
    if (why) *why = error ? what + ": " + strerror(error) : what;
    return false;
}

// `sync` (fsync: the directory's entries; syncfs: every write to its
// filesystem) on the directory `dir`.
bool sync_at(const std::string &dir, int (*sync)(int), std::string *why) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot sync " + dir, errno);
    bool ok = sync(fd) == 0;
    // close may overwrite errno, so the sync's own error is saved first; the same pattern recurs
    // below.
    int error = errno;
    close(fd);
    return ok || fail(why, "cannot sync " + dir, error);
}

// Opens for reading without following a final link. O_NONBLOCK keeps the open from hanging on a
// FIFO without a writer; fstat then checks the opened descriptor itself, so the path cannot be
// swapped between check and use. Anything but a regular file gives -1 with errno EINVAL. The
// caller closes the descriptor.
int open_regular(const std::string &path, struct stat *st) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Writes what `fill` produces into a new exclusive temporary file in `dir`
// named after `name`, without a sync; *temporary is its path.
template <typename Fill>
bool write_temporary(const std::string &dir, const std::string &name, unsigned mode, Fill fill,
                     std::string *temporary, std::string *why) {
    std::string temp = dir + "/." + name + ".XXXXXX";
    // mkostemp replaces the XXXXXX in place, so it needs a writable, null-terminated copy.
    std::vector<char> buffer(temp.begin(), temp.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return fail(why, "cannot create a file in " + dir, errno);
    temp = buffer.data();
    std::string fill_why;
    // mkostemp creates the file with mode 0600; fchmod sets the wanted mode exactly, unaffected by
    // the umask.
    bool ok = fchmod(fd, mode) == 0 && fill(fd, &fill_why);
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok) {
        *temporary = temp;
        return true;
    }
    unlink(temp.c_str());
    return fail(why, fill_why.empty() ? "cannot write " + dir + "/" + name : fill_why, error);
}

}  // namespace

bool read_whole_file(const std::string &path, size_t max_bytes, std::string *text,
                     std::string *why) {
    struct stat st {};
    int fd = open_regular(path, &st);
    if (fd < 0) return fail(why, errno == ENOENT ? "missing" : path, errno == ENOENT ? 0 : errno);
    // The size is checked before the buffer is allocated, so an oversized file costs no memory. A
    // file of exactly max_bytes passes.
    bool ok = uint64_t(st.st_size) <= max_bytes;
    if (ok) {
        text->assign(size_t(st.st_size), '\0');
        // A file that shrank after fstat gives a short read, which counts as failure, so the text
        // never ends in padding zeros.
        ok = read(fd, text->data(), text->size()) == ssize_t(text->size());
    }
    close(fd);
    return ok ||
           fail(why, path + ": unreadable or larger than " + std::to_string(max_bytes) + " bytes");
}

bool create_new_file(const std::string &path, const std::string &text, unsigned mode,
                     std::string *why) {
    // O_EXCL ensures that the unlink on the failure path below removes only a file this call made.
    // The directory entry is not synced here: for that the caller follows with sync_directory.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return fail(why, path, errno);
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    int error = errno;
    ok = close(fd) == 0 && ok;
    if (ok) return true;
    unlink(path.c_str());
    return fail(why, path, error);
}

bool sync_directory(const std::string &dir, std::string *why) { return sync_at(dir, fsync, why); }

bool ensure_directory(const std::string &path, std::string *why) {
    if (mkdir(path.c_str(), 0755) == 0) return true;
    struct stat st {};
    // lstat makes a link to a directory count as something else, reported as ENOTDIR. Parents are
    // not created, and an existing directory keeps its mode.
    if (errno == EEXIST && lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
    return fail(why, "cannot make the directory " + path, errno == EEXIST ? ENOTDIR : errno);
}

bool hash_file(const std::string &path, std::string *sha256, uint64_t *size, std::string *why) {
    struct stat st {};
    int fd = open_regular(path, &st);
    if (fd < 0) return fail(why, path, errno);
    ab_repository::sha256_stream digest;
    std::vector<char> block(copy_block);
    ssize_t n;
    while ((n = read(fd, block.data(), block.size())) > 0) digest.update(block.data(), size_t(n));
    int error = errno;
    close(fd);
    if (n < 0) return fail(why, path, error);
    *size = digest.bytes();
    *sha256 = digest.finish();
    return true;
}

repository_writes::repository_writes(std::string repo_dir) : repo_dir_(std::move(repo_dir)) {}

repository_writes::~repository_writes() {
    // After a successful commit the list is empty. If commit stopped halfway, temporaries already
    // renamed no longer exist and their unlink does nothing.
    for (const pending &p : objects_) unlink(p.temporary.c_str());
}

bool repository_writes::stores(const std::string &dir, const std::string &sha256,
                               uint64_t *size) const {
    auto found = stored_.find(dir + "/" + sha256);
    if (found == stored_.end()) return false;
    *size = found->second;
    return true;
}

bool repository_writes::store_object(const std::string &dir, const std::string &sha256,
                                     uint64_t size, const std::string &path,
                                     const std::string &bytes, bool *written, std::string *why) {
    *written = false;
    struct stat st {};
    std::string object = dir + "/" + sha256;
    uint64_t pending_size = 0;
    // The map catches content repeated within the run, which lstat cannot see because it still has
    // a temporary name. An object on disk with the same name but another size does not count as
    // present: it is staged again, and the rename in commit replaces it.
    if ((stores(dir, sha256, &pending_size) && pending_size == size) ||
        (lstat(object.c_str(), &st) == 0 && S_ISREG(st.st_mode) && uint64_t(st.st_size) == size))
        return true;
    auto fill = [&](int out, std::string *fill_why) {
        // Bytes given directly are written unchecked, so sha256 and size must already describe
        // them; only a copy from a path is hashed again.
        if (path.empty()) return write_all(out, bytes.data(), bytes.size());
        struct stat source_st {};
        int in = open_regular(path, &source_st);
        if (in < 0) return fail(fill_why, path, errno);
        std::vector<char> block(copy_block);
        ab_repository::sha256_stream digest;
        ssize_t n = 0;
        bool ok = true;
        while (ok && (n = read(in, block.data(), block.size())) > 0) {
            digest.update(block.data(), size_t(n));
            ok = write_all(out, block.data(), size_t(n));
        }
        // The loop ends on a failed write, a read error (n < 0) or end of file (n == 0); only the
        // last is success.
        ok = ok && n == 0;
        close(in);
        // The file changed between hashing and copying: its object would lie.
        if (ok && (digest.bytes() != size || digest.finish() != sha256))
            return fail(fill_why, path + " changed while it was published");
        return ok;
    };
    std::string temporary;
    // On failure nothing has been recorded, and write_temporary has already removed its file.
    if (!write_temporary(dir, sha256, 0644, fill, &temporary, why)) return false;
    objects_.push_back({temporary, object, dir});
    stored_[object] = size;
    *written = true;
    return true;
}

bool repository_writes::commit(std::string *why) {
    // One sync for the bytes of every object of the run, before any of
    // them has its name.
    if (!sync_at(repo_dir_, syncfs, why)) return false;
    // A set, so that a directory which received many objects is synced once: 500 objects in one
    // directory cost 500 renames but one fsync.
    std::set<std::string> dirs;
    for (const pending &p : objects_) {
        if (rename(p.temporary.c_str(), p.final_name.c_str()) != 0)
            return fail(why, "cannot name " + p.final_name, errno);
        dirs.insert(p.dir);
    }
    // With all renames done no temporaries remain. From here store_object finds these objects
    // through lstat instead of the map.
    objects_.clear();
    stored_.clear();
    for (const std::string &dir : dirs)
        if (!sync_directory(dir, why)) return false;
    return true;
}

repository_lock::~repository_lock() {
    if (fd_ >= 0) close(fd_);
}

bool repository_lock::acquire(const std::string &dir, std::string *why) {
    std::string path = dir + "/.publish.lock";
    // The lock file is created if needed and left in place on release. Were it deleted, one run
    // could hold a lock on the removed file while another locked a new file of the same name.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(why, path, errno);
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        close(fd);
        return fail(why, error == EWOULDBLOCK ? "another run is publishing to " + dir : path,
                    error == EWOULDBLOCK ? 0 : error);
    }
    // Keeping the descriptor open is what holds the lock; the destructor's close releases it.
    // Acquire once per object, since a second open of the same file would conflict with the first.
    fd_ = fd;
    return true;
}

}  // namespace ab_publish
