#include "registrations.h"

#include <new>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "debug_handle.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace protocol = asset_bundle_protocol;

namespace {

// Storage for the table, constructed in place on first use and never
// destroyed: no allocation is needed to make it, so no call can fail there.
alignas(registration_table) unsigned char table_storage[sizeof(registration_table)];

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

registration_key key_of(const char *bundle_name) {
    size_t size = std::strlen(bundle_name) + 1;
    registration_key key{std::unique_ptr<char[]>(new char[size])};
    std::memcpy(key.name.get(), bundle_name, size);
    return key;
}

}  // namespace

registration_table &registrations() {
    static registration_table *const table = new (table_storage) registration_table();
    return *table;
}

registration *find_registration(const char *bundle_name) {
    registration_table &table = registrations();
    auto entry = table.find(bundle_name);
    return entry == table.end() ? nullptr : &entry->second;
}

void arm_reregister_timer() { arm_timer(&reregister_timer, 8, 1, reregister_all, 0); }

void send_registration(const char *name, registration *record) {
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return protocol::build_register(buf, seq, protocol::view_of(name),
                                        protocol::view_of(record->content_version.c_str()),
                                        record->type_version, record->opaque_value);
    });
    if (!sent.had_buffer || sent.result < 0)
        arm_reregister_timer();
    else
        record->state = REG_STATE_REGISTERED;
}

void reregister_all() {
    ctimer_unsetup_internal(&reregister_timer, 2);
    // Sending neither adds nor removes entries, and no message from the
    // server is delivered in the middle of a send.
    for (auto &entry : registrations())
        if (entry.second.state == REG_STATE_PENDING)
            send_registration(entry.first.name.get(), &entry.second);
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
        registration_table &table = registrations();
        auto entry = table.lower_bound(bundle_name);
        if (entry == table.end() || table.key_comp()(bundle_name, entry->first))
            entry = table.emplace_hint(entry, std::piecewise_construct,
                                       std::forward_as_tuple(key_of(bundle_name)),
                                       std::forward_as_tuple());
        registration &record = entry->second;
        record.state = REG_STATE_PENDING;
        record.callback = callback;
        record.user_context = user_context;
        record.content_version = std::move(version);
        record.type_version = type_version;
        record.opaque_value = opaque_value;
        send_registration(entry->first.name.get(), &record);
        return 0;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

extern "C" void asset_bundle_unregister(const char *bundle_name) {
    if (bundle_name == nullptr) return;
    registration_table &table = registrations();
    auto entry = table.find(bundle_name);
    if (entry == table.end()) return;
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return protocol::build_unregister(buf, seq, protocol::view_of(entry->first.name.get()));
    });
    if (!sent.had_buffer) return;
    if (sent.result == 0) {
        entry->second.state = REG_STATE_UNREGISTERING;
        return;
    }
    // Not built or refused: the server is not told again; the registration
    // goes at once.
    table.erase(entry);
}

extern "C" int asset_bundle_registered(const char *bundle_name) {
    if (bundle_name == nullptr) return 0;
    return find_registration(bundle_name) != nullptr ? 1 : 0;
}
