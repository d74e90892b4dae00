/*
 * File helpers over the POSIX calls and std::filesystem, used for state that must survive a crash.
 * Reads and writes go on after a signal or a short transfer until all bytes are moved. Most
 * failures come back as a result with the cause in errno, but fs_remove_tree logs its own.
 */
#include "fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "log.h"

namespace ab_server {

int fs_make_dirs(const std::string &path) {
    size_t pos = 0;
    while (pos != std::string::npos) {
        // Starting at pos + 1 passes over a leading slash: "/a/b" makes "/a", then finds no
        // further slash and makes "/a/b" whole.
        pos = path.find('/', pos + 1);
        std::string partial = path.substr(0, pos);
        if (partial.empty()) continue;
        if (mkdir(partial.c_str(), 0755) != 0 && errno != EEXIST) return -1;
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
        // A write may take fewer bytes than asked: if 4 of 10 go out, the next call sends the
        // other 6. After a failure, part of the data may already be in the file.
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Makes created or renamed entries durable, which syncing the file alone does not ensure; failures
// are not reported.
void fs_sync_dir(const std::string &path) {
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// Sets *text only once the end is reached, so a failed read leaves it unchanged.
bool fs_read_file(const std::string &path, std::string *text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string out;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            close(fd);
            return false;
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    *text = out;
    return true;
}

int fs_copy_file(const std::string &from, const std::string &to, mode_t mode) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return -1;
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode & 07777);
    if (out < 0) {
        int err = errno;
        close(in);
        errno = err;
        return -1;
    }
    char chunk[65536];
    int result = 0;
    for (;;) {
        ssize_t n = read(in, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (n > 0 && fs_write_all(out, chunk, static_cast<size_t>(n)) != 0)) {
            result = -1;
            break;
        }
        if (n == 0) break;
    }
    if (result == 0 && fsync(out) != 0) result = -1;
    // Kept across both closes, which may overwrite errno. A failed copy leaves a partial target
    // behind.
    int err = errno;
    close(in);
    close(out);
    errno = err;
    return result;
}

int fs_remove_tree(const std::string &path) {
    std::error_code ec;
    // A path that does not exist is no error here, so it returns 0.
    std::filesystem::remove_all(path, ec);
    if (!ec) return 0;
    log_msg(LOG_WARNING, "cannot remove %s: %s", log_quote(path, 200).c_str(),
            ec.message().c_str());
    return -1;
}

std::vector<std::string> fs_list_dir(const std::string &path) {
    std::vector<std::string> names;
    DIR *dir = opendir(path.c_str());
    // A directory that cannot be opened looks the same as an empty one.
    if (dir == nullptr) return names;
    while (dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
}

}  // namespace ab_server
