/*
 * Loads the keys of all *.pub files in a directory, or none. The directory is opened once,
 * checked, and listed through that same descriptor; each matching file is opened relative to it,
 * checked, read and parsed. Keys gather in a local vector, so a failure leaves the caller's
 * unchanged.
 */
#include "key_directory.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "file_owner.h"
#include "signatures.h"

namespace ab_repository {

namespace {

constexpr size_t max_key_file_bytes = 8 * 1024;

bool fail(std::string *why, std::string text) {
    if (why) *why = std::move(text);
    return false;
}

bool read_key_file(int dir_fd, const std::string &name, std::string *text, std::string *why) {
    // O_NONBLOCK keeps a FIFO named *.pub from blocking the open until a writer appears; the
    // regular-file test on the open descriptor then refuses it.
    int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return fail(why, strerror(errno));
    struct stat st {};
    bool ok =
        fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= max_key_file_bytes;
    if (ok && !only_owner_may_write(st, why)) {
        close(fd);
        return false;
    }
    if (ok) {
        text->assign(size_t(st.st_size), '\0');
        ok = read(fd, text->data(), text->size()) == ssize_t(text->size());
    }
    close(fd);
    return ok || fail(why, "not a readable regular file of at most 8 KiB");
}

}  // namespace

bool load_key_directory(const std::string &dir, std::vector<std::string> *keys, std::string *why) {
    int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return fail(why, "key directory " + dir + ": " + strerror(errno));
    struct stat st {};
    std::string dir_why = "cannot stat it";
    if (fstat(dir_fd, &st) != 0 || !only_owner_may_write(st, &dir_why)) {
        close(dir_fd);
        return fail(why, "key directory " + dir + ": " + dir_why);
    }
    DIR *listing = fdopendir(dir_fd);
    if (listing == nullptr) {
        close(dir_fd);
        return fail(why, "key directory " + dir + ": " + strerror(errno));
    }
    // fdopendir has taken over dir_fd, so from here closedir releases it on every return, and
    // closing dir_fd as well would close it twice.
    std::unique_ptr<DIR, int (*)(DIR *)> closer(listing, closedir);
    std::vector<std::string> found;
    while (dirent *entry = readdir(listing)) {
        std::string name = entry->d_name;
        // The size test keeps the subtraction from wrapping and also skips a file named just .pub.
        if (name.size() <= 4 || name.compare(name.size() - 4, 4, ".pub") != 0) continue;
        std::string text, key, file_why;
        if (!read_key_file(dirfd(listing), name, &text, &file_why) ||
            !public_key_from_pem(text, &key, &file_why))
            return fail(why, "key file " + dir + "/" + name + ": " + file_why);
        found.push_back(key);
    }
    if (found.empty()) return fail(why, "key directory " + dir + " holds no *.pub key file");
    // Sorting makes equal keys neighbours, as std::unique needs, so one key in two files is
    // returned once.
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    *keys = std::move(found);
    return true;
}

}  // namespace ab_repository
