// The table of registrations: one node per bundle name, holding the record
// and the name (stored once, right behind the node), in an AVL tree ordered
// by the names' bytes. Look-up, adding and removing take O(log N); the
// registration retry walks the tree itself in key order.
//
// The table is its root pointer, which is constant-initialized (empty) and
// never destroyed: a call that comes before the library's initializers have
// run finds it, and nothing of the library runs at exit. The library is never
// unloaded (see -z nodelete in CMakeLists.txt), and every record stays
// reachable, so leak checkers report nothing.
#ifndef ASSET_BUNDLE_REGISTRATION_TABLE_H
#define ASSET_BUNDLE_REGISTRATION_TABLE_H

#include <cstdint>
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

struct registration_node {
    registration_node *left;
    registration_node *right;
    int32_t height;      // of the subtree rooted here: 1 for a leaf
    uint32_t name_size;  // the name's characters, without its NUL
    registration record;
    // The name and its NUL follow the node in the same allocation.
    const char *name() const { return reinterpret_cast<const char *>(this + 1); }
};

// Names are ordered byte by byte: the first differing byte decides, as an
// unsigned value, and a prefix sorts first (strcmp's order).

// The node of `name`, or null. A view need not end in a NUL.
registration_node *table_find(text_view name);
registration_node *table_find(const char *name);

// The node of `name`, adding one with a new record (the values of a new
// `registration`) when there is none; null when memory for it is short,
// and then nothing changed.
registration_node *table_find_or_add(const char *name);

// Frees the node and its record and removes them from the table.
void table_remove(registration_node *node);

// Calls `visit` for every node in key order. `visit` must neither add nor
// remove nodes.
void table_walk(void (*visit)(registration_node *node));

}  // namespace asset_bundle_client

#endif
