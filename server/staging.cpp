/*
 * Copies a version from a source directory into the asset directory so that it appears under its
 * final name only when complete. stage_version builds the copy in a separate staging directory
 * with copy_tree and then renames it into place; a failed copy or rename removes the staging
 * directory again. Errors travel up as -1 with errno set by the failing call.
 */
#include "staging.h"

#include <dirent.h>
#include <errno.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fs.h"
#include "layout.h"
#include "log.h"

namespace ab_server {

namespace {

// Copies the tree under `from` into the new directory `to`: directories,
// regular files and symbolic links; anything else is skipped and logged.
int copy_tree(const std::string &from, const std::string &to) {
    struct stat st {};
    if (stat(from.c_str(), &st) != 0) return -1;
    // The owner's bits are added so that the copy can be filled even from a read-only directory:
    // 0555 becomes 0755. An existing `to` makes this fail, so two trees are never mixed.
    if (mkdir(to.c_str(), (st.st_mode & 07777) | 0700) != 0) return -1;
    DIR *dir = opendir(from.c_str());
    if (dir == nullptr) return -1;
    int result = 0;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string src = from + "/" + name;
        std::string dst = to + "/" + name;
        struct stat est {};
        // lstat, so a link is seen as a link and copied as one below instead of being followed out
        // of the tree.
        if (lstat(src.c_str(), &est) != 0) {
            result = -1;
            break;
        }
        if (S_ISDIR(est.st_mode)) {
            if (copy_tree(src, dst) != 0) {
                result = -1;
                break;
            }
        } else if (S_ISREG(est.st_mode)) {
            if (fs_copy_file(src, dst, est.st_mode) != 0) {
                result = -1;
                break;
            }
        } else if (S_ISLNK(est.st_mode)) {
            char target[PATH_MAX];
            // readlink writes no terminator; one byte of the buffer is kept back for it.
            ssize_t n = readlink(src.c_str(), target, sizeof target - 1);
            if (n < 0) {
                result = -1;
                break;
            }
            target[n] = '\0';
            if (symlink(target, dst.c_str()) != 0) {
                result = -1;
                break;
            }
        } else {
            log_msg(LOG_WARNING, "%s is neither a file, a directory nor a link; not copied",
                    log_quote(src, 200).c_str());
        }
    }
    // closedir may change errno, and the caller logs the reason from it.
    int err = errno;
    closedir(dir);
    if (result == 0) fs_sync_dir(to);
    errno = err;
    return result;
}

}  // namespace

int stage_version(const std::string &asset_dir, const std::string &version,
                  const std::string &source_dir) {
    std::string versions = layout_versions_dir(asset_dir);
    if (fs_make_dirs(versions) != 0) {
        log_msg(LOG_ERROR, "cannot create %s: %s", versions.c_str(), strerror(errno));
        return -1;
    }
    std::string final_dir = layout_version_dir(asset_dir, version);
    std::string staging = layout_staging_dir(asset_dir, version);
    // Clears what an interrupted run may have left, since copy_tree needs a directory that does
    // not exist yet.
    fs_remove_tree(staging);
    if (copy_tree(source_dir, staging) != 0) {
        log_msg(LOG_ERROR, "cannot copy %s to %s: %s", log_quote(source_dir, 200).c_str(),
                staging.c_str(), strerror(errno));
        fs_remove_tree(staging);
        return -1;
    }
    // The rename makes the whole version visible in one step. It fails when the final directory
    // exists and is not empty, so a version in place is not overwritten.
    if (rename(staging.c_str(), final_dir.c_str()) != 0) {
        log_msg(LOG_ERROR, "cannot rename %s: %s", staging.c_str(), strerror(errno));
        fs_remove_tree(staging);
        return -1;
    }
    // The new name is an entry of the parent directory, so that directory is synced too.
    fs_sync_dir(versions);
    return 0;
}

}  // namespace ab_server
