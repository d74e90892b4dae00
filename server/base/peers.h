// The processes at the other end of the server's connections: who they are
// (SO_PEERCRED and the start time of the process) and the packets to and
// from them.
#ifndef ASSET_BUNDLE_SERVER_PEERS_H
#define ASSET_BUNDLE_SERVER_PEERS_H

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
#include <vector>

#include "base/log.h"
#include "base/process_identity.h"

struct cmdbuf;

namespace ab_server {

struct connection {
    uint64_t id = 0;  // never reused
    int fd = -1;
    process_key proc;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // SO_PEERGROUPS: the supplementary groups
    std::deque<std::vector<uint8_t>> outbox;  // packets the socket did not take yet
    size_t outbox_bytes = 0;  // what the outbox costs (bytes and bookkeeping)
    bool watching_output = false;
    // The peer takes nothing more (a send failed with EPIPE): what it sent
    // before is still read and handled, replies are dropped.
    bool write_closed = false;
    int64_t last_active_ms = 0;  // monotonic: accepted or last packet
    // Monotonic: since when replies have waited unread (in the socket or
    // the outbox) without the peer taking any; 0: none wait. Kept where the
    // table has an unread_timeout_ms.
    int64_t unread_since_ms = 0;
    size_t unread_bytes = 0;  // in the socket when last looked at, or after the last send
    bool watch_reading = false;  // the table has an unread timeout: sends look at the socket
    log_budget log;              // the lines this connection causes
};

// What the server does with the traffic of its connections.
struct peer_hooks {
    void (*on_packet)(connection &conn, const uint8_t *data, size_t size, void *ctx) = nullptr;
    void (*on_connect)(connection &conn, void *ctx) = nullptr;
    void (*on_close)(const connection &conn, void *ctx) = nullptr;  // conn is gone after
    // True while the connection's process holds something of the server
    // (registrations, an awaited answer): such a connection never idles out.
    bool (*holds_state)(const connection &conn, void *ctx) = nullptr;
    void *ctx = nullptr;
};

// What one client may hold.
struct peer_limits {
    unsigned connections_per_uid = 512;
    size_t connections_total = 0;  // of all users together; 0: no bound
    // Root's connections apart from the others (which then bound neither
    // its number nor the others' total), so that root always finds one;
    // 0: root counts like any user.
    unsigned root_connections = 0;
    unsigned idle_timeout_ms = 60000;  // 0: never
    // A connection whose replies wait unread this long, the peer taking
    // none of them meanwhile, is closed, whatever it holds; 0: never.
    unsigned unread_timeout_ms = 0;
    size_t outbox_bytes = 4u << 20;
};

struct peer_table {
    std::map<uint64_t, connection> connections;
    std::map<uid_t, unsigned> per_uid;  // open connections by user
    const char *what = "the socket";  // in the log lines of refused connections
    peer_hooks hooks;
    peer_limits limits;
    int listen_fd = -1;
    int spare_fd = -1;          // given up to accept and close at the descriptor limit
    bool at_fd_limit = false;   // logged once until a connection is accepted again
    bool listener_paused = false;
    int idle_timer = 0;
    log_budget accept_log;  // for refused connections
};

// Watches the listening socket `listen_fd` on the loop: every pending
// connection is accepted, its process identified and the connection
// watched. The process of a connection whose process has ended already
// gets start time 0. At the descriptor limit the excess connections are
// accepted on a spare descriptor and closed (or, without one, the listener
// rests for a moment); the timer of the idle and unread timeouts starts.
// 0, or -1.
int peers_listen(peer_table &peers, int listen_fd);
// A connection id that no table has given yet (for connections made
// without a listener, as in the fuzz targets).
uint64_t peers_new_connection_id();
// New limits (a reload): they bound the connections and the packets from
// now on; the timer of the timeouts starts again with their period.
void peers_set_limits(peer_table &peers, const peer_limits &limits);
// Stops watching the listener and the idle connections.
void peers_stop_listening(peer_table &peers);

// The newest open connection of `proc`, or null.
connection *peers_find_process(peer_table &peers, const process_key &proc);

// Sends one message on `conn`; a packet the socket cannot take now waits in
// the connection's outbox. Returns 0, or -1 when the connection failed (it
// is then closed, after the hooks' on_close).
int peers_send(peer_table &peers, uint64_t conn_id, const cmdbuf &msg);
// The same for a packet of `size` bytes.
int peers_send_bytes(peer_table &peers, uint64_t conn_id, const uint8_t *data, size_t size);

void peers_close(peer_table &peers, uint64_t conn_id);
void peers_close_all(peer_table &peers);

}  // namespace ab_server

#endif
