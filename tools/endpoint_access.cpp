/*
 * Finds and connects to the server's Unix sockets and explains a refused connection.
 * server_refuses_user resolves the path, tries one connection and, only on a permission error, has
 * permission_denied_text look for the file or directory that blocks the user. That text is built
 * from the file's mode, owner and group, compared with the groups the process holds and those the
 * user database lists. Errors travel as negative errno values in place of a descriptor.
 */
#include "endpoint_access.h"

#include <asset_bundle/linux_platform.h>

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "output.h"

namespace tool {

const char server_endpoint_name[] = "asset_bundle_api_server";

namespace {

std::string group_text(gid_t gid) {
    if (const group *g = getgrgid(gid)) return "group " + shown_in_message(g->gr_name);
    // An id without a database entry is shown as its number.
    return "group " + std::to_string(gid);
}

std::string user_text(uid_t uid) {
    if (const passwd *p = getpwuid(uid)) return "user " + shown_in_message(p->pw_name);
    return "user " + std::to_string(uid);
}

// Whether the process has group `gid` now.
bool process_has_group(gid_t gid) {
    // The effective group is tested by itself because getgroups need not include it.
    if (getegid() == gid) return true;
    // A size of 0 only asks for the number of groups; the second call fills the vector. If that
    // one fails, count is -1 and the loop does not run.
    int count = getgroups(0, nullptr);
    if (count <= 0) return false;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i)
        if (groups[size_t(i)] == gid) return true;
    return false;
}

// Whether the group database makes the user a member of `gid` (which the
// process has only from its next login on).
bool listed_member(gid_t gid) {
    const passwd *p = getpwuid(geteuid());
    if (p == nullptr) return false;
    // The primary group comes from the passwd entry; the member list of a group often leaves out
    // users who have it as their primary group.
    if (p->pw_gid == gid) return true;
    // Copied because getpwuid returns storage that later look-ups may overwrite.
    std::string name = p->pw_name;
    const group *g = getgrgid(gid);
    for (char **member = g != nullptr ? g->gr_mem : nullptr; member && *member; ++member)
        if (name == *member) return true;
    return false;
}

// Who may do what `bit` of the group allows on the file of `st`.
std::string who_may(const struct stat &st, mode_t group_bit, const char *what) {
    std::string text = (st.st_mode & group_bit) != 0
                           ? "members of " + group_text(st.st_gid) + " may " + what
                           : "only its owner, " + user_text(st.st_uid) + ", may " + what;
    // The hint appears only when the group has the permission, the process lacks the group and the
    // database already lists the user in it.
    if ((st.st_mode & group_bit) != 0 && !process_has_group(st.st_gid) &&
        listed_member(st.st_gid))
        text += " (you were added to it after this session began: log in again)";
    return text;
}

}  // namespace

bool endpoint_socket_path(const char *name, std::string *path) {
    char text[sizeof(sockaddr_un{}.sun_path)];
    if (ab_endpoint_path(name, text, sizeof text) != 0) return false;
    *path = text;
    return true;
}

int connect_endpoint(const std::string &path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Equality is refused too, since the terminating NUL copied below needs the last byte.
    if (path.size() >= sizeof addr.sun_path) return -ENAMETOOLONG;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -errno;
    while (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may change errno.
        int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

bool is_permission_error(int error) { return error == EACCES || error == EPERM; }

std::string permission_denied_text(const std::string &path) {
    struct stat st {};
    // stat needs search permission on the directories but none on the file itself. When it
    // succeeds the way is open, so the refusal is put down to the socket file, where connecting
    // needs write permission.
    if (stat(path.c_str(), &st) == 0)
        return "permission denied on " + shown_in_message(path) + ": " +
               who_may(st, S_IWGRP, "connect");
    // A directory on the way that the user may not pass.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // Starting the search at 1 skips the root slash, so "/a/b/s" tries "/a" and then "/a/b".
        // The outermost blocking directory is reported, as nothing below it can be examined.
        std::string dir = path.substr(0, slash);
        if (access(dir.c_str(), X_OK) == 0 || stat(dir.c_str(), &st) != 0) continue;
        return "permission denied on " + shown_in_message(dir) + ", on the way to " +
               shown_in_message(path) + ": " + who_may(st, S_IXGRP, "pass");
    }
    return "permission denied on " + shown_in_message(path);
}

bool server_refuses_user(std::string *message) {
    std::string path;
    if (!endpoint_socket_path(server_endpoint_name, &path)) return false;
    int fd = connect_endpoint(path);
    if (fd >= 0) {
        close(fd);
        return false;
    }
    // Other failures, such as a missing socket file or no listener, are no refusal and leave
    // *message untouched.
    if (!is_permission_error(-fd)) return false;
    *message = permission_denied_text(path);
    return true;
}

}  // namespace tool
