// The application's registrations: one record per bundle name, kept in a
// table ordered by the names' bytes, and the messages that tell the server.
#ifndef ASSET_BUNDLE_REGISTRATIONS_H
#define ASSET_BUNDLE_REGISTRATIONS_H

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "asset_bundle/asset_bundle.h"
#include "message_protocol.h"

namespace asset_bundle_client {

using asset_bundle_protocol::text_view;

enum : int32_t {
    REG_STATE_PENDING = 0,        // the register message for the current values is not out yet
    REG_STATE_REGISTERED = 1,     // the IPC layer took the register message
    REG_STATE_UNREGISTERING = 2,  // the unregister message is out; awaiting the server's word
};

// The record does not hold its name: the name is its key in the table.
struct registration {
    int32_t state = REG_STATE_PENDING;
    asset_bundle_new_content_cb callback = nullptr;
    void *user_context = nullptr;
    std::string content_version;
    uint32_t type_version = 0;
    uint32_t opaque_value = 0;
};

// A bundle name as the table keeps it, once: its characters and a NUL.
struct registration_key {
    std::unique_ptr<char[]> name;
};

// Plain byte-wise order (strcmp compares unsigned bytes; a prefix sorts
// first), for keys and for names looked up without a copy: C strings and
// views into a received message.
struct registration_order {
    using is_transparent = void;
    static int compare(const char *key, text_view name) {
        int order = std::strncmp(key, name.data, name.size);
        return order != 0 ? order : key[name.size] != '\0';
    }
    bool operator()(const registration_key &a, const registration_key &b) const {
        return std::strcmp(a.name.get(), b.name.get()) < 0;
    }
    bool operator()(const registration_key &a, const char *b) const {
        return std::strcmp(a.name.get(), b) < 0;
    }
    bool operator()(const char *a, const registration_key &b) const {
        return std::strcmp(a, b.name.get()) < 0;
    }
    bool operator()(const registration_key &a, text_view b) const {
        return compare(a.name.get(), b) < 0;
    }
    bool operator()(text_view a, const registration_key &b) const {
        return compare(b.name.get(), a) > 0;
    }
};

// Bundle name -> record, the record inside the table's node. The retry
// walks this same structure; nothing keeps a second copy of its order.
using registration_table = std::map<registration_key, registration, registration_order>;

// The process-wide table: made on first use (so a call that comes before the
// library's initializers have run still finds it) and never destroyed, so
// nothing of the library runs at exit and a call made while the process
// exits finds its registrations as they were. The library is never unloaded
// (see -z nodelete in CMakeLists.txt), and the records stay reachable, so
// leak checkers report nothing.
registration_table &registrations();

// The record of `bundle_name`, or null.
registration *find_registration(const char *bundle_name);

// Sends the register message of `record`, whose table key is `name`: on
// success the record becomes REG_STATE_REGISTERED, otherwise it stays as it
// is and the registration retry timer is armed.
void send_registration(const char *name, registration *record);

// Callback of the registration retry timer: sends every pending registration
// again, in key order.
void reregister_all();

// Arms the registration retry timer.
void arm_reregister_timer();

}  // namespace asset_bundle_client

#endif
