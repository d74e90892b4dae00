#include "private_var.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace test_support {

namespace {

bool write_proc_file(const char *path, const std::string &text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = write(fd, text.data(), text.size());
    close(fd);
    return n == static_cast<ssize_t>(text.size());
}

std::string failure(const char *step) {
    return std::string("cannot set up a private /var for the tests: ") + step + ": " +
           std::strerror(errno) +
           " (the tests need a private mount namespace: run them as root, or enable "
           "unprivileged user namespaces)";
}

}  // namespace

bool enter_private_var(std::string *error) {
    char exe[4096];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        if (std::strncmp(exe, "/var/", 5) == 0) {
            *error = std::string("the test program ") + exe +
                     " lies under /var, which the tests hide behind a private tmpfs; "
                     "build outside /var";
            return false;
        }
    }
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNS) != 0) return *error = failure("unshare(CLONE_NEWNS)"), false;
    } else {
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return *error = failure("unshare(CLONE_NEWUSER | CLONE_NEWNS)"), false;
        write_proc_file("/proc/self/setgroups", "deny");
        if (!write_proc_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
            !write_proc_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
            return *error = failure("writing the user namespace's id maps"), false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return *error = failure("making the mounts private"), false;
    if (mount("tmpfs", "/var", "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        return *error = failure("mounting a tmpfs over /var"), false;
    return true;
}

std::string make_temp_dir(const char *prefix, const char *parent) {
    std::string templ = std::string(parent) + "/" + prefix + "-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return templ;
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void write_file(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace test_support
