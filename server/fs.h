// File operations of the server: the one place that creates, writes,
// syncs and removes files and directories.
#ifndef ASSET_BUNDLE_SERVER_FS_H
#define ASSET_BUNDLE_SERVER_FS_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ab_server {

// Creates `path` and its missing parents with mode 0755. 0, or -1 (errno).
int fs_make_dirs(const std::string &path);

// Writes all `size` bytes to `fd`, retrying short writes. 0, or -1 (errno).
int fs_write_all(int fd, const void *data, size_t size);

// fsync of a directory, so that entries created, renamed or removed in it
// are durable. Errors are ignored.
void fs_sync_dir(const std::string &path);

// The whole content of a file; false when it cannot be read.
bool fs_read_file(const std::string &path, std::string *text);

// Copies the regular file `from` to the new or truncated file `to` with
// `mode`, and syncs the copy. 0, or -1 (errno).
int fs_copy_file(const std::string &from, const std::string &to, mode_t mode);

// Removes `path` and everything below it; logs and returns -1 on failure.
int fs_remove_tree(const std::string &path);

// The names in a directory, without "." and ".."; empty when unreadable.
std::vector<std::string> fs_list_dir(const std::string &path);

}  // namespace ab_server

#endif
