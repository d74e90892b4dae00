#include "server_notifications.h"

#include <cxxabi.h>

#include <cstring>
#include <new>
#include <string>

#include "message_protocol.h"
#include "registrations.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace protocol = asset_bundle_protocol;

namespace {

enum : int {
    RECEIVED_NO_MEMORY = -1,
    RECEIVED_TOO_LONG = -2,
    RECEIVED_MALFORMED = -99,
    RECEIVED_UNEXPECTED_TYPE = -100,
};

// Sends the activation outcome once; nothing is retried and the outcome is
// not reported.
void send_activation_complete(text_view bundle_name, text_view content_version,
                              asset_bundle_activation activation) {
    send_message([&](cmdbuf *buf, uint32_t seq) {
        return protocol::build_activation_complete(buf, seq, bundle_name, content_version,
                                                   activation);
    });
}

// The server no longer holds the registration: that completes an
// unregistration the application asked for; any other registration is sent
// again from the retry timer.
int handle_unregistered(text_view bundle_name, const cmdbuf *buf) {
    if (buf->read_pos != buf->length) return RECEIVED_MALFORMED;
    registration_node *node = table_find(bundle_name);
    if (node == nullptr) return 0;
    if (node->record.state == REG_STATE_UNREGISTERING) {
        table_remove(node);
    } else {
        node->record.state = REG_STATE_PENDING;
        arm_reregister_timer();
    }
    return 0;
}

int handle_message(cmdbuf *buf) {
    uint32_t type = 0;
    if (protocol::cmdbuf_get_head(buf, &type, nullptr) != 0) return RECEIVED_MALFORMED;
    // Texts are read where they lie in the buffer; only the callback gets copies.
    text_view bundle_name;
    if (protocol::cmdbuf_get_text(buf, protocol::BUNDLE_NAME_CAPACITY, &bundle_name) != 0)
        return RECEIVED_MALFORMED;
    switch (type) {
    case protocol::MSG_NEW_CONTENT:
        return handle_new_content(bundle_name, buf);
    case protocol::MSG_UNREGISTERED:
        return handle_unregistered(bundle_name, buf);
    default:
        return RECEIVED_UNEXPECTED_TYPE;
    }
}

// NUL-terminated copies of texts of one message. Each text field takes at
// least as many bytes of the payload as its copy, so the copies of one
// message always fit.
struct text_copies {
    char bytes[CMDBUF_CAPACITY];
    size_t used = 0;
    const char *add(text_view text) {
        char *copy = bytes + used;
        std::memcpy(copy, text.data, text.size);
        copy[text.size] = '\0';
        used += text.size + 1;
        return copy;
    }
};

}  // namespace

int handle_new_content(text_view bundle_name, cmdbuf *buf) {
    text_view first_path, second_path, content_version;
    bool flag = false;
    // The whole message is checked before anything is looked up or called.
    if (protocol::cmdbuf_get_text(buf, protocol::PATH_CAPACITY, &first_path) != 0 ||
        protocol::cmdbuf_get_text(buf, protocol::PATH_CAPACITY, &second_path) != 0 ||
        protocol::cmdbuf_get_bool(buf, &flag) != 0 ||
        protocol::cmdbuf_get_text(buf, protocol::CONTENT_VERSION_CAPACITY, &content_version) != 0 ||
        buf->read_pos != buf->length)
        return RECEIVED_MALFORMED;

    registration_node *node = table_find(bundle_name);
    if (node == nullptr) {
        send_activation_complete(bundle_name, content_version, ASSET_BUNDLE_NOT_ACTIVATED);
        return 0;
    }
    text_copies copies;
    const char *name = copies.add(bundle_name);
    const char *version = copies.add(content_version);
    const char *first = copies.add(first_path);
    const char *second = copies.add(second_path);
    // The callback may register, unregister or complete activations, so the
    // record is not used after it returns; the completion looks it up again.
    const registration &record = node->record;
    asset_bundle_activation activation =
        record.callback(name, first, second, flag, version, record.user_context);
    if (activation != ASSET_BUNDLE_DEFERRED)
        asset_bundle_activation_complete(name, version, activation);
    return 0;
}

int64_t receive_server_message(kelipc_handle, void *, const void *data, uint32_t size) {
    if (size == 0) return 0;
    auto *buf = static_cast<cmdbuf *>(slab_dcalloc(1, sizeof(cmdbuf), ALLOC_FILE, __LINE__));
    if (buf == nullptr) return RECEIVED_NO_MEMORY;
    int result;
    if (size > CMDBUF_CAPACITY) {
        result = RECEIVED_TOO_LONG;
    } else if (data == nullptr) {
        result = RECEIVED_MALFORMED;
    } else {
        protocol::cmdbuf_load(buf, data, size);
        try {
            result = handle_message(buf);
        } catch (const abi::__forced_unwind &) {
            slab_cbcontext_free(buf, ALLOC_FILE, __LINE__);
            throw;
        } catch (...) {
            // Nothing may unwind into the IPC layer, not even an exception
            // thrown by the application's callback.
            result = RECEIVED_NO_MEMORY;
        }
    }
    slab_cbcontext_free(buf, ALLOC_FILE, __LINE__);
    return result;
}

}  // namespace asset_bundle_client

using namespace asset_bundle_client;

extern "C" void asset_bundle_activation_complete(const char *bundle_name,
                                                 const char *content_version,
                                                 asset_bundle_activation activation) {
    if (bundle_name == nullptr || content_version == nullptr) return;
    if (activation == ASSET_BUNDLE_ACTIVATED || activation == ASSET_BUNDLE_ACTIVATED_ALT) {
        registration *record = find_registration(bundle_name);
        if (record != nullptr) {
            try {
                std::string version(content_version);
                record->content_version.swap(version);
            } catch (const std::bad_alloc &) {
                // The registration keeps its version; the report still goes out.
            }
        }
    }
    send_activation_complete(protocol::view_of(bundle_name), protocol::view_of(content_version),
                             activation);
}
