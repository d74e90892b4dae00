// Fuzz target: the status endpoint's handling of its clients, in process.
// The endpoint serves a status socket with up to three
// connections (root, and twice a user that may register only "maps*"
// bundles; socketpair ends), and the input is a script: request packets of
// any bytes, connections made and closed, registrations of a few bundles
// made and dropped, the staging worker's phases and progress put on the
// board, and the loop's timers run. After every step each packet a client
// got is one JSON object of a known type, the user is never shown a bundle
// it may not register, a served request ends with "end" or "error" (one
// past the user's rate waits its turn, once), no outbox passes its limit,
// and the removals and marks kept stay bounded.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "base/log.h"
#include "base/settings.h"
#include "core/registrations.h"
#include "finding.h"
#include "fuzz_connection.h"
#include "fuzz_private_var.h"
#include "fuzz_script.h"
#include "private_var.h"
#include "status/status_board.h"
#include "status/status_endpoint.h"
#include "status_facts.h"

namespace {

namespace server = ab_server;
using json = nlohmann::json;

constexpr size_t outbox_limit = 8192;
const char *const names[] = {"maps", "maps-hd", "sky", "fonts\xff"};
constexpr size_t name_count = sizeof names / sizeof names[0];
const uid_t uids[] = {0, 1000, 1000};
constexpr size_t client_count = sizeof uids / sizeof uids[0];

enum step : uint8_t { REQUEST, CONNECT, DISCONNECT, REGISTER, UNREGISTER, WORK, TIMERS, STEPS };

// One endpoint for the process: its timers point into it.
struct fuzzed_endpoint {
    server::server_settings settings;
    server::status_endpoint status;
    owned_status_facts facts{&status};
};
fuzzed_endpoint *ctx = nullptr;
uint64_t conn_ids[client_count];  // 0: not connected
int client_ends[client_count];
bool awaiting_end[client_count];  // a request went out and its end has not come

void connect(size_t i) {
    if (conn_ids[i] != 0) return;
    server::process_key proc;
    proc.pid = getpid();
    server::connection &conn = fuzz_connect(ctx->status.peers, proc, uids[i], &client_ends[i]);
    conn_ids[i] = conn.id;
    awaiting_end[i] = false;
    server::status_handle_connect(ctx->status, conn);
}

void on_closed(size_t i) {
    if (client_ends[i] >= 0) close(client_ends[i]);
    client_ends[i] = -1;
    conn_ids[i] = 0;
}

void disconnect(size_t i) {
    if (conn_ids[i] == 0) return;
    server::peers_close(ctx->status.peers, conn_ids[i]);
    on_closed(i);
}

void check_replies(size_t i) {
    if (client_ends[i] < 0) return;
    char packet[65536];
    for (;;) {
        ssize_t n = recv(client_ends[i], packet, sizeof packet, MSG_DONTWAIT);
        if (n <= 0) break;
        json reply = json::parse(packet, packet + n, nullptr, false);
        FUZZ_REQUIRE(reply.is_object() && reply.contains("type"), "a reply that is no object");
        const std::string type = reply["type"];
        FUZZ_REQUIRE(type == "bundle" || type == "removed" || type == "end" || type == "reset" ||
                         type == "error",
                     "a reply of an unknown type: " + type);
        if (type == "end" || type == "error") awaiting_end[i] = false;
        if (type == "bundle" && uids[i] != 0) {
            const std::string name = reply["bundle"];
            FUZZ_REQUIRE(name.rfind("maps", 0) == 0, "a user shown a bundle it may not see: " + name);
        }
    }
}

void run_timers() {
    for (int i = 0; i < 3 && ab_loop_dispatch_wait(i == 0 ? 0 : 1) > 0; ++i) {
    }
}

void work(fuzz_script::reader &in, const std::string &name) {
    switch (in.byte() % 6) {
        case 0: server::status_board_check_begins(name); break;
        case 1: server::status_check_ended(ctx->status, name); break;
        default: {
            server::status_work_scope scope({name});
            uint8_t what = in.byte();
            if (what % 4 == 0) server::status_work_download_begins(in.byte(), in.u16());
            else if (what % 4 == 1) server::status_work_arrived(in.u16());
            else if (what % 4 == 2) server::status_work_verifying(what & 0x10);
            else server::log_msg(server::LOG_WARNING, "fuzzed %s", in.text(64).c_str());
        }
    }
}

void check_invariants() {
    for (const auto &[id, conn] : ctx->status.peers.connections)
        FUZZ_REQUIRE(conn.outbox_bytes <= outbox_limit, "an outbox past its limit");
    FUZZ_REQUIRE(ctx->status.views.removed <= server::status_removals_kept,
                 "removals kept without bound");
    size_t followers = 0;
    for (const auto &[id, client] : ctx->status.clients) followers += client.request.follow;
    FUZZ_REQUIRE(followers == ctx->status.followers, "the followers miscounted");
    size_t waiting = 0;
    for (const auto &[uid, user] : ctx->status.users) waiting += user.waiting.size();
    for (const auto &[id, client] : ctx->status.clients) waiting -= client.has_waiting;
    FUZZ_REQUIRE(waiting == 0, "a waiting request not in its user's turn, or twice");
    FUZZ_REQUIRE(ctx->status.views.marked.size() <= server::status_marks_kept,
                 "bundles marked without bound");
}

void reset() {
    for (size_t i = 0; i < client_count; ++i) disconnect(i);
    server::store_clear(ctx->facts.store);
    run_timers();
    server::status_board_clear();
    ctx->status.views = server::status_views{};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_private_var_or_exit();
    const std::string dir = test_support::make_temp_dir("status-requests-fuzz");
    ctx = new fuzzed_endpoint;
    ctx->settings.outbox_limit = outbox_limit;
    ctx->settings.idle_timeout_ms = 0;
    // Low, so that requests also wait their turn.
    ctx->settings.status_request_rate = 4;
    std::string why;
    if (!server::policy_add_rule(ctx->settings.policy, server::policy_action::register_bundle,
                                 "user:1000 maps*", &why))
        std::abort();
    // A listener of its own, so that the endpoint runs as in the server.
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s/s", dir.c_str());
    if (bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0 ||
        server::status_endpoint_start(ctx->status, ctx->settings, ctx->facts, listener) != 0)
        std::abort();
    for (size_t i = 0; i < client_count; ++i) client_ends[i] = -1;
    server::log_set_level(server::LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static server::log_budget budget;
    server::log_charge charge(&budget);
    fuzz_script::reader in(data, size);
    while (!in.done()) {
        const uint8_t what = in.byte() % STEPS;
        const uint8_t which = in.byte();
        const size_t client = which % client_count;
        const std::string name = names[which % name_count];
        switch (what) {
            case REQUEST: {
                const std::vector<uint8_t> packet = in.bytes(1100);
                if (conn_ids[client] == 0) break;
                awaiting_end[client] = true;
                server::status_handle_packet(
                    ctx->status, ctx->status.peers.connections.at(conn_ids[client]),
                    packet.data(), packet.size());
                if (ctx->status.peers.connections.count(conn_ids[client]) == 0) on_closed(client);
                break;
            }
            case CONNECT: connect(client); break;
            case DISCONNECT: disconnect(client); break;
            case REGISTER: {
                server::registration reg;
                reg.proc.pid = static_cast<pid_t>(100 + which % 3);
                reg.bundle_name = name;
                server::store_put(ctx->facts.store, reg);
                break;
            }
            case UNREGISTER:
                server::store_remove(ctx->facts.store,
                                     server::process_key{static_cast<pid_t>(100 + which % 3), 0},
                                     name);
                break;
            case WORK: work(in, name); break;
            case TIMERS: run_timers(); break;
        }
        for (size_t i = 0; i < client_count; ++i) {
            if (conn_ids[i] != 0 && ctx->status.peers.connections.count(conn_ids[i]) == 0)
                on_closed(i);
            bool asked = awaiting_end[i] && what == REQUEST && i == client;
            check_replies(i);
            // A request is answered at once, to its end (unless its outbox
            // is full or it waits for its turn).
            if (asked && conn_ids[i] != 0 &&
                ctx->status.peers.connections.at(conn_ids[i]).outbox.empty() &&
                !ctx->status.clients.at(conn_ids[i]).has_waiting)
                FUZZ_REQUIRE(!awaiting_end[i], "a request without its end");
        }
        check_invariants();
    }
    reset();
    return 0;
}
