// A listening socket handed over by the service manager, the way systemd's
// socket activation passes it (LISTEN_PID, LISTEN_FDS, descriptors from 3),
// and the readiness notification of a notify service.
#ifndef ASSET_BUNDLE_SERVER_SOCKET_ACTIVATION_H
#define ASSET_BUNDLE_SERVER_SOCKET_ACTIVATION_H

#include <string>

namespace ab_server {

// The passed sockets, made non-blocking and close-on-exec: the applications'
// one in *main_fd, and the status socket (the one whose socket file is named
// `status_name`) in *status_fd, -1 when it was not passed. Returns 0; -1
// when nothing was passed to this process; -2 when what was passed is not
// one or two listening SOCK_SEQPACKET Unix sockets, one of them the
// applications' (*error says why). The LISTEN_* variables are removed from
// the environment either way.
int take_passed_listeners(const std::string &status_name, int *main_fd, int *status_fd,
                          std::string *error);

// Tells the service manager, when it asked (NOTIFY_SOCKET), that the server
// listens (again, after a reload), that it reloads its settings, or that
// it is stopping. No effect otherwise.
void notify_ready();
void notify_reloading();
void notify_stopping();

}  // namespace ab_server

#endif
