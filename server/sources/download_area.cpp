#include "sources/download_area.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "digest.h"
#include "base/fs.h"
#include "base/log.h"

namespace ab_server {

std::string area_objects_dir(const std::string &area) { return area + "/objects"; }
std::string area_lists_dir(const std::string &area) { return area + "/lists"; }
std::string area_chunks_dir(const std::string &area) { return area + "/chunks"; }
std::string area_trees_dir(const std::string &area) { return area + "/trees"; }

int download_area_prepare(const std::string &area) {
    for (const std::string &dir : {area, area_objects_dir(area), area_lists_dir(area),
                                   area_chunks_dir(area), area_trees_dir(area)}) {
        // Never through a link: one planted here would take every part,
        // object and chmod of the area elsewhere.
        std::string why;
        unique_fd fd;
        if (fs_make_dirs(dir) != 0 || !(fd = unique_fd(fs_open_dir_at(AT_FDCWD, dir))).valid())
            why = errno == ELOOP || errno == ENOTDIR ? "a link or not a directory" : strerror(errno);
        else if (fchmod(fd.get(), 0700) != 0)
            why = strerror(errno);
        else
            fs_dir_is_private(fd.get(), &why);
        if (!why.empty()) {
            log_msg(LOG_ERROR, "cannot use the download area %s: %s", dir.c_str(), why.c_str());
            return -1;
        }
    }
    // A tree is laid out anew each time; parts, objects and chunks are kept.
    for (const std::string &name : fs_list_dir(area_trees_dir(area)))
        fs_remove_tree_at(AT_FDCWD, area_trees_dir(area) + "/" + name);
    return 0;
}

void download_area_prune(const std::string &area, const std::set<std::string> &keep) {
    for (const std::string &dir :
         {area_objects_dir(area), area_lists_dir(area), area_chunks_dir(area)})
        for (const std::string &name : fs_list_dir(dir)) {
            std::string sha256 = name.substr(0, name.find('.'));
            if (keep.count(sha256) != 0 && (name == sha256 || name == sha256 + ".part")) continue;
            log_msg(LOG_DEBUG, "download area: %s/%s is not wanted any more", dir.c_str(),
                    log_quote(name).c_str());
            fs_remove_tree_at(AT_FDCWD, dir + "/" + name);
        }
}

namespace {

// Reads `in` to its end, writing each piece to `out` unless it is -1: true
// when it is a regular file of `size` bytes with the SHA-256 `sha256` (and
// every write held).
bool read_verified(int in, int out, uint64_t size, const std::string &sha256) {
    ab_repository::sha256_stream digest;
    std::unique_ptr<char[]> chunk(new char[1 << 20]);
    uint64_t done = 0;
    struct stat st {};
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    for (;;) {
        ssize_t n = read(in, chunk.get(), 1 << 20);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || done + static_cast<uint64_t>(n) > size) return false;
        if (n == 0) break;
        if (out >= 0 && fs_write_all(out, chunk.get(), static_cast<size_t>(n)) != 0) return false;
        digest.update(chunk.get(), static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    return done == size && digest.finish() == sha256;
}

}  // namespace

bool file_is_verified(const std::string &path, uint64_t size, const std::string &sha256) {
    int in = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    bool ok = read_verified(in, -1, size, sha256);
    close(in);
    return ok;
}

bool copy_verified_file(const std::string &from, const std::string &part,
                        const std::string &final_path, uint64_t size, const std::string &sha256) {
    int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (in < 0) return false;
    int out = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        close(in);
        return false;
    }
    bool ok = read_verified(in, out, size, sha256) && fsync(out) == 0;
    close(in);
    close(out);
    if (ok && rename(part.c_str(), final_path.c_str()) == 0) return true;
    unlink(part.c_str());
    return false;
}

int write_checked_file(const std::string &dir, const std::string &name, const std::string &bytes) {
    // A name of its own: two bundles may keep the same chunk at once.
    std::string part = dir + "/" + name + ".part.XXXXXX";
    int fd = mkostemp(&part[0], O_CLOEXEC);
    if (fd < 0) return -1;
    int rc = fs_write_all(fd, bytes.data(), bytes.size());
    int err = errno;
    close(fd);
    if (rc == 0 && rename(part.c_str(), (dir + "/" + name).c_str()) == 0) return 0;
    if (rc == 0) err = errno;
    unlink(part.c_str());
    errno = err;
    return -1;
}

}  // namespace ab_server
