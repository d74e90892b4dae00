#include "sources/download_area.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/log.h"

namespace ab_server {

int download_area::open(const std::string &path) {
    path_ = path;
    std::string why;
    auto open_dir = [&](int parent, const std::string &name, const std::string &shown) {
        // Never through a link: one planted here would take every part,
        // object and chmod of the area elsewhere.
        unique_fd fd(fs_open_private_dir_at(parent, name, &why));
        if (!fd.valid())
            log_msg(LOG_ERROR, "cannot use the download area %s: %s", shown.c_str(), why.c_str());
        return fd;
    };
    // STATE is the server's own, checked before.
    if (!(root_ = open_dir(AT_FDCWD, path, path)).valid() ||
        !(objects_ = open_dir(root(), "objects", path + "/objects")).valid() ||
        !(lists_ = open_dir(root(), "lists", path + "/lists")).valid() ||
        !(chunks_ = open_dir(root(), "chunks", chunks_path())).valid() ||
        !(trees_ = open_dir(root(), "trees", trees_path())).valid())
        return -1;
    // A tree is laid out anew each time; parts, objects and chunks are kept.
    for (const std::string &name : fs_list_dir_fd(trees())) fs_remove_tree_at(trees(), name);
    return 0;
}

void download_area::prune(const std::set<std::string> &keep) const {
    for (auto [dir, shown] : {std::pair<int, const char *>{objects(), "objects"},
                              {lists(), "lists"},
                              {chunks(), "chunks"}})
        for (const std::string &name : fs_list_dir_fd(dir)) {
            std::string sha256 = name.substr(0, name.find('.'));
            if (keep.count(sha256) != 0 && (name == sha256 || name == sha256 + ".part")) continue;
            log_msg(LOG_DEBUG, "download area: %s/%s is not wanted any more", shown,
                    log_quote(name).c_str());
            fs_remove_tree_at(dir, name);
        }
}

int write_checked_file(int dir_fd, const std::string &name, const std::string &bytes) {
    // A name of its own: two bundles may keep the same chunk at once.
    std::string part;
    unique_fd fd(fs_create_unique_at(dir_fd, name, &part));
    if (!fd.valid()) return -1;
    int rc = fs_write_all(fd.get(), bytes.data(), bytes.size());
    fd = unique_fd();
    if (rc == 0 && fs_rename_at(dir_fd, part, dir_fd, name) == 0) return 0;
    int err = errno;
    fs_unlink_at(dir_fd, part);
    errno = err;
    return -1;
}

}  // namespace ab_server
