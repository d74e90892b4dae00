// What the message IPC reads of the messages between the library and its
// server, so that it can remember per connection which bundles are
// registered (see "Registrations across a lost connection" in
// linux_platform.h). It reads only the head of a message with the protocol
// library's readers; everything else is the library's business.
#ifndef ASSET_BUNDLE_LINUX_SERVER_MESSAGES_H
#define ASSET_BUNDLE_LINUX_SERVER_MESSAGES_H

#include <cstdint>
#include <string>

#include "asset_bundle/asset_bundle_intern.h"

namespace ab_linux {

// The endpoint whose connections remember registrations.
constexpr const char server_endpoint_name[] = "asset_bundle_api_server";

enum class registration_change { none, registered, unregistered };

// For a MSG_REGISTER: registered; for a MSG_UNREGISTER or a MSG_UNREGISTERED:
// unregistered; with the bundle name in *bundle. Anything else, a message
// whose head does not parse, or no memory for the name: none.
registration_change read_registration_change(const void *data, uint32_t size,
                                             std::string *bundle);

// A MSG_UNREGISTERED for `bundle` (sequence number 0) in *buf; false when the
// name does not fit.
bool build_unregistered(const std::string &bundle, cmdbuf *buf);

}  // namespace ab_linux

#endif
