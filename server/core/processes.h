// The processes behind the connections: the registrations restored at
// start, a process that connects again, and one that went away, whose
// registrations are kept for a grace time while it still runs.
#ifndef ASSET_BUNDLE_SERVER_PROCESSES_H
#define ASSET_BUNDLE_SERVER_PROCESSES_H

#include "core/server_context.h"

namespace ab_server {

// Reads the persisted registrations, drops those of processes that no longer
// exist and waits for the others to connect (settings.reconnect_grace_ms).
void start_registrations(server_context &ctx);

// The peer hooks for a new connection and for one that closed.
void handle_connect(server_context &ctx, connection &conn);
void handle_disconnect(server_context &ctx, const connection &conn);
// True while the process holds registrations or was told of a version and
// has not answered.
bool process_holds_state(const server_context &ctx, const process_key &proc);

// Has the registrations that changed written soon (state_file.h).
void persist_registrations(server_context &ctx);

}  // namespace ab_server

#endif
