#include "base/peers.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/linux_platform.h"
#include "base/clock.h"
#include "base/log.h"

namespace ab_server {

namespace {

// A packet of more than this is read only to learn its size and refused.
constexpr size_t receive_size = CMDBUF_CAPACITY + 1;

// What a queued packet costs beyond its bytes (its vector and its slot in
// the outbox), counted against the outbox limit so that the limit bounds
// the memory, also for many small replies.
constexpr size_t queued_packet_overhead = 64;

size_t queued_cost(const std::vector<uint8_t> &packet) {
    return packet.size() + queued_packet_overhead;
}

// The tables that listen (the applications' socket, the status socket).
// A connection's callback carries only its id, which no two tables share.
std::vector<peer_table *> tables;
uint64_t next_connection_id = 1;

peer_table *table_of(uint64_t id) {
    for (peer_table *table : tables)
        if (table->connections.count(id) != 0) return table;
    return nullptr;
}

void *id_to_user_data(uint64_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

void on_connection_ready(int fd, uint32_t events, void *user_data);

int watch(connection &conn, bool output) {
    uint32_t events = EPOLLIN | EPOLLRDHUP | (output ? EPOLLOUT : 0u);
    ab_loop_remove_fd(conn.fd);
    int r = ab_loop_add_fd(conn.fd, events, on_connection_ready, id_to_user_data(conn.id));
    if (r == 0) conn.watching_output = output;
    return r;
}

size_t unread_in_socket(const connection &conn) {
    int queued = 0;
    return ioctl(conn.fd, SIOCOUTQ, &queued) == 0 && queued > 0 ? static_cast<size_t>(queued) : 0;
}

// What the socket holds is looked at before and after each send to a
// connection with an unread timeout: when it shrank since the last look,
// the peer read some of its replies. Looking only at the sweep would miss
// a peer that reads while more replies come: the socket may hold as much
// at each sweep although the peer reads all along.
void note_reading_before_send(connection &conn) {
    if (!conn.watch_reading) return;
    size_t queued = unread_in_socket(conn);
    if (queued < conn.unread_bytes && conn.unread_since_ms != 0)
        conn.unread_since_ms = monotonic_ms();
    conn.unread_bytes = queued;
}

void note_queued_after_send(connection &conn) {
    if (conn.watch_reading) conn.unread_bytes = unread_in_socket(conn);
}

// Sends what waits in the outbox; -1 when the connection failed.
int flush_outbox(connection &conn) {
    while (!conn.outbox.empty()) {
        const std::vector<uint8_t> &packet = conn.outbox.front();
        note_reading_before_send(conn);
        ssize_t n = send(conn.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EPIPE || errno == ECONNRESET) {
                // The peer has gone or shut its reading side; the packets it
                // sent before are still queued for us and are handled, and
                // the end of stream closes the connection.
                log_msg(LOG_DEBUG, "connection of pid %d takes no more replies",
                        static_cast<int>(conn.proc.pid));
                conn.write_closed = true;
                conn.outbox.clear();
                conn.outbox_bytes = 0;
                break;
            }
            log_msg(LOG_WARNING, "connection of pid %d: send failed: %s",
                    static_cast<int>(conn.proc.pid), strerror(errno));
            return -1;
        }
        note_queued_after_send(conn);
        conn.outbox_bytes -= queued_cost(packet);
        conn.outbox.pop_front();
    }
    bool want_output = !conn.outbox.empty();
    if (want_output != conn.watching_output && watch(conn, want_output) != 0) return -1;
    return 0;
}

void read_one_packet(peer_table &peers, uint64_t id, uint32_t events) {
    auto it = peers.connections.find(id);
    if (it == peers.connections.end()) return;
    connection &conn = it->second;
    uint8_t packet[receive_size];
    ssize_t n = recv(conn.fd, packet, sizeof packet, MSG_DONTWAIT | MSG_TRUNC);
    if (n < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return;
        log_msg(LOG_WARNING, "connection of pid %d: receive failed: %s",
                static_cast<int>(conn.proc.pid), strerror(errno));
        peers_close(peers, id);
        return;
    }
    // End of stream: the peer closed or shut its writing side, and every
    // packet it sent before has been handled. An empty packet reads the
    // same, so a 0-byte read ends the connection once the peer has shut its
    // side; before that it is an (invalid) empty packet.
    if (n == 0 && (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
        peers_close(peers, id);
        return;
    }
    conn.last_active_ms = monotonic_ms();
    if (static_cast<size_t>(n) > CMDBUF_CAPACITY) {
        log_msg(LOG_WARNING,
                "pid %d sent a packet of %zd bytes, more than a message holds; dropped",
                static_cast<int>(conn.proc.pid), n);
        return;
    }
    if (peers.hooks.on_packet != nullptr)
        peers.hooks.on_packet(conn, packet, static_cast<size_t>(n), peers.hooks.ctx);
}

void on_connection_ready(int, uint32_t events, void *user_data) {
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    peer_table *table = table_of(id);
    if (table == nullptr) return;
    peer_table &peers = *table;
    auto it = peers.connections.find(id);
    if (it == peers.connections.end()) return;
    // The lines this turn causes are the connection's; it may be closed
    // meanwhile, so its budget is copied in and out.
    log_budget budget = it->second.log;
    {
        log_charge charge(&budget);
        if ((events & EPOLLOUT) != 0) {
            // The socket takes more: the peer read some of its replies.
            if (it->second.unread_since_ms != 0) it->second.unread_since_ms = monotonic_ms();
            if (flush_outbox(it->second) != 0) {
                peers_close(peers, id);
                return;
            }
        }
        // One packet per turn, so that every connection gets its turn; the
        // loop comes back while more are queued.
        if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0)
            read_one_packet(peers, id, events);
    }
    it = peers.connections.find(id);
    if (it != peers.connections.end()) it->second.log = budget;
    else log_report_dropped(budget, "a closed connection");
}

}  // namespace

namespace {

// How long the listener rests when the descriptor limit leaves no spare.
constexpr uint32_t listener_rest_ms = 250;

void on_listen_ready(int fd, uint32_t events, void *user_data);

int open_spare() { return open("/dev/null", O_RDONLY | O_CLOEXEC); }

void on_listener_rested(void *table) {
    peer_table &peers = *static_cast<peer_table *>(table);
    if (!peers.listener_paused || peers.listen_fd < 0) return;
    peers.listener_paused = false;
    if (peers.spare_fd < 0) peers.spare_fd = open_spare();
    if (ab_loop_add_fd(peers.listen_fd, EPOLLIN, on_listen_ready, &peers) != 0)
        log_msg(LOG_ERROR, "cannot watch the listening socket again");
}

// The descriptor limit is reached: the excess connections are taken on the
// spare descriptor and closed at once, so that the listener does not stay
// readable; without a spare the listener rests. Logged once.
void shed_excess(peer_table &peers) {
    if (!peers.at_fd_limit) {
        log_msg(LOG_ERROR, "out of file descriptors (%s): new connections are closed until "
                "some are free", strerror(errno));
        peers.at_fd_limit = true;
    }
    for (;;) {
        if (peers.spare_fd >= 0) {
            close(peers.spare_fd);
            peers.spare_fd = -1;
            int fd = accept4(peers.listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            int err = errno;
            if (fd >= 0) close(fd);
            peers.spare_fd = open_spare();
            if (fd >= 0 && peers.spare_fd >= 0) continue;
            if (fd < 0 && (err == EAGAIN || err == EWOULDBLOCK) && peers.spare_fd >= 0) return;
        }
        // No spare descriptor to be had: rest, without a new descriptor.
        ab_loop_remove_fd(peers.listen_fd);
        peers.listener_paused = true;
        if (ab_loop_add_timeout(listener_rest_ms, on_listener_rested, &peers) < 0) {
            peers.listener_paused = false;
            ab_loop_add_fd(peers.listen_fd, EPOLLIN, on_listen_ready, &peers);
        }
        return;
    }
}

// True when the user may open one more connection (and the table holds
// fewer than its limit of all); logs the refusal.
bool within_limits(peer_table &peers, uid_t uid, pid_t pid) {
    auto held = peers.per_uid.find(uid);
    unsigned own = held == peers.per_uid.end() ? 0 : held->second;
    const bool root_apart = peers.limits.root_connections != 0;
    if (root_apart && uid == 0) {
        if (own < peers.limits.root_connections) return true;
        log_msg(LOG_WARNING, "%s: root has %u connections open already; the one of pid %d is "
                "closed", peers.what, own, static_cast<int>(pid));
        return false;
    }
    size_t all = peers.limits.connections_total;
    size_t others = peers.connections.size();
    if (root_apart && peers.per_uid.count(0) != 0) others -= peers.per_uid.at(0);
    if (all != 0 && others >= all) {
        log_msg(LOG_WARNING, "%s: %zu connections%s are open already; the one of pid %d (uid %u) "
                "is closed", peers.what, others, root_apart ? " of users other than root" : "",
                static_cast<int>(pid), static_cast<unsigned>(uid));
        return false;
    }
    if (own < peers.limits.connections_per_uid) return true;
    log_msg(LOG_WARNING, "%s: uid %u has %u connections open already; the one of pid %d is closed",
            peers.what, static_cast<unsigned>(uid), own, static_cast<int>(pid));
    return false;
}

// The supplementary groups of the peer; false when they cannot be read.
bool read_peer_groups(int fd, std::vector<gid_t> *groups) {
    groups->resize(32);
    for (;;) {
        socklen_t len = static_cast<socklen_t>(groups->size() * sizeof(gid_t));
        if (getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups->data(), &len) == 0) {
            groups->resize(len / sizeof(gid_t));
            return true;
        }
        if (errno != ERANGE || len / sizeof(gid_t) <= groups->size()) return false;
        groups->resize(len / sizeof(gid_t));
    }
}

void accept_one(peer_table &peers, int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    connection conn;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
        log_msg(LOG_WARNING, "no credentials for a new connection: %s; closed", strerror(errno));
        close(fd);
        return;
    }
    if (!within_limits(peers, cred.uid, cred.pid)) {
        close(fd);
        return;
    }
    // A process that sent its packets and ended before the connection
    // was accepted (asset-bundle check does) has no start time left: its
    // packets are still handled, under a start time that no live process
    // has, so that nothing of it outlives the connection.
    if (cred.pid <= 0 || !read_process_start_time(cred.pid, &conn.proc.start_time)) {
        log_msg(LOG_DEBUG, "the process %d of a new connection has ended already",
                static_cast<int>(cred.pid));
        conn.proc.start_time = 0;
    }
    conn.id = peers_new_connection_id();
    conn.fd = fd;
    conn.proc.pid = cred.pid;
    conn.uid = cred.uid;
    conn.gid = cred.gid;
    if (!read_peer_groups(fd, &conn.groups)) {
        // Judged by its uid and gid alone, which grants no more.
        log_msg(LOG_WARNING, "no supplementary groups for pid %d: %s", static_cast<int>(cred.pid),
                strerror(errno));
        conn.groups.clear();
    }
    conn.last_active_ms = monotonic_ms();
    conn.watch_reading = peers.limits.unread_timeout_ms != 0;
    auto [it, added] = peers.connections.emplace(conn.id, conn);
    (void)added;
    if (watch(it->second, false) != 0) {
        log_msg(LOG_ERROR, "cannot watch a new connection; closed");
        close(fd);
        peers.connections.erase(it);
        return;
    }
    ++peers.per_uid[cred.uid];
    log_msg(LOG_DEBUG, "connection %llu from pid %d (uid %u)",
            static_cast<unsigned long long>(conn.id), static_cast<int>(cred.pid),
            static_cast<unsigned>(cred.uid));
    if (peers.hooks.on_connect != nullptr) peers.hooks.on_connect(it->second, peers.hooks.ctx);
}

void on_listen_ready(int fd, uint32_t, void *table) {
    peer_table &peers = *static_cast<peer_table *>(table);
    // Refusals are logged at a bounded rate, whoever causes them.
    log_budget budget = peers.accept_log;
    log_charge charge(&budget);
    for (;;) {
        int conn_fd = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (conn_fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE) shed_excess(peers);
            else if (errno != EAGAIN && errno != EWOULDBLOCK)
                log_msg(LOG_WARNING, "accept failed: %s", strerror(errno));
            break;
        }
        if (peers.at_fd_limit) {
            log_msg(LOG_INFO, "file descriptors are free again");
            peers.at_fd_limit = false;
        }
        accept_one(peers, conn_fd);
    }
    peers.accept_log = budget;
}

// The bytes of replies in the socket that the peer has not read yet.

// True when the connection's replies have waited unread for the unread
// timeout, the peer taking none of them meanwhile: nothing in the socket
// was read since the last look (what it holds did not shrink) and the
// socket took nothing of the outbox.
bool unread_too_long(const peer_table &peers, connection &conn, int64_t now) {
    size_t queued = unread_in_socket(conn);
    if (queued == 0 && conn.outbox.empty()) {
        conn.unread_since_ms = 0;
        return false;
    }
    if (conn.unread_since_ms == 0 || queued < conn.unread_bytes) conn.unread_since_ms = now;
    conn.unread_bytes = queued;
    return now - conn.unread_since_ms >= static_cast<int64_t>(peers.limits.unread_timeout_ms);
}

// The period of the sweep: a quarter of the shortest timeout, at least 50 ms.
uint32_t sweep_period(const peer_limits &limits) {
    uint32_t shortest = limits.idle_timeout_ms;
    if (limits.unread_timeout_ms != 0 && (shortest == 0 || limits.unread_timeout_ms < shortest))
        shortest = limits.unread_timeout_ms;
    return std::max<uint32_t>(50, shortest / 4);
}

// Closes the connections that have been quiet for the idle time and hold
// nothing of the server, and those that leave their replies unread for the
// unread timeout.
void on_idle_sweep(void *table) {
    peer_table &peers = *static_cast<peer_table *>(table);
    peers.idle_timer = 0;
    int64_t now = monotonic_ms();
    std::vector<uint64_t> idle, unread;
    for (auto &[id, conn] : peers.connections) {
        if (peers.limits.unread_timeout_ms != 0 && unread_too_long(peers, conn, now)) {
            unread.push_back(id);
            continue;
        }
        if (peers.limits.idle_timeout_ms == 0 ||
            now - conn.last_active_ms < static_cast<int64_t>(peers.limits.idle_timeout_ms) ||
            !conn.outbox.empty())
            continue;
        if (peers.hooks.holds_state != nullptr && peers.hooks.holds_state(conn, peers.hooks.ctx))
            continue;
        idle.push_back(id);
    }
    for (uint64_t id : unread) {
        auto it = peers.connections.find(id);
        if (it == peers.connections.end()) continue;
        log_msg(LOG_WARNING, "%s: pid %d (uid %u) has read none of its replies for %u ms; "
                "disconnected", peers.what, static_cast<int>(it->second.proc.pid),
                static_cast<unsigned>(it->second.uid), peers.limits.unread_timeout_ms);
        peers_close(peers, id);
    }
    for (uint64_t id : idle) {
        auto it = peers.connections.find(id);
        if (it == peers.connections.end()) continue;
        log_msg(LOG_DEBUG, "connection %llu of pid %d is idle; closed",
                static_cast<unsigned long long>(id), static_cast<int>(it->second.proc.pid));
        peers_close(peers, id);
    }
    int timer = ab_loop_add_timeout(sweep_period(peers.limits), on_idle_sweep, &peers);
    peers.idle_timer = timer > 0 ? timer : 0;
}

}  // namespace

uint64_t peers_new_connection_id() { return next_connection_id++; }

int peers_listen(peer_table &peers, int listen_fd) {
    if (std::find(tables.begin(), tables.end(), &peers) == tables.end()) tables.push_back(&peers);
    peers.listen_fd = listen_fd;
    peers.spare_fd = open_spare();
    if (ab_loop_add_fd(listen_fd, EPOLLIN, on_listen_ready, &peers) != 0) return -1;
    if (peers.limits.idle_timeout_ms > 0 || peers.limits.unread_timeout_ms > 0)
        on_idle_sweep(&peers);
    return 0;
}

void peers_set_limits(peer_table &peers, const peer_limits &limits) {
    peers.limits = limits;
    // The connections open already are judged by the new unread timeout too.
    for (auto &[id, conn] : peers.connections) conn.watch_reading = limits.unread_timeout_ms != 0;
    if (peers.listen_fd < 0) return;
    if (peers.idle_timer > 0) ab_loop_cancel_timeout(peers.idle_timer);
    peers.idle_timer = 0;
    if (limits.idle_timeout_ms > 0 || limits.unread_timeout_ms > 0) on_idle_sweep(&peers);
}

void peers_stop_listening(peer_table &peers) {
    tables.erase(std::remove(tables.begin(), tables.end(), &peers), tables.end());
    if (peers.listen_fd >= 0) ab_loop_remove_fd(peers.listen_fd);
    if (peers.idle_timer > 0) ab_loop_cancel_timeout(peers.idle_timer);
    peers.idle_timer = 0;
    if (peers.spare_fd >= 0) close(peers.spare_fd);
    peers.spare_fd = -1;
    peers.listen_fd = -1;
}

connection *peers_find_process(peer_table &peers, const process_key &proc) {
    connection *newest = nullptr;
    for (auto &[id, conn] : peers.connections)
        if (conn.proc == proc) newest = &conn;  // ids grow with time
    return newest;
}

int peers_send(peer_table &peers, uint64_t conn_id, const cmdbuf &msg) {
    return peers_send_bytes(peers, conn_id, msg.payload, msg.length);
}

int peers_send_bytes(peer_table &peers, uint64_t conn_id, const uint8_t *data, size_t size) {
    auto it = peers.connections.find(conn_id);
    if (it == peers.connections.end()) return -1;
    connection &conn = it->second;
    if (conn.write_closed) return -1;
    if (conn.outbox_bytes + size + queued_packet_overhead > peers.limits.outbox_bytes) {
        log_charge always(nullptr);  // one line per disconnection, whatever the budget
        log_msg(LOG_WARNING,
                "pid %d (uid %u) does not read its replies: %zu bytes wait for it; disconnected",
                static_cast<int>(conn.proc.pid), static_cast<unsigned>(conn.uid),
                conn.outbox_bytes);
        peers_close(peers, conn_id);
        return -1;
    }
    conn.outbox.emplace_back(data, data + size);
    conn.outbox_bytes += queued_cost(conn.outbox.back());
    if (flush_outbox(conn) != 0) {
        peers_close(peers, conn_id);
        return -1;
    }
    return 0;
}

void peers_close(peer_table &peers, uint64_t conn_id) {
    auto it = peers.connections.find(conn_id);
    if (it == peers.connections.end()) return;
    connection conn = std::move(it->second);
    peers.connections.erase(it);
    if (--peers.per_uid[conn.uid] == 0) peers.per_uid.erase(conn.uid);
    ab_loop_remove_fd(conn.fd);
    close(conn.fd);
    log_msg(LOG_DEBUG, "connection %llu of pid %d closed", static_cast<unsigned long long>(conn.id),
            static_cast<int>(conn.proc.pid));
    if (peers.hooks.on_close != nullptr) peers.hooks.on_close(conn, peers.hooks.ctx);
}

void peers_close_all(peer_table &peers) {
    while (!peers.connections.empty()) {
        connection &conn = peers.connections.begin()->second;
        ab_loop_remove_fd(conn.fd);
        close(conn.fd);
        peers.connections.erase(peers.connections.begin());
    }
    peers.per_uid.clear();
}

}  // namespace ab_server
