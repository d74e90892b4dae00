// The processes behind the connections: the registrations restored at
// start, a process that connects again, and one that went away, whose
// registrations are kept for a grace time while it still runs.
#ifndef ASSET_BUNDLE_SERVER_PROCESSES_H
#define ASSET_BUNDLE_SERVER_PROCESSES_H

#include <string>

#include "base/peers.h"
#include "core/registrations.h"

namespace ab_server {

struct server_core;

// Reads the persisted registrations, drops those of processes that no longer
// exist and waits for the others to connect (settings.reconnect_grace_ms).
void start_registrations(server_core &core);

// The peer hooks for a new connection and for one that closed.
void handle_connect(server_core &core, connection &conn);
void handle_disconnect(server_core &core, const connection &conn);
// True while the process holds registrations or was told of a version and
// has not answered.
bool process_holds_state(const server_core &core, const process_key &proc);

// Whether a registration restored at start still waits for its process to
// register it again (settings.reregister_window_ms): it is offered nothing
// meanwhile.
bool awaits_registration(const server_core &core, const registration &reg);

// Forgets the notifications and declines of a process, for one bundle or
// (name null) all: a process that is forgotten counts as having declined.
void forget_notifications(server_core &core, const process_key &proc, const std::string *name);

}  // namespace ab_server

#endif
