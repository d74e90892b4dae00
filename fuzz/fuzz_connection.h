// A connection of a server peer table without a listener, for the fuzz
// targets that drive the server's handlers in process: a socketpair whose
// one end is the connection and whose other end the target reads.
#ifndef ASSET_BUNDLE_FUZZ_FUZZ_CONNECTION_H
#define ASSET_BUNDLE_FUZZ_FUZZ_CONNECTION_H

#include <sys/socket.h>

#include <cstdlib>

#include "base/peers.h"

// Adds the connection of `proc` (user and group `uid`) to `table`; the
// client's end goes to *client_end.
inline ab_server::connection &fuzz_connect(ab_server::peer_table &table,
                                           const ab_server::process_key &proc, uid_t uid,
                                           int *client_end) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends) != 0)
        std::abort();
    ab_server::connection conn;
    conn.id = ab_server::peers_new_connection_id();
    conn.fd = ends[0];
    conn.proc = proc;
    conn.uid = conn.gid = uid;
    ++table.per_uid[uid];
    *client_end = ends[1];
    return table.connections.emplace(conn.id, conn).first->second;
}

#endif
