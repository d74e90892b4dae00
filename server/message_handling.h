// What the server does with each message of an application, and with the
// comings and goings of the applications' processes.
#ifndef ASSET_BUNDLE_SERVER_MESSAGE_HANDLING_H
#define ASSET_BUNDLE_SERVER_MESSAGE_HANDLING_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "options.h"
#include "peers.h"
#include "registrations.h"

namespace ab_server {

// A process told of a staged version, and its answer.
struct notified_process {
    uint64_t conn_id = 0;  // the connection the notification went out on
    bool answered = false;
    uint32_t activation = 0;
};

// A staged version that processes were told of and have not all answered.
struct pending_version {
    std::map<process_key, notified_process> notified;
};

struct server_context {
    server_options opts;
    registration_store store;
    peer_table peers;
    // (bundle name, content version) -> who was told of it.
    std::map<std::pair<std::string, std::string>, pending_version> pending;
    // Processes whose registrations were read from the state directory and
    // that have not connected since the server started.
    std::set<process_key> restored;
    // Processes without a connection, by the id of their reconnection
    // timer, with the time (CLOCK_MONOTONIC, ms) until which they may come
    // back.
    std::map<uint64_t, std::pair<process_key, int64_t>> departed;
    uint64_t next_departure = 1;
    uint32_t next_seq = 1;
};

// Reads the persisted registrations, drops those of processes that no longer
// exist and waits for the others to connect (opts.reconnect_grace_ms).
void start_registrations(server_context &ctx);

// The hooks of ctx.peers.
void handle_packet(server_context &ctx, connection &conn, const uint8_t *data, size_t size);
void handle_connect(server_context &ctx, connection &conn);
void handle_disconnect(server_context &ctx, const connection &conn);

// Writes the registrations when they changed since the last write.
void persist_registrations(server_context &ctx);

}  // namespace ab_server

#endif
