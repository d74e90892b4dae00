// File operations of the server, which runs as root: the one place that
// creates, writes, syncs, links, renames, chmods and removes files and
// directories. Below a directory that the server opened itself, every
// operation is relative to that directory's descriptor and never follows a
// symbolic link, so that a link planted in a tree cannot redirect a write
// or a removal elsewhere.
#ifndef ASSET_BUNDLE_SERVER_FS_H
#define ASSET_BUNDLE_SERVER_FS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace ab_server {

// A file descriptor, closed when the holder goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd &&other) noexcept : fd_(other.release()) {}
    unique_fd &operator=(unique_fd &&other) noexcept;
    unique_fd(const unique_fd &) = delete;
    unique_fd &operator=(const unique_fd &) = delete;
    ~unique_fd();
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();

private:
    int fd_ = -1;
};

// Creates `path` and its missing parents with `mode` (whatever the umask),
// syncing the parent of each directory it creates. 0, or -1 (errno).
int fs_make_dirs(const std::string &path, mode_t mode = 0755);

// Writes all `size` bytes to `fd`, retrying short writes. 0, or -1 (errno).
int fs_write_all(int fd, const void *data, size_t size);

// fsync of a directory, so that entries created, renamed or removed in it
// are durable. 0, or -1 (errno).
int fs_sync_dir_fd(int dir_fd);
int fs_sync_dir(const std::string &path);

// The directory `name` in `dir_fd` (AT_FDCWD: relative to the working
// directory), opened without following a link. -1 (errno: ELOOP for a
// link) otherwise.
int fs_open_dir_at(int dir_fd, const std::string &name);

// The directory `rel` ("a/b"; "" is `top` itself, duplicated) below `top`,
// opened one component at a time, never through a link. The descriptor,
// or -1 (errno).
int fs_open_dir_below(int top, const std::string &rel);

// The directories of a tree being laid out, open along the path of the
// last one asked for: each is reached from the tree's own descriptor one
// component at a time, never through a link.
class tree_dirs {
public:
    explicit tree_dirs(int top) : top_(top) {}

    // The descriptor of the directory `rel` of the tree ("": the top), or
    // -1 (errno).
    int at(const std::string &rel);

private:
    int top_;
    std::vector<std::pair<std::string, unique_fd>> open_;
};

// Opens ROOT/NAME/VERSION (a version of a source folder, or a tree laid
// out in the download area): ROOT as given, NAME and VERSION never through
// a link. The descriptor, or -1 (errno; ELOOP for a link).
int fs_open_version_dir(const std::string &version_dir);

// Whether a directory that the server is about to trust belongs to it:
// a directory (not a link to one), owned by the server's user, and not
// writable by the group or others. On false, *why says what is wrong.
bool fs_dir_is_private(int dir_fd, std::string *why);
// The same for a path; a missing path is false with errno ENOENT.
bool fs_path_is_private_dir(const std::string &path, std::string *why);

// The directory `name` of `dir_fd`, made (mode 0700) when missing, opened
// without following a link, given mode 0700 and checked as
// fs_dir_is_private does. The descriptor; or -1 with *why.
int fs_open_private_dir_at(int dir_fd, const std::string &name, std::string *why);

// Whether `path` is a directory (links followed) that the server may enter
// and read, and with `writable` also write. On false, *why says why.
bool fs_usable_dir(const std::string &path, bool writable, std::string *why);

// Reads the regular file `name` of `dir_fd`: opened without following a
// link and without blocking (a FIFO or a device is never waited on), at
// most `limit` bytes. 0; or -1 with *why (a file of another kind, larger
// than the limit, or the error).
int fs_read_regular_at(int dir_fd, const std::string &name, size_t limit, std::string *text,
                       std::string *why);
// The same on the open file `fd`, read from where it stands.
int fs_read_regular_fd(int fd, size_t limit, std::string *text, std::string *why);

// The whole regular file at `path`, read as fs_read_regular_at does (the
// last component not followed, never blocking). False with errno (EINVAL:
// not a regular file) when it cannot be read.
bool fs_read_file(const std::string &path, std::string *text);

// Replaces `name` in `dir_fd` by a file holding `data`: written to a new
// temporary file created exclusively (".NAME.new", any leftover of that
// name removed first), synced, renamed over `name`, and the directory
// synced. 0, or -1 (errno; nothing of it is left behind). With `kept_fd`,
// the file stays open for writing at its end there instead of closed.
int fs_replace_file_at(int dir_fd, const std::string &name, const std::string &data, mode_t mode,
                       int *kept_fd = nullptr);
int fs_replace_file(const std::string &dir, const std::string &name, const std::string &data,
                    mode_t mode, int *kept_fd = nullptr);

// Replaces `name` in `dir_fd` by a symbolic link to `target` the same way
// (a temporary link `tmp_name` renamed over `name`, the directory synced).
int fs_replace_symlink_at(int dir_fd, const std::string &name, const std::string &tmp_name,
                          const std::string &target);

// Single operations on `name` in `dir_fd`, none of which follows a link
// at `name` (nor at `from`): each is a kill point. 0 (or a descriptor),
// or -1 (errno).
//
// Opens `name` for writing (`flags`: O_WRONLY or O_RDWR, with O_EXCL or
// O_TRUNC as wanted), creating it with `mode` (less the umask) when it
// is missing. The descriptor, or -1.
int fs_create_at(int dir_fd, const std::string &name, int flags, mode_t mode);
// Creates a new file "NAME.part.PID.N" for writing, exclusively, mode 0600;
// its name goes to *part_name. The descriptor, or -1.
int fs_create_unique_at(int dir_fd, const std::string &name, std::string *part_name);
int fs_make_dir_at(int dir_fd, const std::string &name, mode_t mode);
int fs_make_symlink_at(int dir_fd, const std::string &name, const std::string &target);
// A hard link `to` in `to_dir` to the file `from` of `from_dir`.
int fs_link_at(int from_dir, const std::string &from, int to_dir, const std::string &to);
// The mode of the regular file `name` (opened without following a link).
int fs_chmod_at(int dir_fd, const std::string &name, mode_t mode);
int fs_rename_at(int from_dir, const std::string &from, int to_dir, const std::string &to);
// Removes the file (never a directory) `name`; a missing one is -1 ENOENT.
int fs_unlink_at(int dir_fd, const std::string &name);
// fsync and ftruncate of an open file.
int fs_sync_fd(int fd);
int fs_truncate_fd(int fd, off_t size);

// Opens the file `name` of `dir_fd` for reading, without following a link
// and without blocking (a FIFO is never waited on). The descriptor, or -1.
int fs_open_read_at(int dir_fd, const std::string &name);

// The target of the link `name` in `dir_fd`, or "" when it is none.
std::string fs_read_link_at(int dir_fd, const std::string &name);

// Removes `name` in `dir_fd` and, when it is a directory, everything below
// it, without following any link. 0, or -1 (logged).
int fs_remove_tree_at(int dir_fd, const std::string &name);

// The names in a directory, without "." and ".."; empty when unreadable.
std::vector<std::string> fs_list_dir_fd(int dir_fd);
std::vector<std::string> fs_list_dir(const std::string &path);

// A point where the test copy of the server (built with
// ASSET_BUNDLE_SERVER_KILL_POINTS) kills itself, when the environment's
// ASSET_BUNDLE_KILL_POINT names the count of this call. Nothing in the
// server that is shipped.
void fs_kill_point(const char *what);

}  // namespace ab_server

#endif
