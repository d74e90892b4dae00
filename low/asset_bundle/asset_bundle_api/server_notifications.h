// Messages from the server: new content for a bundle, and the word that the
// server no longer holds a registration.
#ifndef ASSET_BUNDLE_SERVER_NOTIFICATIONS_H
#define ASSET_BUNDLE_SERVER_NOTIFICATIONS_H

#include <cstdint>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/asset_bundle_platform.h"
#include "message_protocol.h"

namespace asset_bundle_client {

// The receive callback installed on the IPC handle. 0: handled (or empty);
// -1: no memory; -2: longer than a message buffer; -99: malformed; -100: a
// type the library does not receive.
int64_t receive_server_message(kelipc_handle handle, void *user_data, const void *data,
                               uint32_t size);

// Reads the rest of a new-content message (after its bundle name) and hands
// it to the bundle's callback: 0, or -99 when the message is malformed.
int handle_new_content(asset_bundle_protocol::text_view bundle_name, cmdbuf *buf);

}  // namespace asset_bundle_client

#endif
