#include "registrations.h"

#include <new>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "debug_handle.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace protocol = asset_bundle_protocol;

namespace {

// The content version to report when the application gave none: the one in
// the bundle's manifest, when `asset_path` lies in one of its asset
// directories and the manifest states `type_version`; "0" counts as none.
std::string content_version_to_register(const char *bundle_name, const char *asset_path,
                                        const char *content_version, uint32_t type_version) {
    if (cstr_is_set(content_version)) return content_version;
    bool internal_storage = false;
    if (!cstr_is_set(asset_path) ||
        !asset_bundle_storage::is_in_asset_dir(bundle_name, asset_path, internal_storage))
        return std::string();
    // Both values from one reading, so they belong to the same manifest.
    asset_bundle_storage::manifest_versions manifest = asset_bundle_storage::read_manifest_versions(
        asset_bundle_storage::cached_manifest_path(bundle_name, internal_storage));
    if (manifest.type_version != type_version || manifest.content_version == "0")
        return std::string();
    return std::move(manifest.content_version);
}

}  // namespace

registration *find_registration(const char *bundle_name) {
    registration_node *node = table_find(bundle_name);
    return node != nullptr ? &node->record : nullptr;
}

void arm_reregister_timer() { arm_timer(&reregister_timer, 8, 1, reregister_all, 0); }

void send_registration(registration_node *node) {
    registration &record = node->record;
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return protocol::build_register(buf, seq, protocol::view_of(node->name()),
                                        protocol::view_of(record.content_version.c_str()),
                                        record.type_version, record.opaque_value);
    });
    if (!sent.had_buffer || sent.result < 0)
        arm_reregister_timer();
    else
        record.state = REG_STATE_REGISTERED;
}

void reregister_all() {
    ctimer_unsetup_internal(&reregister_timer, 2);
    // Sending neither adds nor removes entries, and no message from the
    // server is delivered in the middle of a send.
    table_walk([](registration_node *node) {
        if (node->record.state == REG_STATE_PENDING) send_registration(node);
    });
}

}  // namespace asset_bundle_client

using namespace asset_bundle_client;

extern "C" int asset_bundle_register(const char *bundle_name, const char *asset_path,
                                     const char *content_version, uint32_t type_version,
                                     uint32_t opaque_value, asset_bundle_new_content_cb callback,
                                     void *user_context) {
    debug_handle_init();
    if (bundle_name == nullptr || callback == nullptr) return -1;
    try {
        // Everything that may run out of memory comes before the first change.
        std::string version =
            content_version_to_register(bundle_name, asset_path, content_version, type_version);
        registration_node *node = table_find_or_add(bundle_name);
        if (node == nullptr) return -2;
        registration &record = node->record;
        record.state = REG_STATE_PENDING;
        record.callback = callback;
        record.user_context = user_context;
        record.content_version = std::move(version);
        record.type_version = type_version;
        record.opaque_value = opaque_value;
        send_registration(node);
        return 0;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

extern "C" void asset_bundle_unregister(const char *bundle_name) {
    if (bundle_name == nullptr) return;
    registration_node *node = table_find(bundle_name);
    if (node == nullptr) return;
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return protocol::build_unregister(buf, seq, protocol::view_of(node->name()));
    });
    if (!sent.had_buffer) return;
    if (sent.result == 0) {
        node->record.state = REG_STATE_UNREGISTERING;
        return;
    }
    // Not built or refused: the server is not told again; the registration
    // goes at once.
    table_remove(node);
}

extern "C" int asset_bundle_registered(const char *bundle_name) {
    if (bundle_name == nullptr) return 0;
    return find_registration(bundle_name) != nullptr ? 1 : 0;
}
