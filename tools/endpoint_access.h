// The server's socket files as the tool reaches them: their paths, a
// connection, and what the tool says when a socket file's mode and group
// (or a directory on its way) keep the user out, which the library's own
// connections cannot tell apart from a missing server.
#ifndef ASSET_BUNDLE_TOOL_ENDPOINT_ACCESS_H
#define ASSET_BUNDLE_TOOL_ENDPOINT_ACCESS_H

#include <string>

namespace tool {

// The applications' endpoint, as the library names it.
extern const char server_endpoint_name[];

// The path of endpoint `name` in the runtime directory; false when it is too
// long for a socket.
bool endpoint_socket_path(const char *name, std::string *path);

// A connected SOCK_SEQPACKET socket to `path`, or a negative errno value.
int connect_endpoint(const std::string &path);

// Whether the error of a connect is a refused permission (EACCES, EPERM).
bool is_permission_error(int error);

// "permission denied on 'PATH': members of group 'G' may connect", with the
// group (or owner) of the socket file, or of the first directory on its way
// that the user may not pass; and the hint to log in again for a user who
// was added to that group after the session began.
std::string permission_denied_text(const std::string &path);

// Connects to the applications' endpoint once and closes the connection.
// True, with the message for the user in *message, when its permission
// keeps the user out; false when it answers or nothing answers there.
bool server_refuses_user(std::string *message);

}  // namespace tool

#endif
