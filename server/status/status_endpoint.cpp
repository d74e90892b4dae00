#include "status/status_endpoint.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/server_context.h"
#include "base/stage_worker.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

server_context *the_ctx = nullptr;  // for the timer's and the eventfd's callbacks

bool may_see(const server_context &ctx, const status_client &client, const std::string &name) {
    return policy_allows(ctx.settings.policy, client.peer, policy_action::register_bundle, name);
}

bool wants(const status_client &client, const std::string &name) {
    return !client.request.named || client.request.bundle == name;
}

// 0, or -1 when the connection failed or went past its outbox limit (it is
// closed then, and its client forgotten).
int send_text(server_context &ctx, uint64_t id, const std::string &text) {
    return peers_send_bytes(ctx.status.peers, id, reinterpret_cast<const uint8_t *>(text.data()),
                            text.size());
}

// Every bundle the client asked for and may see, then the end.
int send_snapshot(server_context &ctx, uint64_t id, const status_client &client) {
    const std::map<std::string, status_entry> &bundles = ctx.status.views.bundles;
    auto send_entry = [&](const std::string &name, const status_entry &entry) {
        if (!entry.present || !may_see(ctx, client, name)) return 0;
        return send_text(ctx, id, status_bundle_reply(entry.view));
    };
    if (client.request.named) {
        auto it = bundles.find(client.request.bundle);
        if (it != bundles.end() && send_entry(it->first, it->second) != 0) return -1;
    } else {
        for (const auto &[name, entry] : bundles)
            if (send_entry(name, entry) != 0) return -1;
    }
    return send_text(ctx, id, status_end_reply());
}

// Sends the follower what changed since it was last told, unless replies
// still wait for it: then they are folded, and sent once it reads.
void tell_follower(server_context &ctx, uint64_t id) {
    auto client = ctx.status.clients.find(id);
    auto conn = ctx.status.peers.connections.find(id);
    if (client == ctx.status.clients.end() || !client->second.request.follow ||
        conn == ctx.status.peers.connections.end() || !conn->second.outbox.empty())
        return;
    status_views &views = ctx.status.views;
    uint64_t upto = views.seq;
    status_client copy = client->second;
    if (copy.told_seq < views.forgotten) {
        // It missed removals that are forgotten: it starts afresh.
        if (send_text(ctx, id, status_reset_reply()) != 0 || send_snapshot(ctx, id, copy) != 0)
            return;
    } else {
        for (auto at = views.by_seq.upper_bound(copy.told_seq); at != views.by_seq.end(); ++at) {
            const std::string name = at->second;
            const status_entry &entry = views.bundles.at(name);
            if (!wants(copy, name) || !may_see(ctx, copy, name)) continue;
            std::string text =
                entry.present ? status_bundle_reply(entry.view) : status_removed_reply(name);
            if (send_text(ctx, id, text) != 0) return;
        }
    }
    client = ctx.status.clients.find(id);
    if (client != ctx.status.clients.end()) client->second.told_seq = upto;
}

void tell_followers(server_context &ctx) {
    std::vector<uint64_t> ids;
    for (const auto &[id, client] : ctx.status.clients)
        if (client.request.follow) ids.push_back(id);
    for (uint64_t id : ids) tell_follower(ctx, id);
    uint64_t told = ctx.status.views.seq;
    for (const auto &[id, client] : ctx.status.clients)
        if (client.request.follow) told = std::min(told, client.told_seq);
    status_views_forget(ctx.status.views, told);
}

void refresh(server_context &ctx) {
    status_views_refresh(ctx, ctx.status.views, [&ctx] { tell_followers(ctx); });
}

void refresh_one(server_context &ctx, const std::string &name) {
    status_views_refresh_one(ctx, ctx.status.views, name, [&ctx] { tell_followers(ctx); });
}

// The board is read while someone follows, and while a check runs.
bool board_wanted(const server_context &ctx) {
    return ctx.status.followers != 0 || stage_worker_busy();
}

void on_refresh_timer(void *) {
    server_context &ctx = *the_ctx;
    ctx.status.timer = 0;
    if (!board_wanted(ctx)) return;
    refresh(ctx);
    // Replies that waited may have gone out meanwhile.
    tell_followers(ctx);
    int timer = ab_loop_add_timeout(status_refresh_ms, on_refresh_timer, nullptr);
    ctx.status.timer = timer > 0 ? timer : 0;
}

void on_soon(void *) {
    server_context &ctx = *the_ctx;
    ctx.status.soon_timer = 0;
    if (ctx.status.followers != 0) refresh(ctx);
}

// A refresh at the next turn of the loop: the changes of one turn (a
// burst of answers, say) make one.
void refresh_soon(server_context &ctx) {
    if (ctx.status.followers == 0 || ctx.status.soon_timer != 0 || the_ctx != &ctx) return;
    int timer = ab_loop_add_timeout(0, on_soon, nullptr);
    ctx.status.soon_timer = timer > 0 ? timer : 0;
}

void start_refresh_timer(server_context &ctx) {
    if (!board_wanted(ctx) || ctx.status.timer != 0 || the_ctx != &ctx) return;
    int timer = ab_loop_add_timeout(status_refresh_ms, on_refresh_timer, nullptr);
    ctx.status.timer = timer > 0 ? timer : 0;
}

void count_followers(server_context &ctx) {
    size_t n = 0;
    for (const auto &[id, client] : ctx.status.clients) n += client.request.follow ? 1 : 0;
    ctx.status.followers = n;
    start_refresh_timer(ctx);
}

void on_board_wakeup(int fd, uint32_t, void *) {
    uint64_t count = 0;
    if (read(fd, &count, sizeof count) < 0) return;
    refresh_soon(*the_ctx);
    start_refresh_timer(*the_ctx);
}

// The registrations of the bundle changed in number.
void on_registrations_changed(const std::string &name, void *ctx) {
    status_offers_changed(*static_cast<server_context *>(ctx), name);
}

int64_t now_us() { return monotonic_ms() * 1000; }

void on_turn(void *);

// The turn timer runs when a request waits: at the first moment one of
// them may be served.
void arm_turn(server_context &ctx, int64_t wait_us) {
    if (ctx.status.turn_timer != 0 || the_ctx != &ctx) return;
    int64_t ms = (wait_us + 999) / 1000;
    int timer = ab_loop_add_timeout(static_cast<uint32_t>(std::min<int64_t>(ms, 60000)),
                                    on_turn, nullptr);
    ctx.status.turn_timer = timer > 0 ? timer : 0;
}

// Forgets the users that have no request waiting and a rested rate.
void forget_rested_users(status_state &status) {
    int64_t now = now_us();
    for (auto it = status.users.begin(); it != status.users.end();)
        it = it->second.waiting.empty() && rate_rested(it->second.rate, now)
                 ? status.users.erase(it)
                 : std::next(it);
}

void serve_request(server_context &ctx, uint64_t id, const uint8_t *data, size_t size);

// Serves the waiting requests whose turn has come, each user's in the
// order they came.
void on_turn(void *) {
    server_context &ctx = *the_ctx;
    status_state &status = ctx.status;
    status.turn_timer = 0;
    std::vector<uid_t> uids;
    for (const auto &[uid, user] : status.users)
        if (!user.waiting.empty()) uids.push_back(uid);
    int64_t next_wait = -1;
    for (uid_t uid : uids) {
        for (;;) {
            // Serving may close connections, which changes the tables.
            auto user = status.users.find(uid);
            if (user == status.users.end() || user->second.waiting.empty()) break;
            uint64_t id = user->second.waiting.front();
            auto client = status.clients.find(id);
            if (client == status.clients.end() || !client->second.has_waiting) {
                user->second.waiting.pop_front();
                continue;
            }
            int64_t wait = 0;
            if (!rate_admit(user->second.rate, ctx.settings.status_request_rate, now_us(),
                            &wait)) {
                next_wait = next_wait < 0 ? wait : std::min(next_wait, wait);
                break;
            }
            user->second.waiting.pop_front();
            std::vector<uint8_t> request = std::move(client->second.waiting);
            client->second.waiting.clear();
            client->second.has_waiting = false;
            serve_request(ctx, id, request.data(), request.size());
        }
    }
    forget_rested_users(status);
    if (next_wait >= 0) arm_turn(ctx, next_wait);
}

void on_packet(connection &conn, const uint8_t *data, size_t size, void *ctx) {
    status_handle_packet(*static_cast<server_context *>(ctx), conn, data, size);
}
void on_connect(connection &conn, void *ctx) {
    status_handle_connect(*static_cast<server_context *>(ctx), conn);
}
void on_close(const connection &conn, void *ctx) {
    status_handle_close(*static_cast<server_context *>(ctx), conn);
}
bool holds_state(const connection &conn, void *ctx) {
    return status_client_follows(*static_cast<server_context *>(ctx), conn);
}

}  // namespace

void status_handle_connect(server_context &ctx, connection &conn) {
    status_client client;
    client.peer = peer_credentials{conn.uid, conn.gid, conn.groups};
    ctx.status.clients[conn.id] = client;
}

void status_handle_close(server_context &ctx, const connection &conn) {
    ctx.status.clients.erase(conn.id);
    auto user = ctx.status.users.find(conn.uid);
    if (user != ctx.status.users.end()) {
        std::deque<uint64_t> &waiting = user->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), conn.id), waiting.end());
    }
    forget_rested_users(ctx.status);
    count_followers(ctx);
}

bool status_client_follows(const server_context &ctx, const connection &conn) {
    auto it = ctx.status.clients.find(conn.id);
    return it != ctx.status.clients.end() && it->second.request.follow;
}

void status_handle_packet(server_context &ctx, connection &conn, const uint8_t *data,
                          size_t size) {
    auto client = ctx.status.clients.find(conn.id);
    if (client == ctx.status.clients.end()) return;
    // Past the user's rate, or behind the user's waiting requests, it waits
    // its turn; a request that waited already is replaced.
    status_user &user = ctx.status.users[conn.uid];
    int64_t wait = 0;
    if (client->second.has_waiting || !user.waiting.empty() ||
        !rate_admit(user.rate, ctx.settings.status_request_rate, now_us(), &wait)) {
        if (!client->second.has_waiting) user.waiting.push_back(conn.id);
        client->second.waiting.assign(data, data + size);
        client->second.has_waiting = true;
        if (wait > 0) arm_turn(ctx, wait);
        log_msg(LOG_DEBUG, "status request of pid %d (uid %u) waits for its turn",
                static_cast<int>(conn.proc.pid), static_cast<unsigned>(conn.uid));
        return;
    }
    serve_request(ctx, conn.id, data, size);
}

namespace {

void serve_request(server_context &ctx, uint64_t id, const uint8_t *data, size_t size) {
    auto client = ctx.status.clients.find(id);
    auto found = ctx.status.peers.connections.find(id);
    if (client == ctx.status.clients.end() || found == ctx.status.peers.connections.end()) return;
    const connection &conn = found->second;
    status_request request;
    std::string why;
    if (!parse_status_request(data, size, &request, &why)) {
        log_msg(LOG_DEBUG, "status request of pid %d refused: %s", static_cast<int>(conn.proc.pid),
                why.c_str());
        send_text(ctx, id, status_error_reply("bad_request", why));
        return;
    }
    if (request.named && !may_see(ctx, client->second, request.bundle)) {
        log_msg(LOG_INFO, "status of bundle %s denied to pid %d (uid %u)",
                log_quote(request.bundle).c_str(), static_cast<int>(conn.proc.pid),
                static_cast<unsigned>(conn.uid));
        send_text(ctx, id,
                  status_error_reply("denied", "the status of this bundle is not yours to see"));
        return;
    }
    if (request.named) refresh_one(ctx, request.bundle);
    else refresh(ctx);
    client = ctx.status.clients.find(id);
    if (client == ctx.status.clients.end()) return;  // closed while others were told
    client->second.request = request;
    client->second.asked = true;
    client->second.told_seq = ctx.status.views.seq;
    const status_client copy = client->second;
    auto known = ctx.status.views.bundles.find(request.bundle);
    if (request.named && (known == ctx.status.views.bundles.end() || !known->second.present)) {
        // Neither registered nor checked: only its versions on the device.
        if (send_text(ctx, id, status_bundle_reply(status_view_unknown(ctx, request.bundle))) !=
                0 ||
            send_text(ctx, id, status_end_reply()) != 0)
            return;
    } else if (send_snapshot(ctx, id, copy) != 0) {
        return;
    }
    count_followers(ctx);
}

}  // namespace

int status_endpoint_start(server_context &ctx, int listen_fd) {
    the_ctx = &ctx;
    status_state &status = ctx.status;
    status.peers.hooks = peer_hooks{on_packet, on_connect, on_close, holds_state, &ctx};
    status.peers.what = "the status socket";
    status.peers.limits.connections_total = ctx.settings.status_max_clients;
    status.peers.limits.connections_per_uid = ctx.settings.status_max_clients_per_uid;
    status.peers.limits.root_connections = ctx.settings.status_root_clients;
    status.peers.limits.idle_timeout_ms = ctx.settings.idle_timeout_ms;
    status.peers.limits.unread_timeout_ms = ctx.settings.status_read_timeout_ms;
    status.peers.limits.outbox_bytes = ctx.settings.outbox_limit;
    ctx.store.on_count_changed = on_registrations_changed;
    ctx.store.hook_ctx = &ctx;
    status.wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (status.wakeup_fd < 0 ||
        ab_loop_add_fd(status.wakeup_fd, EPOLLIN, on_board_wakeup, nullptr) != 0) {
        log_msg(LOG_ERROR, "cannot watch the status board: %s", strerror(errno));
        return -1;
    }
    status_board_set_wakeup(status.wakeup_fd);
    if (peers_listen(status.peers, listen_fd) != 0) {
        log_msg(LOG_ERROR, "cannot watch the status socket");
        return -1;
    }
    return 0;
}

void status_endpoint_stop(server_context &ctx) {
    status_state &status = ctx.status;
    peers_stop_listening(status.peers);
    if (status.timer > 0) ab_loop_cancel_timeout(status.timer);
    if (status.soon_timer > 0) ab_loop_cancel_timeout(status.soon_timer);
    if (status.turn_timer > 0) ab_loop_cancel_timeout(status.turn_timer);
    status.timer = status.soon_timer = status.turn_timer = 0;
    ctx.store.on_count_changed = nullptr;
    ctx.store.hook_ctx = nullptr;
    status_board_set_wakeup(-1);
    if (status.wakeup_fd >= 0) {
        ab_loop_remove_fd(status.wakeup_fd);
        close(status.wakeup_fd);
        status.wakeup_fd = -1;
    }
    peers_close_all(status.peers);
    status.clients.clear();
    status.users.clear();
    status.followers = 0;
}

void status_bundle_changed(server_context &ctx, const std::string &name) {
    status_views_touch(ctx.status.views, name);
    refresh_soon(ctx);
}

void status_offers_changed(server_context &ctx, const std::string &name) {
    status_views_mark(ctx.status.views, name);
    refresh_soon(ctx);
}

void status_check_ended(server_context &ctx, const std::string &name) {
    status_board_check_ends(name);
    status_bundle_changed(ctx, name);
}

}  // namespace ab_server
