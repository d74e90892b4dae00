// The application's registrations (kept in the table of
// registration_table.h) and the messages that tell the server.
#ifndef ASSET_BUNDLE_REGISTRATIONS_H
#define ASSET_BUNDLE_REGISTRATIONS_H

#include "registration_table.h"

namespace asset_bundle_client {

// The record of `bundle_name`, or null.
registration *find_registration(const char *bundle_name);

// Sends the register message of the node's record: on success the record
// becomes REG_STATE_REGISTERED, otherwise it stays as it is and the
// registration retry timer is armed.
void send_registration(registration_node *node);

// Callback of the registration retry timer: sends every pending registration
// again, in key order.
void reregister_all();

// Arms the registration retry timer.
void arm_reregister_timer();

}  // namespace asset_bundle_client

#endif
