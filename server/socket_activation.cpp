/*
 * Takes over the one listening socket that systemd passes at start, and reports readiness and
 * stopping back to it. Without a passed socket the result is -1 and *error stays untouched; a
 * passed socket that cannot be used gives -2 with *error set.
 */
#include "socket_activation.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <systemd/sd-daemon.h>

namespace ab_server {

int take_passed_listener(std::string *error) {
    // The argument 1 removes the passing variables from the environment, so child processes do not
    // see them.
    int count = sd_listen_fds(1);
    if (count == 0) return -1;
    if (count < 0) {
        *error = std::string("cannot read the passed sockets: ") + strerror(-count);
        return -2;
    }
    if (count != 1) {
        *error = std::to_string(count) + " sockets were passed; the server takes exactly one";
        return -2;
    }
    int fd = SD_LISTEN_FDS_START;
    if (sd_is_socket_unix(fd, SOCK_SEQPACKET, 1, nullptr, 0) <= 0) {
        *error = "the passed socket is not a listening SOCK_SEQPACKET Unix socket";
        return -2;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
        fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        *error = std::string("cannot set up the passed socket: ") + strerror(errno);
        return -2;
    }
    return fd;
}

void notify_ready() { sd_notify(0, "READY=1\nSTATUS=listening"); }

void notify_stopping() { sd_notify(0, "STOPPING=1"); }

}  // namespace ab_server
