/*
 * Tells from a packet's bytes whether it registers or unregisters a bundle, and builds the
 * MSG_UNREGISTERED that the message IPC hands to the receive callback itself for a bundle it owes.
 */
#include "server_messages.h"

#include <new>

#include "message_protocol.h"

namespace ab_linux {

namespace protocol = asset_bundle_protocol;

registration_change read_registration_change(const void *data, uint32_t size,
                                             std::string *bundle) {
    // The type sits in the first field: most messages go no further.
    const auto *bytes = static_cast<const uint8_t *>(data);
    // The size test comes first, so a shorter packet is never indexed. The type follows its tag
    // high byte first, so bytes 1 to 3 must be zero for bytes[4] alone to decide.
    if (size < 5 || bytes[0] != protocol::CMD_TAG_ENUM || bytes[1] || bytes[2] || bytes[3])
        return registration_change::none;
    registration_change change;
    switch (bytes[4]) {
    case protocol::MSG_REGISTER:
        change = registration_change::registered;
        break;
    case protocol::MSG_UNREGISTER:
    case protocol::MSG_UNREGISTERED:
        change = registration_change::unregistered;
        break;
    default:
        return registration_change::none;
    }
    cmdbuf buf;
    uint32_t type = 0;
    char name[protocol::BUNDLE_NAME_CAPACITY];
    // The head is read to get past it to the name; *bundle is written only after everything has
    // parsed.
    if (protocol::cmdbuf_load(&buf, data, size) != 0 ||
        protocol::cmdbuf_get_head(&buf, &type, nullptr) != 0 ||
        protocol::cmdbuf_get_string(&buf, name, sizeof name) != 0)
        return registration_change::none;
    try {
        bundle->assign(name);
    } catch (const std::bad_alloc &) {
        return registration_change::none;
    }
    return change;
}

bool build_unregistered(const std::string &bundle, cmdbuf *buf) {
    return protocol::gen_msg_header(buf, 0, protocol::MSG_UNREGISTERED, bundle.c_str()) == 0;
}

}  // namespace ab_linux
