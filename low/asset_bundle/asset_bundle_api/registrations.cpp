#include "registrations.h"

#include <new>
#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_storage.h"
#include "debug_handle.h"
#include "server_link.h"

namespace asset_bundle_client {

namespace {

// The table is never destroyed, so a call that comes while the process
// exits still finds a valid (empty) table; its records are freed at exit so
// that leak checkers see nothing. No platform call is made then.
registration_table *const table = new registration_table();

// The retry walks the table in key order over and over while the server
// cannot be reached, mostly without a change in between. With many
// registrations a walk through the tree itself waits on memory at every
// node, so the retry walks a copy of the order, kept as an array and made
// again after any change, and asks for each record's memory ahead of time.
struct walk_entry {
    const std::string *name;
    registration *record;
};
std::vector<walk_entry> *const walk_order = new std::vector<walk_entry>();
bool walk_order_current = false;

void table_changed() { walk_order_current = false; }

// False when memory for the copy is short; the walk then uses the tree.
bool refresh_walk_order() {
    if (walk_order_current) return true;
    try {
        walk_order->clear();
        walk_order->reserve(table->size());
    } catch (const std::bad_alloc &) {
        return false;
    }
    for (auto &entry : *table) walk_order->push_back({&entry.first, entry.second});
    walk_order_current = true;
    return true;
}

struct free_records_at_exit {
    ~free_records_at_exit() {
        for (auto &entry : *table) delete entry.second;
        table->clear();
        table_changed();
    }
} free_records_at_exit_instance;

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
    asset_bundle_storage::manifest_versions manifest = asset_bundle_storage::read_manifest_versions(
        asset_bundle_storage::cached_manifest_path(bundle_name, internal_storage));
    if (manifest.type_version != type_version || manifest.content_version == "0")
        return std::string();
    return std::move(manifest.content_version);
}

}  // namespace

registration *find_registration(const char *bundle_name) {
    auto entry = table->find(bundle_name);
    return entry == table->end() ? nullptr : entry->second;
}

void remove_registration(const char *bundle_name) {
    auto entry = table->find(bundle_name);
    if (entry == table->end()) return;
    delete entry->second;
    table->erase(entry);
    table_changed();
}

void arm_reregister_timer() { arm_timer(&reregister_timer, 8, 1, reregister_all, 0); }

void send_registration(const std::string &name, registration *record) {
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return asset_bundle_intern::gen_msg_register(buf, seq, name, record->content_version,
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
    if (!refresh_walk_order()) {
        for (auto &entry : *table)
            if (entry.second->state == REG_STATE_PENDING)
                send_registration(entry.first, entry.second);
        return;
    }
    constexpr size_t ahead = 8;
    const std::vector<walk_entry> &order = *walk_order;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i + ahead < order.size()) {
            __builtin_prefetch(order[i + ahead].record);
            __builtin_prefetch(order[i + ahead].name);
        }
        if (order[i].record->state == REG_STATE_PENDING)
            send_registration(*order[i].name, order[i].record);
    }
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
        auto entry = table->find(bundle_name);
        if (entry == table->end()) {
            registration *record = new (std::nothrow) registration();
            if (record == nullptr) return -2;
            try {
                entry = table->emplace(bundle_name, record).first;
            } catch (const std::bad_alloc &) {
                delete record;
                return -2;
            }
            table_changed();
        }
        registration *record = entry->second;
        record->state = REG_STATE_PENDING;
        record->callback = callback;
        record->user_context = user_context;
        record->content_version = std::move(version);
        record->type_version = type_version;
        record->opaque_value = opaque_value;
        send_registration(entry->first, record);
        return 0;
    } catch (const std::bad_alloc &) {
        return -2;
    }
}

extern "C" void asset_bundle_unregister(const char *bundle_name) {
    if (bundle_name == nullptr) return;
    auto entry = table->find(bundle_name);
    if (entry == table->end()) return;
    send_outcome sent = send_message([&](cmdbuf *buf, uint32_t seq) {
        return asset_bundle_intern::gen_msg_unregister(buf, seq, entry->first);
    });
    if (!sent.had_buffer) return;
    if (sent.result == 0) {
        entry->second->state = REG_STATE_UNREGISTERING;
        return;
    }
    // Not built or refused: the server is not told again; the registration
    // goes at once.
    delete entry->second;
    table->erase(entry);
    table_changed();
}

extern "C" int asset_bundle_registered(const char *bundle_name) {
    if (bundle_name == nullptr) return 0;
    return find_registration(bundle_name) != nullptr ? 1 : 0;
}
