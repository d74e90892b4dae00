// The applications' packets: each is decoded, its texts checked, and handed
// to the one function for its kind of message.
#ifndef ASSET_BUNDLE_SERVER_DISPATCH_H
#define ASSET_BUNDLE_SERVER_DISPATCH_H

#include <cstddef>
#include <cstdint>

#include "base/peers.h"

namespace ab_server {

struct server_core;

// The peer hook for a packet of `size` bytes from `conn`.
void handle_packet(server_core &core, connection &conn, const uint8_t *data, size_t size);

}  // namespace ab_server

#endif
