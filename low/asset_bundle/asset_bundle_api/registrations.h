// The application's registrations: one record per bundle name, kept in a
// table ordered by the names' bytes, and the messages that tell the server.
#ifndef ASSET_BUNDLE_REGISTRATIONS_H
#define ASSET_BUNDLE_REGISTRATIONS_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "asset_bundle/asset_bundle.h"

namespace asset_bundle_client {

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

// Bundle name -> record. std::string orders by unsigned bytes, a prefix
// first; std::less<> lets a plain C string be looked up without a copy.
using registration_table = std::map<std::string, registration *, std::less<>>;

// The record of `bundle_name`, or null.
registration *find_registration(const char *bundle_name);

// Frees the record of `bundle_name` and removes its entry.
void remove_registration(const char *bundle_name);

// Sends the register message of the record whose table key is `name`: on
// success the record becomes REG_STATE_REGISTERED, otherwise it stays as it
// is and the registration retry timer is armed.
void send_registration(const std::string &name, registration *record);

// Callback of the registration retry timer: sends every pending registration
// again, in key order.
void reregister_all();

// Arms the registration retry timer.
void arm_reregister_timer();

}  // namespace asset_bundle_client

#endif
