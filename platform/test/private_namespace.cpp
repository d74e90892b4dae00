/*
 * Gives the calling process an empty /var of its own by unsharing its mount namespace and mounting
 * a tmpfs there. The order is fixed: the program's own location is checked before anything
 * changes, then the namespaces are entered and, for a caller that is not root, its ids mapped, and
 * the mounts are made private before the tmpfs goes on. The first failure that counts ends the
 * work with a negative errno value; earlier steps are not undone.
 */
#include "private_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace private_namespace {

namespace {

bool write_proc_file(const char *path, const char *text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t size = std::strlen(text);
    ssize_t n = write(fd, text, size);
    close(fd);
    return n == static_cast<ssize_t>(size);
}

int failed(const char *step, char *why, size_t size) {
    int error = errno;
    // A process with more than one thread may not enter a user namespace;
    // qemu-user runs threads of its own beside the program it emulates.
    const char *hint = error == EINVAL && geteuid() != 0
                           ? "a process with threads, as under qemu-user, cannot enter a user "
                             "namespace: run as root"
                           : "this needs a private mount namespace: run as root, or enable "
                             "unprivileged user namespaces";
    std::snprintf(why, size, "cannot set up a private /var: %s: %s (%s)", step,
                  std::strerror(error), hint);
    return -error;
}

}  // namespace

int enter_private_var(char *why, size_t size) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        if (std::strncmp(exe, "/var/", 5) == 0) {
            std::snprintf(why, size,
                          "the program %s lies under /var, which a private tmpfs hides; build "
                          "outside /var",
                          exe);
            return -ENOTSUP;
        }
    }
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return failed("unshare(CLONE_NEWNS)", why, size);
    } else {
        char uid_map[64];
        char gid_map[64];
        // The ids are read before unshare, since afterwards geteuid reports the overflow id until
        // a map is written. For user 1000 the line is "0 1000 1": root inside is 1000 outside.
        std::snprintf(uid_map, sizeof uid_map, "0 %u 1\n", static_cast<unsigned>(geteuid()));
        std::snprintf(gid_map, sizeof gid_map, "0 %u 1\n", static_cast<unsigned>(getegid()));
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)", why, size);
        // The kernel lets an unprivileged process write gid_map only after setgroups is denied.
        write_proc_file("/proc/self/setgroups", "deny");
        if (!write_proc_file("/proc/self/uid_map", uid_map) ||
            !write_proc_file("/proc/self/gid_map", gid_map))
            return failed("writing the user namespace's id maps", why, size);
    }
    // Where / is a shared mount, the tmpfs would otherwise propagate to the machine's own /var.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("making the mounts private", why, size);
    if (mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return failed("mounting a tmpfs over /var", why, size);
    return 0;
}

}  // namespace private_namespace
