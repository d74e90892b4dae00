/*
 * Takes over the listening sockets that the service manager passed, and reports the server's state
 * back to it. take_passed_listeners() checks each descriptor, tells the two roles apart by the
 * name of the bound socket file, and sets the flags before it hands a descriptor out. Its -2
 * returns close nothing.
 */
#include "base/socket_activation.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <stddef.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <systemd/sd-daemon.h>
#include <time.h>

namespace ab_server {

namespace {

// The name of the socket file `fd` is bound to (after the last "/").
std::string bound_name(int fd) {
    sockaddr_un addr{};
    socklen_t len = sizeof addr;
    // An unnamed socket's address ends before sun_path; returning here also keeps the subtraction
    // below from wrapping.
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
        len <= offsetof(sockaddr_un, sun_path))
        return std::string();
    // sun_path need not end in a null byte, so the search stops at the length the kernel returned.
    std::string path(addr.sun_path, strnlen(addr.sun_path, len - offsetof(sockaddr_un, sun_path)));
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

int take_passed_listeners(const std::string &status_name, int *main_fd, int *status_fd,
                          std::string *error) {
    *main_fd = *status_fd = -1;
    // The 1 unsets the variables, so a second call returns -1.
    int count = sd_listen_fds(1);
    if (count == 0) return -1;
    if (count < 0) {
        *error = std::string("cannot read the passed sockets: ") + strerror(-count);
        return -2;
    }
    if (count > 2) {
        *error = std::to_string(count) + " sockets were passed; the server takes one or two";
        return -2;
    }
    for (int fd = SD_LISTEN_FDS_START; fd < SD_LISTEN_FDS_START + count; ++fd) {
        // A null path leaves the address unchecked here; errors, below 0, are refused like a
        // mismatch.
        if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
            *error = "a passed socket is not a listening SOCK_SEQPACKET Unix socket";
            return -2;
        }
        // Any name but status_name counts as the applications' socket.
        int *slot = bound_name(fd) == status_name ? status_fd : main_fd;
        if (*slot >= 0) {
            *error = slot == status_fd ? "two status sockets were passed"
                                       : "two sockets for the applications were passed";
            return -2;
        }
        // F_SETFL replaces the status flags, so the present ones are read and kept.
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
            fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
            *error = std::string("cannot set up the passed socket: ") + strerror(errno);
            return -2;
        }
        *slot = fd;
    }
    if (*main_fd < 0) {
        *error = "only the status socket was passed, not the applications' one";
        return -2;
    }
    return 0;
}

void notify_ready() { sd_notify(0, "READY=1\nSTATUS=listening"); }

void notify_reloading() {
    timespec now{};
    // 5 s and 2500 ns become 5000002 microseconds.
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The service manager takes the time to tell this reload from a later one.
    sd_notifyf(0, "RELOADING=1\nSTATUS=reloading\nMONOTONIC_USEC=%llu",
               static_cast<unsigned long long>(now.tv_sec) * 1000000ull +
                   static_cast<unsigned long long>(now.tv_nsec / 1000));
}

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace ab_server
