#include "peers.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <tuple>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/linux_platform.h"
#include "log.h"

namespace ab_server {

namespace {

// A packet of more than this is read only to learn its size and refused.
constexpr size_t receive_size = CMDBUF_CAPACITY + 1;

peer_table *the_table = nullptr;  // the loop's callbacks carry only an id

void *id_to_user_data(uint64_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }

void on_connection_ready(int fd, uint32_t events, void *user_data);

int watch(connection &conn, bool output) {
    uint32_t events = EPOLLIN | (output ? EPOLLOUT : 0u);
    ab_loop_remove_fd(conn.fd);
    int r = ab_loop_add_fd(conn.fd, events, on_connection_ready, id_to_user_data(conn.id));
    if (r == 0) conn.watching_output = output;
    return r;
}

// Sends what waits in the outbox; -1 when the connection failed.
int flush_outbox(connection &conn) {
    while (!conn.outbox.empty()) {
        const std::vector<uint8_t> &packet = conn.outbox.front();
        ssize_t n = send(conn.fd, packet.data(), packet.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            log_msg(LOG_WARNING, "connection of pid %d: send failed: %s",
                    static_cast<int>(conn.proc.pid), strerror(errno));
            return -1;
        }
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
    if (n == 0 && (events & (EPOLLHUP | EPOLLERR)) != 0) {
        peers_close(peers, id);
        return;
    }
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
    peer_table &peers = *the_table;
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    auto it = peers.connections.find(id);
    if (it == peers.connections.end()) return;
    if ((events & EPOLLOUT) != 0 && flush_outbox(it->second) != 0) {
        peers_close(peers, id);
        return;
    }
    // One packet per turn, so that every connection gets its turn; the loop
    // comes back while more are queued.
    if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) read_one_packet(peers, id, events);
}

}  // namespace

bool operator<(const process_key &a, const process_key &b) {
    return std::tie(a.pid, a.start_time) < std::tie(b.pid, b.start_time);
}

bool operator==(const process_key &a, const process_key &b) {
    return a.pid == b.pid && a.start_time == b.start_time;
}

namespace {

// Reads the state (field 3) and the start time (field 22) of the process.
bool read_process_stat(pid_t pid, char *state, uint64_t *start_time) {
    if (pid <= 0) return false;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr) return false;
    char text[4096];
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    // The command name (field 2) may hold spaces and ")": the fields after
    // it start behind the last ")".
    char *p = strrchr(text, ')');
    if (p == nullptr) return false;
    ++p;
    while (*p == ' ') ++p;
    *state = *p;
    // Fields 3 to 21 come before the start time.
    for (int field = 3; field < 22; ++field) {
        while (*p == ' ') ++p;
        while (*p != ' ' && *p != '\0') ++p;
        if (*p == '\0') return false;
    }
    while (*p == ' ') ++p;
    char *end = nullptr;
    errno = 0;
    unsigned long long value = strtoull(p, &end, 10);
    if (errno != 0 || end == p) return false;
    *start_time = value;
    return true;
}

}  // namespace

bool read_process_start_time(pid_t pid, uint64_t *start_time) {
    char state = 0;
    return read_process_stat(pid, &state, start_time);
}

bool process_is_alive(const process_key &proc) {
    uint64_t start = 0;
    char state = 0;
    // A zombie has ended: only its parent has not collected it yet.
    return read_process_stat(proc.pid, &state, &start) && start == proc.start_time &&
           state != 'Z' && state != 'X' && state != 'x';
}

namespace {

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

}  // namespace

void peers_accept(peer_table &peers, int listen_fd) {
    the_table = &peers;
    for (;;) {
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK)
                log_msg(LOG_WARNING, "accept failed: %s", strerror(errno));
            return;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        connection conn;
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            log_msg(LOG_WARNING, "no credentials for a new connection: %s; closed",
                    strerror(errno));
            close(fd);
            continue;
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
        conn.id = peers.next_id++;
        conn.fd = fd;
        conn.proc.pid = cred.pid;
        conn.uid = cred.uid;
        conn.gid = cred.gid;
        if (!read_peer_groups(fd, &conn.groups)) {
            // Judged by its uid and gid alone, which grants no more.
            log_msg(LOG_WARNING, "no supplementary groups for pid %d: %s",
                    static_cast<int>(cred.pid), strerror(errno));
            conn.groups.clear();
        }
        auto [it, added] = peers.connections.emplace(conn.id, conn);
        (void)added;
        if (watch(it->second, false) != 0) {
            log_msg(LOG_ERROR, "cannot watch a new connection; closed");
            close(fd);
            peers.connections.erase(it);
            continue;
        }
        log_msg(LOG_DEBUG, "connection %llu from pid %d (uid %u)",
                static_cast<unsigned long long>(conn.id), static_cast<int>(cred.pid),
                static_cast<unsigned>(cred.uid));
        if (peers.hooks.on_connect != nullptr) peers.hooks.on_connect(it->second, peers.hooks.ctx);
    }
}

connection *peers_find_process(peer_table &peers, const process_key &proc) {
    connection *newest = nullptr;
    for (auto &[id, conn] : peers.connections)
        if (conn.proc == proc) newest = &conn;  // ids grow with time
    return newest;
}

int peers_send(peer_table &peers, uint64_t conn_id, const cmdbuf &msg) {
    auto it = peers.connections.find(conn_id);
    if (it == peers.connections.end()) return -1;
    connection &conn = it->second;
    conn.outbox.emplace_back(msg.payload, msg.payload + msg.length);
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
}

}  // namespace ab_server
