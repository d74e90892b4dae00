/*
 * Turns a path into the text of a settings file, or into a status saying that it is missing or
 * refused. Apart from the null device, read_settings_file_text opens a path only after stat showed
 * a regular file, then compares the opened file with that first look to notice a swap in between.
 * The owner, directory and size checks come last and work from the opened file, so they judge the
 * file whose text is returned.
 */
#include "base/settings_file.h"

#include <errno.h>
#include <fcntl.h>
#include <libgen.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>

#include "file_owner.h"
#include "base/fs.h"

namespace ab_server {

namespace {

// Device 1:3 is the null device on Linux. Going by the number accepts it under another name too.
bool is_null_device(const struct stat &st) {
    return S_ISCHR(st.st_mode) && st.st_rdev == makedev(1, 3);
}

// An inode number is unique only within one file system, so the device must match as well.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the directory holding the file that `path` leads to (through
// its links), which is `opened`, is as safe as the file.
bool directory_is_safe(const std::string &path, const struct stat &opened, std::string *why) {
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), free);
    struct stat st {};
    if (!real || stat(real.get(), &st) != 0 || !same_file(st, opened)) {
        *why = "changed while being opened";
        return false;
    }
    // dirname may write into the buffer it is given, so `real` no longer holds the full path after
    // this.
    std::string dir = dirname(real.get());
    std::string owner_why;
    // owner_why stays empty when stat itself failed, and errno then gives the reason.
    if (stat(dir.c_str(), &st) != 0 || !ab_repository::only_owner_may_write(st, &owner_why)) {
        *why = "its directory " + dir + ": " + (owner_why.empty() ? strerror(errno) : owner_why);
        return false;
    }
    return true;
}

}  // namespace

settings_file_status read_settings_file_text(const std::string &path, std::string *text,
                                             std::string *why) {
    struct stat named {};
    // stat follows links, so a link that leads nowhere counts as missing.
    if (stat(path.c_str(), &named) != 0) {
        if (errno == ENOENT) return settings_file_status::missing;
        *why = strerror(errno);
        return settings_file_status::refused;
    }
    if (is_null_device(named)) {
        text->clear();
        return settings_file_status::read;
    }
    if (!S_ISREG(named.st_mode)) {
        *why = "not a regular file";
        return settings_file_status::refused;
    }
    // If the path became a FIFO after the stat, O_NONBLOCK keeps open from waiting for a writer.
    unique_fd fd(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened {};
    if (!fd.valid() || fstat(fd.get(), &opened) != 0) {
        *why = strerror(errno);
        return settings_file_status::refused;
    }
    if (!same_file(opened, named)) {
        *why = "changed while being opened";
        return settings_file_status::refused;
    }
    if (!ab_repository::only_owner_may_write(opened, why) ||
        !directory_is_safe(path, opened, why) ||
        fs_read_regular_fd(fd.get(), settings_file_max_bytes, text, why) != 0)
        return settings_file_status::refused;
    return settings_file_status::read;
}

}  // namespace ab_server
