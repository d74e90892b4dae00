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

struct cmdbuf;

namespace ab_server {

// A process: its pid together with its start time (field 22 of
// /proc/PID/stat), so that a new process that got the pid of an old one is
// another process.
struct process_key {
    pid_t pid = 0;
    uint64_t start_time = 0;
};
bool operator<(const process_key &a, const process_key &b);
bool operator==(const process_key &a, const process_key &b);

// The start time of process `pid`; false when it does not exist.
bool read_process_start_time(pid_t pid, uint64_t *start_time);
// True when the process still runs (same pid, same start time).
bool process_is_alive(const process_key &proc);

struct connection {
    uint64_t id = 0;  // never reused
    int fd = -1;
    process_key proc;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // SO_PEERGROUPS: the supplementary groups
    std::deque<std::vector<uint8_t>> outbox;  // packets the socket did not take yet
    bool watching_output = false;
};

// What the server does with the traffic of its connections.
struct peer_hooks {
    void (*on_packet)(connection &conn, const uint8_t *data, size_t size, void *ctx) = nullptr;
    void (*on_connect)(connection &conn, void *ctx) = nullptr;
    void (*on_close)(const connection &conn, void *ctx) = nullptr;  // conn is gone after
    void *ctx = nullptr;
};

struct peer_table {
    std::map<uint64_t, connection> connections;
    uint64_t next_id = 1;
    peer_hooks hooks;
};

// Accepts every pending connection of the listening socket `listen_fd`,
// identifies its process and watches it on the loop. The process of a
// connection whose process has ended already gets start time 0.
void peers_accept(peer_table &peers, int listen_fd);

// The newest open connection of `proc`, or null.
connection *peers_find_process(peer_table &peers, const process_key &proc);

// Sends one message on `conn`; a packet the socket cannot take now waits in
// the connection's outbox. Returns 0, or -1 when the connection failed (it
// is then closed, after the hooks' on_close).
int peers_send(peer_table &peers, uint64_t conn_id, const cmdbuf &msg);

void peers_close(peer_table &peers, uint64_t conn_id);
void peers_close_all(peer_table &peers);

}  // namespace ab_server

#endif
