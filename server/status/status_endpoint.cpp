/*
 * Answers requests on the status socket from the event loop, and keeps clients that follow up to
 * date. A packet is either admitted by its user's rate or stored until on_turn; serve_request then
 * parses it, asks the policy, refreshes the views and sends a snapshot. Later changes reach
 * followers through tell_followers, which compares each client's told_seq with the sequence number
 * of the views. A failed send closes the connection and erases its client, so code that goes on
 * after a send or a refresh must find the client again by id.
 */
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
#include "status/status_board.h"

namespace ab_server {

namespace {

// The functions that add timers do nothing for an endpoint other than this one, because the
// callbacks would act on the wrong tables.
status_endpoint *the_endpoint = nullptr;  // for the timers' and the eventfd's callbacks

// Seeing a bundle takes the same permission as registering it, judged by the credentials copied
// when the client connected. The policy is asked at each send, so a change of it also affects
// clients that already follow.
bool may_see(const status_endpoint &ep, const status_client &client, const std::string &name) {
    return policy_allows(ep.settings->policy, client.peer, policy_action::register_bundle, name);
}

bool wants(const status_client &client, const std::string &name) {
    return !client.request.named || client.request.bundle == name;
}

// 0, or -1 when the connection failed or went past its outbox limit (it is
// closed then, and its client forgotten).
int send_text(status_endpoint &ep, uint64_t id, const std::string &text) {
    return peers_send_bytes(ep.peers, id, reinterpret_cast<const uint8_t *>(text.data()),
                            text.size());
}

// Every bundle the client asked for and may see, then the end.
int send_snapshot(status_endpoint &ep, uint64_t id, const status_client &client) {
    const std::map<std::string, status_entry> &bundles = ep.views.bundles;
    // An entry that is absent or hidden counts as sent, so the snapshot goes on; only a failed
    // send ends it.
    auto send_entry = [&](const std::string &name, const status_entry &entry) {
        if (!entry.present || !may_see(ep, client, name)) return 0;
        return send_text(ep, id, status_bundle_reply(entry.view));
    };
    if (client.request.named) {
        auto it = bundles.find(client.request.bundle);
        if (it != bundles.end() && send_entry(it->first, it->second) != 0) return -1;
    } else {
        for (const auto &[name, entry] : bundles)
            if (send_entry(name, entry) != 0) return -1;
    }
    // Sent even when no bundle matched, so that the client can tell an empty answer from one still
    // on its way.
    return send_text(ep, id, status_end_reply());
}

// Sends the follower what changed since it was last told, unless replies
// still wait for it: then they are folded, and sent once it reads.
void tell_follower(status_endpoint &ep, uint64_t id) {
    auto client = ep.clients.find(id);
    auto conn = ep.peers.connections.find(id);
    if (client == ep.clients.end() || !client->second.request.follow ||
        conn == ep.peers.connections.end() || !conn->second.outbox.empty())
        return;
    status_views &views = ep.views;
    uint64_t upto = views.seq;
    // A copy, since a failed send erases the client that the iterator points to.
    status_client copy = client->second;
    // With forgotten at 40, a client told up to 35 may still show bundles that are gone, so it
    // gets a reset and a full snapshot. One told up to 40 gets just the entries from 41 on.
    if (copy.told_seq < views.forgotten) {
        // It missed removals that are forgotten: it starts afresh.
        if (send_text(ep, id, status_reset_reply()) != 0 || send_snapshot(ep, id, copy) != 0)
            return;
    } else {
        for (auto at = views.by_seq.upper_bound(copy.told_seq); at != views.by_seq.end(); ++at) {
            const std::string name = at->second;
            // The present view is sent, not the state at the time of the change. at() throws on a
            // name it does not find, so by_seq and bundles must be kept in step.
            const status_entry &entry = views.bundles.at(name);
            if (!wants(copy, name) || !may_see(ep, copy, name)) continue;
            std::string text =
                entry.present ? status_bundle_reply(entry.view) : status_removed_reply(name);
            if (send_text(ep, id, text) != 0) return;
        }
    }
    // told_seq moves on even when nothing was sent: what was skipped is not for this client, and
    // need not be looked at again.
    client = ep.clients.find(id);
    if (client != ep.clients.end()) client->second.told_seq = upto;
}

void tell_followers(status_endpoint &ep) {
    // The ids are collected first, because telling a follower may erase it from the table being
    // walked.
    std::vector<uint64_t> ids;
    for (const auto &[id, client] : ep.clients)
        if (client.request.follow) ids.push_back(id);
    for (uint64_t id : ids) tell_follower(ep, id);
    // The slowest follower sets the limit: with the views at 25 and followers at 12 and 20, the
    // result is 12. Without followers it is the newest number.
    uint64_t told = ep.views.seq;
    for (const auto &[id, client] : ep.clients)
        if (client.request.follow) told = std::min(told, client.told_seq);
    status_views_forget(ep.views, told);
}

void refresh(status_endpoint &ep) {
    status_views_refresh(*ep.facts, ep.views, [&ep] { tell_followers(ep); });
}

void refresh_one(status_endpoint &ep, const std::string &name) {
    status_views_refresh_one(*ep.facts, ep.views, name, [&ep] { tell_followers(ep); });
}

// The board is read while someone follows, and while a check runs.
bool board_wanted(const status_endpoint &ep) {
    return ep.followers != 0 || status_board_checking();
}

void on_refresh_timer(void *) {
    status_endpoint &ep = *the_endpoint;
    ep.timer = 0;
    // Without a follower or a running check the timer is not set again; start_refresh_timer starts
    // it when one appears.
    if (!board_wanted(ep)) return;
    refresh(ep);
    // Replies that waited may have gone out meanwhile.
    tell_followers(ep);
    int timer = ab_loop_add_timeout(status_refresh_ms, on_refresh_timer, nullptr);
    ep.timer = timer > 0 ? timer : 0;
}

void on_soon(void *) {
    status_endpoint &ep = *the_endpoint;
    // Cleared before the refresh, so that a change noted from here on can ask for another turn.
    // The followers are checked again because they may have left since the timer was set.
    ep.soon_timer = 0;
    if (ep.followers != 0) refresh(ep);
}

// A refresh at the next turn of the loop: the changes of one turn (a
// burst of answers, say) make one.
void refresh_soon(status_endpoint &ep) {
    // Without followers nothing is lost by not refreshing, as serve_request refreshes before it
    // answers.
    if (ep.followers == 0 || ep.soon_timer != 0 || the_endpoint != &ep) return;
    int timer = ab_loop_add_timeout(0, on_soon, nullptr);
    ep.soon_timer = timer > 0 ? timer : 0;
}

void start_refresh_timer(status_endpoint &ep) {
    if (!board_wanted(ep) || ep.timer != 0 || the_endpoint != &ep) return;
    int timer = ab_loop_add_timeout(status_refresh_ms, on_refresh_timer, nullptr);
    // A timer that could not be added leaves 0 here, so the next call tries again.
    ep.timer = timer > 0 ? timer : 0;
}

// Counts afresh, since a new request can turn following on or off as well as a close. It has to
// run after each such change, because the refresh timer depends on the number.
void count_followers(status_endpoint &ep) {
    size_t n = 0;
    for (const auto &[id, client] : ep.clients) n += client.request.follow ? 1 : 0;
    ep.followers = n;
    start_refresh_timer(ep);
}

void on_board_wakeup(int fd, uint32_t, void *) {
    uint64_t count = 0;
    // Reading sets the eventfd's counter back to 0; otherwise the loop would report it again at
    // once. The count itself does not matter, as several wakeups are met by one refresh.
    if (read(fd, &count, sizeof count) < 0) return;
    refresh_soon(*the_endpoint);
    // Needed besides refresh_soon, which does nothing without followers, while a running check
    // wants the board read anyway.
    start_refresh_timer(*the_endpoint);
}

int64_t now_us() { return monotonic_ms() * 1000; }

void on_turn(void *);

// The turn timer runs when a request waits: at the first moment one of
// them may be served.
void arm_turn(status_endpoint &ep, int64_t wait_us) {
    if (ep.turn_timer != 0 || the_endpoint != &ep) return;
    // Rounded up, so that the timer does not fire before the token is due: 1500 us gives 2 ms, and
    // 1 us gives 1 ms, not 0. After the cap of 60000 ms on_turn finds the request still early and
    // sets the timer again.
    int64_t ms = (wait_us + 999) / 1000;
    int timer = ab_loop_add_timeout(static_cast<uint32_t>(std::min<int64_t>(ms, 60000)),
                                    on_turn, nullptr);
    ep.turn_timer = timer > 0 ? timer : 0;
}

// Forgets the users that have no request waiting and a rested rate.
void forget_rested_users(status_endpoint &ep) {
    // A rested user is no different from a new one, so dropping the entry loses nothing. One that
    // is not rested must stay, or reconnecting would give it a fresh allowance.
    int64_t now = now_us();
    for (auto it = ep.users.begin(); it != ep.users.end();)
        it = it->second.waiting.empty() && rate_rested(it->second.rate, now)
                 ? ep.users.erase(it)
                 : std::next(it);
}

void serve_request(status_endpoint &ep, uint64_t id, const uint8_t *data, size_t size);

// Serves the waiting requests whose turn has come, each user's in the
// order they came.
void on_turn(void *) {
    status_endpoint &ep = *the_endpoint;
    ep.turn_timer = 0;
    std::vector<uid_t> uids;
    for (const auto &[uid, user] : ep.users)
        if (!user.waiting.empty()) uids.push_back(uid);
    int64_t next_wait = -1;
    for (uid_t uid : uids) {
        for (;;) {
            // Serving may close connections, which changes the tables.
            auto user = ep.users.find(uid);
            if (user == ep.users.end() || user->second.waiting.empty()) break;
            uint64_t id = user->second.waiting.front();
            auto client = ep.clients.find(id);
            // The client is gone or has nothing stored: its place is dropped without spending any
            // of the user's rate.
            if (client == ep.clients.end() || !client->second.has_waiting) {
                user->second.waiting.pop_front();
                continue;
            }
            int64_t wait = 0;
            // The request leaves the queue only once admitted, so a refused one stays in front and
            // the user's order holds.
            if (!rate_admit(user->second.rate, ep.settings->status_request_rate, now_us(),
                            &wait)) {
                // The shortest wait of the users decides: 300 and 120 give 120.
                next_wait = next_wait < 0 ? wait : std::min(next_wait, wait);
                break;
            }
            user->second.waiting.pop_front();
            // Moved out of the client first, since serving may erase the client while the bytes
            // are still being read.
            std::vector<uint8_t> request = std::move(client->second.waiting);
            client->second.waiting.clear();
            client->second.has_waiting = false;
            serve_request(ep, id, request.data(), request.size());
        }
    }
    forget_rested_users(ep);
    if (next_wait >= 0) arm_turn(ep, next_wait);
}

void on_packet(connection &conn, const uint8_t *data, size_t size, void *ctx) {
    status_handle_packet(*static_cast<status_endpoint *>(ctx), conn, data, size);
}
void on_connect(connection &conn, void *ctx) {
    status_handle_connect(*static_cast<status_endpoint *>(ctx), conn);
}
void on_close(const connection &conn, void *ctx) {
    status_handle_close(*static_cast<status_endpoint *>(ctx), conn);
}
bool holds_state(const connection &conn, void *ctx) {
    return status_client_follows(*static_cast<status_endpoint *>(ctx), conn);
}

}  // namespace

void status_handle_connect(status_endpoint &ep, connection &conn) {
    // The entry must exist before the first packet, because status_handle_packet drops packets of
    // an id without one.
    status_client client;
    client.peer = peer_credentials{conn.uid, conn.gid, conn.groups};
    ep.clients[conn.id] = client;
}

void status_handle_close(status_endpoint &ep, const connection &conn) {
    // Erased before the recount below, so that a follower that leaves is no longer counted. This
    // also runs in the middle of a send that fails.
    ep.clients.erase(conn.id);
    auto user = ep.users.find(conn.uid);
    if (user != ep.users.end()) {
        std::deque<uint64_t> &waiting = user->second.waiting;
        waiting.erase(std::remove(waiting.begin(), waiting.end(), conn.id), waiting.end());
    }
    forget_rested_users(ep);
    count_followers(ep);
}

bool status_client_follows(const status_endpoint &ep, const connection &conn) {
    auto it = ep.clients.find(conn.id);
    return it != ep.clients.end() && it->second.request.follow;
}

void status_handle_packet(status_endpoint &ep, connection &conn, const uint8_t *data,
                          size_t size) {
    auto client = ep.clients.find(conn.id);
    if (client == ep.clients.end()) return;
    // Past the user's rate, or behind the user's waiting requests, it waits
    // its turn; a request that waited already is replaced.
    status_user &user = ep.users[conn.uid];
    int64_t wait = 0;
    // rate_admit comes last because it spends a token when it agrees; it is not asked while an
    // earlier request of the user is ahead.
    if (client->second.has_waiting || !user.waiting.empty() ||
        !rate_admit(user.rate, ep.settings->status_request_rate, now_us(), &wait)) {
        // An id is queued once: a request that replaces another keeps the place of the first.
        if (!client->second.has_waiting) user.waiting.push_back(conn.id);
        client->second.waiting.assign(data, data + size);
        client->second.has_waiting = true;
        // wait is still 0 when the request merely queued behind others; the timer set for those
        // serves it too.
        if (wait > 0) arm_turn(ep, wait);
        log_msg(LOG_DEBUG, "status request of pid %d (uid %u) waits for its turn",
                static_cast<int>(conn.proc.pid), static_cast<unsigned>(conn.uid));
        return;
    }
    serve_request(ep, conn.id, data, size);
}

namespace {

void serve_request(status_endpoint &ep, uint64_t id, const uint8_t *data, size_t size) {
    auto client = ep.clients.find(id);
    auto found = ep.peers.connections.find(id);
    if (client == ep.clients.end() || found == ep.peers.connections.end()) return;
    const connection &conn = found->second;
    status_request request;
    std::string why;
    if (!parse_status_request(data, size, &request, &why)) {
        log_msg(LOG_DEBUG, "status request of pid %d refused: %s", static_cast<int>(conn.proc.pid),
                why.c_str());
        // The connection stays open, and an earlier request that is being followed stays in force.
        send_text(ep, id, status_error_reply("bad_request", why));
        return;
    }
    // Decided before the views are read, so the answer is the same whether the bundle exists or
    // not.
    if (request.named && !may_see(ep, client->second, request.bundle)) {
        log_msg(LOG_INFO, "status of bundle %s denied to pid %d (uid %u)",
                log_quote(request.bundle).c_str(), static_cast<int>(conn.proc.pid),
                static_cast<unsigned>(conn.uid));
        send_text(ep, id,
                  status_error_reply("denied", "the status of this bundle is not yours to see"));
        return;
    }
    if (request.named) refresh_one(ep, request.bundle);
    else refresh(ep);
    client = ep.clients.find(id);
    if (client == ep.clients.end()) return;  // closed while others were told
    client->second.request = request;
    client->second.asked = true;
    // The snapshot below shows the views as they are at this number, so a follower is told only of
    // later changes.
    client->second.told_seq = ep.views.seq;
    const status_client copy = client->second;
    auto known = ep.views.bundles.find(request.bundle);
    if (request.named && (known == ep.views.bundles.end() || !known->second.present)) {
        // Neither registered nor checked: only its versions on the device.
        const bundle_view unknown = status_view_unknown(*ep.facts, request.bundle);
        if (send_text(ep, id, status_bundle_reply(unknown)) != 0 ||
            send_text(ep, id, status_end_reply()) != 0)
            return;
    } else if (send_snapshot(ep, id, copy) != 0) {
        return;
    }
    // The returns above for a failed send need no recount, since status_handle_close has made it.
    count_followers(ep);
}

// The bounds of the status socket's connections.
peer_limits status_limits(const server_settings &settings) {
    peer_limits limits;
    limits.connections_total = settings.status_max_clients;
    limits.connections_per_uid = settings.status_max_clients_per_uid;
    limits.root_connections = settings.status_root_clients;
    limits.idle_timeout_ms = settings.idle_timeout_ms;
    limits.unread_timeout_ms = settings.status_read_timeout_ms;
    limits.outbox_bytes = settings.outbox_limit;
    return limits;
}

}  // namespace

void status_endpoint_settings_changed(status_endpoint &ep) {
    // The settings are held by pointer, so new values are seen without help; only the limits were
    // copied and need setting again. Before the start the pointer is null and there is nothing to
    // update.
    if (ep.settings != nullptr) peers_set_limits(ep.peers, status_limits(*ep.settings));
}

// Both settings and facts are kept as pointers and must outlive the endpoint's use. After -1 the
// eventfd may be open; status_endpoint_stop closes it.
int status_endpoint_start(status_endpoint &ep, const server_settings &settings,
                          const bundle_facts &facts, int listen_fd) {
    the_endpoint = &ep;
    ep.settings = &settings;
    ep.facts = &facts;
    ep.peers.hooks = peer_hooks{on_packet, on_connect, on_close, holds_state, &ep};
    ep.peers.what = "the status socket";
    ep.peers.limits = status_limits(settings);
    // Non-blocking, so that a read with the counter at 0 returns instead of holding up the loop.
    ep.wakeup_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (ep.wakeup_fd < 0 ||
        ab_loop_add_fd(ep.wakeup_fd, EPOLLIN, on_board_wakeup, nullptr) != 0) {
        log_msg(LOG_ERROR, "cannot watch the status board: %s", strerror(errno));
        return -1;
    }
    status_board_set_wakeup(ep.wakeup_fd);
    if (peers_listen(ep.peers, listen_fd) != 0) {
        log_msg(LOG_ERROR, "cannot watch the status socket");
        return -1;
    }
    return 0;
}

void status_endpoint_stop(status_endpoint &ep) {
    peers_stop_listening(ep.peers);
    if (ep.timer > 0) ab_loop_cancel_timeout(ep.timer);
    if (ep.soon_timer > 0) ab_loop_cancel_timeout(ep.soon_timer);
    if (ep.turn_timer > 0) ab_loop_cancel_timeout(ep.turn_timer);
    ep.timer = ep.soon_timer = ep.turn_timer = 0;
    // The board gives up the descriptor before it is closed, because its number can then go to
    // another file.
    status_board_set_wakeup(-1);
    if (ep.wakeup_fd >= 0) {
        ab_loop_remove_fd(ep.wakeup_fd);
        close(ep.wakeup_fd);
        ep.wakeup_fd = -1;
    }
    peers_close_all(ep.peers);
    ep.clients.clear();
    ep.users.clear();
    ep.followers = 0;
}

void status_bundle_changed(status_endpoint &ep, const std::string &name) {
    status_views_mark(ep.views, name);
    refresh_soon(ep);
}

void status_check_ended(status_endpoint &ep, const std::string &name) {
    // The board comes first, so that the refresh asked for next reads the check as ended.
    status_board_check_ends(name);
    status_bundle_changed(ep, name);
}

}  // namespace ab_server
