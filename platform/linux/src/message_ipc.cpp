// Message IPC over Unix-domain SOCK_SEQPACKET sockets: one message is one
// packet. A handle is a platform object with at most one connection, made on
// demand by a send and made again by the loop after the peer went away. On
// connections to the library's server it remembers the registrations they
// carried, and owes the receive callback a MSG_UNREGISTERED for each after
// the peer ended such a connection.
#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "after_fork.h"
#include "asset_bundle/linux_platform.h"
#include "event_loop.h"
#include "export.h"
#include "loop_timers.h"
#include "server_messages.h"

namespace ab_linux {
namespace {

constexpr int64_t backoff_first_ms = 100;
constexpr int64_t backoff_cap_ms = 5000;
constexpr int packets_per_turn = 32;  // then other sources get their turn

struct handle_state {
    kelipc_receive_cb cb = nullptr;
    void *user_data = nullptr;
    std::string endpoint;     // of the current connection, or of the lost one
    source_id connection = 0; // 0: not connected
    // timer of the platform's own work (a reconnection, or the owed
    // messages below once connected), made when first needed
    timer_id retry = no_timer;
    int64_t backoff_ms = backoff_first_ms;
    // Only on the server's endpoint: the bundles whose MSG_REGISTER the
    // current connection carried, with no MSG_UNREGISTER (or MSG_UNREGISTERED
    // from the server) since; and those of connections the peer ended, each
    // owed a MSG_UNREGISTERED once connected again.
    std::set<std::string> carried;
    std::set<std::string> owed;
};

struct connection {
    kelipc_handle handle;
    int fd;
    // false once a send found the peer gone: the connection then only
    // delivers the packets still queued in it and closes at their end.
    bool current;
};

struct ipc_state {
    std::map<kelipc_handle, handle_state> handles;
    std::map<source_id, connection> connections;
    kelipc_handle next_handle = 1;
    std::vector<unsigned char> packet;  // the packet being delivered
};

ipc_state &state() {
    static ipc_state &s = *new ipc_state;
    return s;
}

// A connected non-blocking socket in *fd, or a negative errno value.
int connect_endpoint(const char *endpoint, int *fd) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    int r = ab_endpoint_path(endpoint, addr.sun_path, sizeof addr.sun_path);
    if (r < 0) return r;
    int s = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0) return -errno;
    // Never waits: a Unix-domain connect either completes at once or fails
    // (ENOENT: no socket file, ECONNREFUSED: nobody listens, EAGAIN: the
    // listener's backlog is full).
    while (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
        if (errno == EINTR) continue;
        int err = errno == EINPROGRESS ? EAGAIN : errno;
        close_fd(s);
        return -err;
    }
    *fd = s;
    return 0;
}

void close_connection(source_id id) {
    ipc_state &s = state();
    auto it = s.connections.find(id);
    if (it == s.connections.end()) return;
    loop_remove(id);
    close_fd(it->second.fd);
    s.connections.erase(it);
}

int on_connection_ready(source_id id, uint32_t events);
int on_retry_due(uint64_t handle);

// Arms the handle's timer for the platform's own work after ns nanoseconds.
void arm_own_work(kelipc_handle handle, handle_state &h, int64_t ns) {
    if (h.retry == no_timer && timer_new(on_retry_due, handle, &h.retry) < 0) return;
    timer_arm(h.retry, monotonic_ns() + ns);
}

// Arms the reconnection of a handle whose connection was lost, after its
// current backoff delay.
void schedule_retry(kelipc_handle handle, handle_state &h) {
    double ns = double(h.backoff_ms) * 1e6 * time_scale();
    arm_own_work(handle, h, ns < 1 ? 1 : int64_t(ns));
}

// The peer ended the connection: what it carried is owed.
void owe_carried(handle_state &h) {
    h.owed.merge(h.carried);  // moves the nodes, allocates nothing
    h.carried.clear();
}

// Keeps track of the registrations in a packet that went out on the
// handle's current connection to the server.
void note_sent(handle_state &h, const void *data, uint32_t size) {
    if (h.endpoint != server_endpoint_name) return;
    std::string bundle;
    switch (read_registration_change(data, size, &bundle)) {
    case registration_change::registered:
        h.owed.erase(bundle);
        try {
            h.carried.insert(std::move(bundle));
        } catch (const std::bad_alloc &) {
        }
        return;
    case registration_change::unregistered:
        h.owed.erase(bundle);
        h.carried.erase(bundle);
        return;
    case registration_change::none:
        return;
    }
}

// A MSG_UNREGISTERED from the server: the library takes it from there (it
// registers again what it still holds), so nothing is owed for the bundle.
// A connection that only drains no longer carries anything.
void note_received(handle_state &h, bool current, const void *data, uint32_t size) {
    if (h.endpoint != server_endpoint_name || (h.carried.empty() && h.owed.empty())) return;
    std::string bundle;
    if (read_registration_change(data, size, &bundle) != registration_change::unregistered)
        return;
    h.owed.erase(bundle);
    if (current) h.carried.erase(bundle);
}

void disarm_retry(handle_state &h) { timer_disarm(h.retry); }

// Makes fd the handle's connection; 0 or a negative errno value (fd closed).
int attach(kelipc_handle handle, handle_state &h, int fd) {
    ipc_state &s = state();
    source_id id = 0;
    int r = loop_add(fd, EPOLLIN | EPOLLRDHUP, on_connection_ready, &id);
    if (r < 0) {
        close_fd(fd);
        return r;
    }
    try {
        s.connections.emplace(id, connection{handle, fd, true});
    } catch (const std::bad_alloc &) {
        loop_remove(id);
        close_fd(fd);
        return -ENOMEM;
    }
    h.connection = id;
    h.backoff_ms = backoff_first_ms;
    disarm_retry(h);
    if (!h.owed.empty()) arm_own_work(handle, h, 1);  // delivered from the loop
    return 0;
}

// The handle's connection is no more its connection; with `drain`, it stays
// in the loop until the packets queued in it are delivered.
void detach(handle_state &h, bool drain) {
    if (!h.connection) return;
    ipc_state &s = state();
    auto it = s.connections.find(h.connection);
    if (drain && it != s.connections.end()) {
        it->second.current = false;
        owe_carried(h);  // the peer went away
    } else {
        close_connection(h.connection);
        h.carried.clear();
        h.owed.clear();
    }
    h.connection = 0;
}

void connection_lost(source_id id) {
    ipc_state &s = state();
    auto it = s.connections.find(id);
    if (it == s.connections.end()) return;
    bool current = it->second.current;
    kelipc_handle handle = it->second.handle;
    close_connection(id);
    if (!current) return;
    auto h = s.handles.find(handle);
    if (h == s.handles.end()) return;
    h->second.connection = 0;
    owe_carried(h->second);
    schedule_retry(handle, h->second);
}

// True when the peer has closed its end (nothing more will come).
bool peer_gone(int fd) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR));
}

int on_connection_ready(source_id id, uint32_t) {
    ipc_state &s = state();
    int ran = 0;
    for (int turn = 0; turn < packets_per_turn; ++turn) {
        auto it = s.connections.find(id);
        if (it == s.connections.end()) return ran;  // closed by a callback
        int fd = it->second.fd;
        kelipc_handle handle = it->second.handle;

        // The true size of the next packet, however long.
        ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC | MSG_DONTWAIT);
        if (size < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (peer_gone(fd)) connection_lost(id);
                return ran;
            }
            connection_lost(id);  // ECONNRESET and the like
            return ran;
        }
        // 0 is an empty packet, or the end when the peer has gone (an empty
        // packet queued right before the end is then taken as the end).
        if (size == 0 && peer_gone(fd)) {
            connection_lost(id);
            return ran;
        }
        bool fits = true;
        try {
            if (s.packet.size() < size_t(size)) s.packet.resize(size_t(size));
        } catch (const std::bad_alloc &) {
            fits = false;
        }
        ssize_t got = fits ? recv(fd, s.packet.data(), size_t(size), MSG_DONTWAIT)
                           : recv(fd, nullptr, 0, MSG_DONTWAIT);  // dropped
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            connection_lost(id);
            return ran;
        }
        if (!fits) continue;
        bool current = it->second.current;
        auto h = s.handles.find(handle);
        if (h == s.handles.end()) continue;
        note_received(h->second, current, s.packet.data(), uint32_t(got));
        if (!h->second.cb) continue;  // nobody to take it
        kelipc_receive_cb cb = h->second.cb;
        void *user_data = h->second.user_data;
        cb(handle, user_data, s.packet.data(), uint32_t(got));  // result not used
        ++ran;
        if (loop_stopping()) return ran;  // the rest stays queued
    }
    return ran;
}

// Hands the callback a MSG_UNREGISTERED for each owed bundle, so that the
// library registers it again on the new connection.
int deliver_owed(kelipc_handle handle) {
    ipc_state &s = state();
    int ran = 0;
    for (;;) {
        auto h = s.handles.find(handle);  // a callback may destroy the handle
        if (h == s.handles.end() || !h->second.connection || h->second.owed.empty()) return ran;
        handle_state &hs = h->second;
        if (!hs.cb) {
            hs.owed.clear();
            return ran;
        }
        if (loop_stopping()) {
            arm_own_work(handle, hs, 1);  // the rest at the next turn
            return ran;
        }
        std::string bundle = std::move(hs.owed.extract(hs.owed.begin()).value());
        cmdbuf buf;
        if (!build_unregistered(bundle, &buf)) continue;
        kelipc_receive_cb cb = hs.cb;
        cb(handle, hs.user_data, buf.payload, buf.length);
        ++ran;
    }
}

int on_retry_due(uint64_t handle) {
    ipc_state &s = state();
    auto h = s.handles.find(kelipc_handle(handle));
    if (h == s.handles.end()) return 0;
    handle_state &hs = h->second;
    if (hs.connection) return deliver_owed(handle);
    if (hs.endpoint.empty()) return 0;
    int fd = -1;
    if (connect_endpoint(hs.endpoint.c_str(), &fd) == 0 && attach(handle, hs, fd) == 0) return 0;
    hs.backoff_ms = std::min(hs.backoff_ms * 2, backoff_cap_ms);
    schedule_retry(handle, hs);
    return 0;
}

bool connection_dead(int err) {
    return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ECONNREFUSED ||
           err == EBADF || err == ENOTSOCK;
}

}  // namespace

void ipc_renew_after_fork() {
    ipc_state &s = state();
    for (const auto &c : s.connections) close(c.second.fd);  // the parent's still
    s.connections.clear();
    for (auto &[handle, hs] : s.handles) {
        bool was_linked = hs.connection || timer_armed(hs.retry);
        disarm_retry(hs);
        hs.connection = 0;
        hs.backoff_ms = backoff_first_ms;
        // For the child, the parent's connection is gone: its registrations
        // are owed to the child's library, to be made on its own connection.
        owe_carried(hs);
        if (was_linked && !hs.endpoint.empty()) arm_own_work(handle, hs, 1);
    }
}
}  // namespace ab_linux

using namespace ab_linux;

AB_EXPORT int ab_endpoint_path(const char *endpoint, char *buf, size_t size) {
    if (!endpoint || !*endpoint || strchr(endpoint, '/') || !buf) return -EINVAL;
    const char *dir = getenv("ASSET_BUNDLE_RUNTIME_DIR");
    if (!dir || !*dir) dir = "/run/asset_bundle";
    size_t dir_len = strlen(dir);
    size_t need = dir_len + 1 + strlen(endpoint) + 1;
    if (need > size || need > sizeof(sockaddr_un::sun_path)) return -ENAMETOOLONG;
    memcpy(buf, dir, dir_len);
    buf[dir_len] = '/';
    strcpy(buf + dir_len + 1, endpoint);
    return 0;
}

AB_EXPORT kelipc_handle kelipc_create(uint32_t) {
    renew_if_forked();
    ipc_state &s = state();
    kelipc_handle handle = s.next_handle;
    try {
        s.handles.emplace(handle, handle_state{});
    } catch (const std::bad_alloc &) {
        return 0;
    }
    ++s.next_handle;
    return handle;
}

AB_EXPORT int kelipc_msg_ret_register(kelipc_handle handle, kelipc_receive_cb cb, void *user_data) {
    renew_if_forked();
    auto h = state().handles.find(handle);
    if (h == state().handles.end()) return -EBADF;
    h->second.cb = cb;
    h->second.user_data = user_data;
    return 0;
}

AB_EXPORT int kelipc_destroy(kelipc_handle handle) {
    renew_if_forked();
    ipc_state &s = state();
    auto h = s.handles.find(handle);
    if (h == s.handles.end()) return -EBADF;
    // Its connection and any that still drain.
    for (auto c = s.connections.begin(); c != s.connections.end();) {
        auto next = std::next(c);
        if (c->second.handle == handle) close_connection(c->first);
        c = next;
    }
    timer_delete(h->second.retry);
    s.handles.erase(h);
    return 0;
}

AB_EXPORT int kelipc_msg_send(kelipc_handle handle, const char *endpoint, const void *data,
                              uint32_t size) {
    renew_if_forked();
    ipc_state &s = state();
    auto h = s.handles.find(handle);
    if (h == s.handles.end()) return -EBADF;
    handle_state &hs = h->second;
    if (!endpoint || (!data && size)) return -EINVAL;

    if (hs.endpoint != endpoint) {
        // Another endpoint: the handle's connection moves to it.
        detach(hs, false);
        disarm_retry(hs);
        hs.backoff_ms = backoff_first_ms;
        hs.endpoint.clear();
    }
    bool fresh = false;
    for (;;) {
        if (!hs.connection) {
            int fd = -1;
            int r = connect_endpoint(endpoint, &fd);
            if (r == 0) r = attach(handle, hs, fd);
            if (r < 0) return r;  // a lost connection's retry keeps its course
            try {
                hs.endpoint = endpoint;
            } catch (const std::bad_alloc &) {
                detach(hs, false);
                return -ENOMEM;
            }
            fresh = true;
        }
        int fd = s.connections.at(hs.connection).fd;
        ssize_t sent = send(fd, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent >= 0) {
            note_sent(hs, data, size);
            return 0;
        }
        int err = errno;
        if (err == EINTR) continue;
        if (err == EWOULDBLOCK) return -EAGAIN;  // the peer's queue is full
        if (!connection_dead(err)) return -err;  // EMSGSIZE, ENOBUFS, ...
        // The peer went away and the loop has not seen it yet: what it sent
        // before is still delivered, and one new connection is tried now.
        detach(hs, true);
        if (fresh) {
            schedule_retry(handle, hs);
            return -err;
        }
        fresh = true;
        int new_fd = -1;
        int r = connect_endpoint(endpoint, &new_fd);
        if (r == 0) r = attach(handle, hs, new_fd);
        if (r < 0) {
            schedule_retry(handle, hs);
            return r;
        }
    }
}
