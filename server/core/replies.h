// The messages the server sends to applications.
#ifndef ASSET_BUNDLE_SERVER_REPLIES_H
#define ASSET_BUNDLE_SERVER_REPLIES_H

#include <cstdint>
#include <string>

namespace ab_server {

struct server_core;

// The name of a message type for the log.
const char *message_name(uint32_t type);

// MSG_UNREGISTERED for `name` on the connection; logged when it does not fit.
void send_unregistered(server_core &core, uint64_t conn_id, const std::string &name);

// MSG_NEW_CONTENT on the connection. 0, or -1 when it does not fit a
// message (logged; nothing sent).
int send_new_content(server_core &core, uint64_t conn_id, const std::string &name,
                     const std::string &first_path, const std::string &second_path, bool flag,
                     const std::string &version);

}  // namespace ab_server

#endif
