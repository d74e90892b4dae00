/*
 * Wraps the system calls on files so that descriptors are closed on each way out and a replaced
 * file or link survives a crash. The directory openers hand out descriptors, and the other
 * operations take a name relative to one of them. A replacement is built under a temporary name,
 * renamed into place and made durable by a sync of the directory. Reads open first and then judge
 * type and size on the descriptor, so what was checked is what is read. fs_kill_point stands
 * before steps that change the disk and counts them across all threads.
 */
#include "base/fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "base/log.h"

namespace ab_server {

unique_fd &unique_fd::operator=(unique_fd &&other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
        if (fd_ >= 0) close(fd_);
        fd_ = other.release();
    }
    return *this;
}

unique_fd::~unique_fd() {
    if (fd_ >= 0) close(fd_);
}

int unique_fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

// Keeps errno across the clean-up after a failure.
struct errno_keeper {
    // Taken when the holder is built, so declare it before the clean-up calls that can overwrite
    // errno.
    int saved = errno;
    ~errno_keeper() { errno = saved; }
};

}  // namespace

// Walks the path one slash at a time: "/srv/a" gives "/srv", then "/srv/a", as the search from pos
// + 1 passes over a leading slash. In the last round pos is npos and substr takes the whole path.
// An empty path creates nothing and returns 0.
int fs_make_dirs(const std::string &path, mode_t mode) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), mode) != 0) {
            // An entry that exists keeps its mode.
            if (errno == EEXIST) continue;
            return -1;
        }
        unique_fd made(fs_open_dir_at(AT_FDCWD, partial));
        if (!made.valid() || fchmod(made.get(), mode) != 0) return -1;  // whatever the umask
        size_t slash = partial.rfind('/');
        // The new entry lives in the parent: "/" for "/srv", "." for "a", "/srv" for "/srv/a".
        fs_sync_dir(slash == 0 ? "/" : slash == std::string::npos ? "." : partial.substr(0, slash));
    }
    return 0;
}

int fs_write_all(int fd, const void *data, size_t size) {
    const char *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

int fs_sync_dir_fd(int dir_fd) {
    return fsync(dir_fd);
}

int fs_sync_dir(const std::string &path) {
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return -1;
    return fs_sync_dir_fd(dir.get());
}

int fs_open_dir_at(int dir_fd, const std::string &name) {
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // O_DIRECTORY answers ENOTDIR for a link too: tell the link apart.
    if (fd < 0 && errno == ENOTDIR &&
        fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

int fs_open_dir_below(int top, const std::string &rel) {
    // The duplicate lets the loop close each level as it descends without closing the caller's
    // `top`.
    unique_fd dir(fcntl(top, F_DUPFD_CLOEXEC, 0));
    size_t done = 0;
    while (dir.valid() && done < rel.size()) {
        size_t slash = rel.find('/', done);
        if (slash == std::string::npos) slash = rel.size();
        // The child is opened before the assignment closes its parent. A failure leaves dir
        // invalid, which ends the loop and returns -1.
        dir = unique_fd(fs_open_dir_at(dir.get(), rel.substr(done, slash - done)));
        done = slash + 1;
    }
    return dir.release();
}

// Keeps a stack of open directories, each the parent of the next. After "a/b", asking for "a/c"
// pops "a/b", keeps "a" and opens only "c" below it. The stack still owns the descriptor returned:
// the caller must not close it, nor use it after a later call that may pop it.
int tree_dirs::at(const std::string &rel) {
    // The slash in the comparison keeps "a" from passing as a parent of "ab". For "" everything is
    // popped and top_ is the answer.
    while (!open_.empty() &&
           !(rel == open_.back().first ||
             rel.compare(0, open_.back().first.size() + 1, open_.back().first + "/") == 0))
        open_.pop_back();
    size_t done = open_.empty() ? 0 : open_.back().first.size() + 1;
    while (done < rel.size() + 1 && !rel.empty()) {
        size_t slash = rel.find('/', done);
        if (slash == std::string::npos) slash = rel.size();
        int parent = open_.empty() ? top_ : open_.back().second.get();
        unique_fd dir(fs_open_dir_at(parent, rel.substr(done, slash - done)));
        if (!dir.valid()) return -1;
        open_.emplace_back(rel.substr(0, slash), std::move(dir));
        done = slash + 1;
    }
    return open_.empty() ? top_ : open_.back().second.get();
}

// Judges the open descriptor, so renaming or replacing the path meanwhile cannot change which
// directory was checked.
bool fs_dir_is_private(int dir_fd, std::string *why) {
    struct stat st {};
    if (fstat(dir_fd, &st) != 0) {
        *why = strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *why = "not a directory";
        return false;
    }
    if (st.st_uid != geteuid()) {
        *why = "owned by uid " + std::to_string(st.st_uid) + ", not by the server's uid " +
               std::to_string(geteuid());
        return false;
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        *why = std::string("mode ") + mode + " lets other users write it";
        return false;
    }
    return true;
}

bool fs_path_is_private_dir(const std::string &path, std::string *why) {
    unique_fd dir(fs_open_dir_at(AT_FDCWD, path));
    if (!dir.valid()) {
        // Saved because building the message may change errno, and a missing path has to come back
        // as ENOENT.
        int err = errno;
        *why = err == ELOOP || err == ENOTDIR ? "a link or not a directory" : strerror(err);
        errno = err;
        return false;
    }
    return fs_dir_is_private(dir.get(), why);
}

int fs_open_private_dir_at(int dir_fd, const std::string &name, std::string *why) {
    unique_fd dir(fs_open_dir_at(dir_fd, name));
    bool made = false;
    if (!dir.valid() && errno == ENOENT) {
        made = fs_make_dir_at(dir_fd, name, 0700) == 0;
        // EEXIST means that someone else made the name after the first open; it is then opened and
        // checked like one that was there before.
        if (!made && errno != EEXIST) {
            *why = strerror(errno);
            return -1;
        }
        dir = unique_fd(fs_open_dir_at(dir_fd, name));
    }
    if (!dir.valid()) {
        *why = errno == ELOOP || errno == ENOTDIR ? "a link or not a directory" : strerror(errno);
        return -1;
    }
    // Tightens an existing directory too, say from 0755, and undoes what the umask took from a new
    // one. As this comes before the check, a loose mode is repaired rather than refused, while
    // another owner is still refused.
    if (fchmod(dir.get(), 0700) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!fs_dir_is_private(dir.get(), why)) return -1;
    // Only a directory made here adds an entry to sync, and AT_FDCWD is no descriptor that fsync
    // takes.
    if (made && dir_fd != AT_FDCWD) fs_sync_dir_fd(dir_fd);
    return dir.release();
}

bool fs_usable_dir(const std::string &path, bool writable, std::string *why) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return *why = strerror(errno), false;
    if (!S_ISDIR(st.st_mode)) return *why = "not a directory", false;
    if (access(path.c_str(), R_OK | X_OK | (writable ? W_OK : 0)) != 0)
        return *why = strerror(errno), false;
    return true;
}

int fs_read_regular_at(int dir_fd, const std::string &name, size_t limit, std::string *text,
                       std::string *why) {
    unique_fd fd(fs_open_read_at(dir_fd, name));
    if (!fd.valid()) {
        *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
        return -1;
    }
    return fs_read_regular_fd(fd.get(), limit, text, why);
}

int fs_read_regular_fd(int fd, size_t limit, std::string *text, std::string *why) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *why = strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
        errno = EINVAL;
        return -1;
    }
    // Refuses early what is plainly too large. The loop counts again, as a file under /proc can
    // report 0 bytes and still yield data. Exactly `limit` bytes pass both tests.
    if (static_cast<unsigned long long>(st.st_size) > limit) {
        *why = "larger than " + std::to_string(limit) + " bytes";
        errno = EFBIG;
        return -1;
    }
    // Collected apart, so *text keeps its old value on failure.
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = strerror(errno);
            return -1;
        }
        if (n == 0) break;
        if (out.size() + static_cast<size_t>(n) > limit) {  // grew while being read
            *why = "larger than " + std::to_string(limit) + " bytes";
            errno = EFBIG;
            return -1;
        }
        out.append(chunk, static_cast<size_t>(n));
    }
    *text = std::move(out);
    return 0;
}

bool fs_read_file(const std::string &path, std::string *text) {
    std::string why;
    return fs_read_regular_at(AT_FDCWD, path, SIZE_MAX, text, &why) == 0;
}

// A reader of `name` finds either the old file or the whole new one, since the rename swaps them
// in one step. The data is synced before the rename; otherwise a crash could leave `name` on an
// empty or partial file. The directory sync then makes the rename itself durable.
int fs_replace_file_at(int dir_fd, const std::string &name, const std::string &data, mode_t mode,
                       int *kept_fd) {
    std::string tmp = "." + name + ".new";
    // A leftover from a crash would make O_EXCL fail with EEXIST.
    unlinkat(dir_fd, tmp.c_str(), 0);
    fs_kill_point("the creation of a replacing file");
    unique_fd fd(
        openat(dir_fd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd.valid()) return -1;
    // Serves the failures up to the rename: the temporary file goes, and the first error stays in
    // errno.
    auto fail = [&] {
        errno_keeper keep;
        unlinkat(dir_fd, tmp.c_str(), 0);
        return -1;
    };
    // openat cuts the mode by the umask: 0666 under 022 would become 0644. This sets it in full
    // before the file appears under `name`.
    if (fchmod(fd.get(), mode) != 0) return fail();
    fs_kill_point("the write of a replacing file");
    if (fs_write_all(fd.get(), data.data(), data.size()) != 0) return fail();
    fs_kill_point("the sync of a replacing file");
    if (fsync(fd.get()) != 0) return fail();
    fs_kill_point("the rename of a replacing file");
    if (renameat(dir_fd, tmp.c_str(), dir_fd, name.c_str()) != 0) return fail();
    fs_kill_point("the sync of a replaced file's directory");
    if (fs_sync_dir_fd(dir_fd) != 0) return -1;
    if (kept_fd != nullptr) *kept_fd = fd.release();
    return 0;
}

int fs_replace_file(const std::string &dir, const std::string &name, const std::string &data,
                    mode_t mode, int *kept_fd) {
    unique_fd dir_fd(fs_open_dir_at(AT_FDCWD, dir));
    if (!dir_fd.valid()) return -1;
    return fs_replace_file_at(dir_fd.get(), name, data, mode, kept_fd);
}

// symlinkat cannot overwrite an existing name, so the link is made aside and renamed, and `name`
// is not missing in between. `tmp_name` must be one the caller can spare, as a file or link there
// is removed first.
int fs_replace_symlink_at(int dir_fd, const std::string &name, const std::string &tmp_name,
                          const std::string &target) {
    unlinkat(dir_fd, tmp_name.c_str(), 0);
    fs_kill_point("the creation of a replacing link");
    if (symlinkat(target.c_str(), dir_fd, tmp_name.c_str()) != 0) return -1;
    fs_kill_point("the rename of a replacing link");
    if (renameat(dir_fd, tmp_name.c_str(), dir_fd, name.c_str()) != 0) {
        errno_keeper keep;
        unlinkat(dir_fd, tmp_name.c_str(), 0);
        return -1;
    }
    fs_kill_point("the sync of a replaced link's directory");
    return fs_sync_dir_fd(dir_fd);
}

int fs_create_at(int dir_fd, const std::string &name, int flags, mode_t mode) {
    fs_kill_point("the creation of a file");
    return openat(dir_fd, name.c_str(), flags | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
}

int fs_create_unique_at(int dir_fd, const std::string &name, std::string *part_name) {
    // Unique among the threads of the server; a name left by an earlier
    // process is passed by.
    static std::atomic<unsigned long> next{0};
    std::string prefix = name + ".part." + std::to_string(getpid()) + ".";
    // With pid 1234 and counter 7, "x" gives "x.part.1234.7". A taken name moves on to the next
    // number; after 100 of them -1 comes back with errno EEXIST. Other errors return at once.
    for (int tries = 0; tries < 100; ++tries) {
        *part_name = prefix + std::to_string(next++);
        int fd = fs_create_at(dir_fd, *part_name, O_WRONLY | O_EXCL, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

int fs_make_dir_at(int dir_fd, const std::string &name, mode_t mode) {
    fs_kill_point("the creation of a directory");
    return mkdirat(dir_fd, name.c_str(), mode);
}

int fs_make_symlink_at(int dir_fd, const std::string &name, const std::string &target) {
    fs_kill_point("the creation of a link");
    return symlinkat(target.c_str(), dir_fd, name.c_str());
}

int fs_link_at(int from_dir, const std::string &from, int to_dir, const std::string &to) {
    fs_kill_point("a hard link");
    return linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0);  // `from` is not followed
}

// The type check and fchmod use one descriptor, so the file that was checked is the one changed.
// The open needs read permission on it.
int fs_chmod_at(int dir_fd, const std::string &name, mode_t mode) {
    fs_kill_point("a chmod");
    unique_fd fd(fs_open_read_at(dir_fd, name));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return -1;
    if (!S_ISREG(st.st_mode)) return errno = EINVAL, -1;
    return fchmod(fd.get(), mode);
}

int fs_rename_at(int from_dir, const std::string &from, int to_dir, const std::string &to) {
    fs_kill_point("a rename");
    return renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

int fs_unlink_at(int dir_fd, const std::string &name) {
    fs_kill_point("unlink");
    return unlinkat(dir_fd, name.c_str(), 0);
}

int fs_sync_fd(int fd) {
    fs_kill_point("a sync");
    return fsync(fd);
}

int fs_truncate_fd(int fd, off_t size) {
    fs_kill_point("a truncation");
    return ftruncate(fd, size);
}

int fs_open_read_at(int dir_fd, const std::string &name) {
    return openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

std::string fs_read_link_at(int dir_fd, const std::string &name) {
    char target[PATH_MAX];
    // readlinkat adds no terminating null, so the string is built from the length returned.
    ssize_t n = readlinkat(dir_fd, name.c_str(), target, sizeof target - 1);
    if (n <= 0) return std::string();
    return std::string(target, static_cast<size_t>(n));
}

namespace {

// Goes on after a failure, to remove as much as it can. The names are all collected before the
// first removal, so removing does not disturb the listing.
int remove_entries(int dir_fd) {
    int result = 0;
    for (const std::string &name : fs_list_dir_fd(dir_fd))
        if (fs_remove_tree_at(dir_fd, name) != 0) result = -1;
    return result;
}

}  // namespace

// Works depth first through remove_entries, which calls back here for each name, because rmdir
// takes only an empty directory. One descriptor per level stays open during the descent. A name
// that is already gone counts as removed.
int fs_remove_tree_at(int dir_fd, const std::string &name) {
    struct stat st {};
    if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : -1;
    int flags = 0;
    if (S_ISDIR(st.st_mode)) {
        unique_fd sub(fs_open_dir_at(dir_fd, name));
        if (!sub.valid() || remove_entries(sub.get()) != 0) {
            log_msg(LOG_WARNING, "cannot empty %s: %s", log_quote(name, 200).c_str(),
                    strerror(errno));
            return -1;
        }
        flags = AT_REMOVEDIR;
    }
    fs_kill_point(flags == 0 ? "unlink" : "rmdir");
    if (unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT) {
        log_msg(LOG_WARNING, "cannot remove %s: %s", log_quote(name, 200).c_str(), strerror(errno));
        return -1;
    }
    return 0;
}

std::vector<std::string> fs_list_dir_fd(int dir_fd) {
    std::vector<std::string> names;
    // A new open rather than a dup: a duplicate would share its read position with dir_fd, and a
    // second listing could start at the end.
    int copy = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    DIR *dir = fdopendir(copy);
    if (dir == nullptr) {
        // fdopendir takes over the descriptor only on success; from then on closedir closes it.
        close(copy);
        return names;
    }
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

std::vector<std::string> fs_list_dir(const std::string &path) {
    unique_fd dir(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return {};
    return fs_list_dir_fd(dir.get());
}

// The variable is read once, at the first call. With 3, the third call in the process kills it
// before the step named by `what`, and as SIGKILL cannot be caught, no clean-up runs. Unset, zero
// or not a number, it never kills.
void fs_kill_point(const char *what) {
#ifdef ASSET_BUNDLE_SERVER_KILL_POINTS
    static const long target = [] {
        const char *text = getenv("ASSET_BUNDLE_KILL_POINT");
        return text == nullptr ? 0L : atol(text);
    }();
    static std::atomic<long> count{0};  // the staging worker counts too
    if (target <= 0 || ++count != target) return;
    log_msg(LOG_INFO, "kill point %ld: before %s", target, what);
    raise(SIGKILL);
#else
    (void)what;
#endif
}

// "/srv/app/3" has its last slashes at 4 and 8 and splits into "/srv", "app" and "3"; "/app/3" has
// the root "/". "app/3" lacks a second slash and fails with EINVAL.
int fs_open_version_dir(const std::string &version_dir) {
    size_t version_slash = version_dir.rfind('/');
    // Without the test for 0, version_slash - 1 would wrap to the largest size_t and rfind would
    // find the same slash again.
    size_t name_slash = version_slash == 0 || version_slash == std::string::npos
                            ? std::string::npos
                            : version_dir.rfind('/', version_slash - 1);
    if (name_slash == std::string::npos) {
        errno = EINVAL;
        return -1;
    }
    std::string root = name_slash == 0 ? "/" : version_dir.substr(0, name_slash);
    unique_fd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_fd.valid()) return -1;
    unique_fd name_fd(fs_open_dir_at(
        root_fd.get(), version_dir.substr(name_slash + 1, version_slash - name_slash - 1)));
    if (!name_fd.valid()) return -1;
    return fs_open_dir_at(name_fd.get(), version_dir.substr(version_slash + 1));
}

}  // namespace ab_server
