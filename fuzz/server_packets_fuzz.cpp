// Fuzz target: the server's handling of its clients' packets, in process.
// A server_context holds up to four connections of three processes and
// three users (socketpair ends; what the server sends is drained and
// dropped), and the input is a script: packets from a connection,
// connections made and closed, the staging jobs run, the loop's timers
// run. The staging jobs run here, on this thread, when the script says
// (stage_worker_fake.cpp), against a small source in a temporary directory
// and the storage under a private /var. After every step: no connection
// holds more unsent bytes than the limit, no process more registrations
// than the limit, and every registration has a valid name and was made by
// a register packet from its own process.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/activation.h"
#include "asset_bundle/linux_platform.h"
#include "core/dispatch.h"
#include "finding.h"
#include "fuzz_connection.h"
#include "fuzz_private_var.h"
#include "fuzz_script.h"
#include "base/log.h"
#include "base/names.h"
#include "core/offers.h"
#include "private_var.h"
#include "core/processes.h"
#include "core/server_context.h"
#include "stage_worker_fake.h"

namespace {

namespace server = ab_server;

constexpr unsigned max_registrations = 8;
constexpr size_t outbox_limit = 4096;

// The peers the script may connect: this process twice (two users), a
// process that has ended, and init.
struct peer_kind {
    bool self;
    pid_t pid;
    uid_t uid;
};
const peer_kind kinds[] = {{true, 0, 0}, {true, 0, 1000}, {false, 999999, 1000}, {false, 1, 2000}};
constexpr size_t kind_count = sizeof kinds / sizeof kinds[0];

enum step : uint8_t { PACKET, CONNECT, DISCONNECT, RUN_JOBS, RUN_TIMERS, STEPS };

std::string source_dir, state_dir;
server::server_context *ctx = nullptr;  // one for the process: timers point into it
uint64_t conn_ids[kind_count];          // 0: not connected
int client_ends[kind_count];

void on_packet(server::connection &conn, const uint8_t *data, size_t size, void *c) {
    server::handle_packet(*static_cast<server::server_context *>(c), conn, data, size);
}
void on_connect(server::connection &conn, void *c) {
    server::handle_connect(*static_cast<server::server_context *>(c), conn);
}
void on_close(const server::connection &conn, void *c) {
    server::handle_disconnect(*static_cast<server::server_context *>(c), conn);
    for (size_t i = 0; i < kind_count; ++i)
        if (conn_ids[i] == conn.id) {
            conn_ids[i] = 0;
            close(client_ends[i]);
            client_ends[i] = -1;
        }
}
bool holds_state(const server::connection &conn, void *c) {
    return server::process_holds_state(*static_cast<server::server_context *>(c), conn.proc);
}

server::process_key process_of(size_t kind) {
    server::process_key proc;
    proc.pid = kinds[kind].self ? getpid() : kinds[kind].pid;
    if (!server::read_process_start_time(proc.pid, &proc.start_time)) proc.start_time = 7;
    return proc;
}

void write_source_version(const std::string &name, const std::string &version) {
    const std::string dir = source_dir + "/" + name + "/" + version;
    test_support::write_file(dir + "/asset_bundle.mf",
                             "content_version: " + version + "\ntype_version: 1\ntype_id: t\n");
    test_support::write_file(dir + "/data/payload.txt", "payload\n");
}

void connect(size_t kind) {
    if (conn_ids[kind] != 0) return;
    server::connection &conn =
        fuzz_connect(ctx->peers, process_of(kind), kinds[kind].uid, &client_ends[kind]);
    conn_ids[kind] = conn.id;
    on_connect(conn, ctx);
}

void drain_replies() {
    char buf[2048];
    for (int fd : client_ends)
        if (fd >= 0)
            while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
            }
}

void run_timers() {
    for (int i = 0; i < 4 && ab_loop_dispatch_wait(i == 0 ? 0 : 1) > 0; ++i) {
    }
}

void run_jobs() {
    if (server::fake_stage_worker_run_all()) {
        server::prune_waiting_bundles(*ctx);
        server::serve_waiting_check(*ctx);
    }
}

bool has_register(const std::vector<uint8_t> &packet, const std::string &name) {
    const std::string bytes(packet.begin(), packet.end());
    return bytes.find(name) != std::string::npos;
}

void check_invariants() {
    FUZZ_REQUIRE(ctx->peers.connections.size() <= kind_count, "connections out of nowhere");
    for (const auto &[id, conn] : ctx->peers.connections)
        FUZZ_REQUIRE(conn.outbox_bytes <= outbox_limit, "an outbox past its limit");
    std::map<server::process_key, unsigned> per_process;
    for (const auto &[key, reg] : ctx->store.entries) {
        FUZZ_REQUIRE(server::is_valid_bundle_name(reg.bundle_name, nullptr),
                     "a registration with an invalid name");
        FUZZ_REQUIRE(key.first == reg.proc && key.second == reg.bundle_name,
                     "a registration under another key");
        FUZZ_REQUIRE(++per_process[reg.proc] <= max_registrations,
                     "a process holds more registrations than the limit");
    }
}

void reset() {
    for (size_t i = 0; i < kind_count; ++i)
        if (conn_ids[i] != 0) server::peers_close(ctx->peers, conn_ids[i]);
    server::fake_stage_worker_drop_all();
    for (int i = 0; i < 3 && !ctx->departed.empty(); ++i) run_timers();
    server::journal_write_now(ctx->journal);
    if (ctx->journal.fd >= 0) close(ctx->journal.fd);
    ctx->journal.fd = -1;
    FUZZ_REQUIRE(ctx->departed.empty(), "a departure timer that never fires");
}

void start() {
    std::filesystem::remove_all(state_dir);
    std::filesystem::create_directories(state_dir);
    std::filesystem::remove_all("/var/asset_bundle");
    *ctx = server::server_context{};
    ctx->settings.source_dir = source_dir;
    ctx->settings.state_dir = state_dir;
    ctx->settings.reconnect_grace_ms = 0;
    ctx->settings.reregister_window_ms = 0;
    ctx->settings.max_registrations_per_process = max_registrations;
    ctx->settings.outbox_limit = outbox_limit;
    server::policy_rule everyone;
    ctx->settings.policy.register_rules = {everyone};
    ctx->settings.policy.check_rules = {everyone};
    ctx->settings.policy.activate_rules = {everyone};
    ctx->peers.limits.outbox_bytes = outbox_limit;
    ctx->peers.hooks = server::peer_hooks{on_packet, on_connect, on_close, holds_state, ctx};
    server::start_registrations(*ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    enter_private_var_or_exit();
    const std::string temp = test_support::make_temp_dir("server-packets-fuzz");
    std::atexit([] { test_support::remove_tree(std::filesystem::path(source_dir).parent_path()); });
    source_dir = temp + "/source";
    state_dir = temp + "/state";
    write_source_version("maps", "1.0");
    write_source_version("maps", "2.0");
    write_source_version("sky", "7");
    ctx = new server::server_context;
    for (size_t i = 0; i < kind_count; ++i) client_ends[i] = -1;
    server::log_set_level(server::LOG_ERROR);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static server::log_budget budget;
    server::log_charge charge(&budget);
    fuzz_script::reader in(data, size);
    start();
    while (!in.done()) {
        const uint8_t what = in.byte() % STEPS;
        const size_t kind = in.byte() % kind_count;
        switch (what) {
        case PACKET: {
            const std::vector<uint8_t> packet = in.bytes(1024);
            if (conn_ids[kind] == 0) break;
            const server::process_key proc = process_of(kind);
            const auto before = ctx->store.entries;
            server::handle_packet(*ctx, ctx->peers.connections.at(conn_ids[kind]), packet.data(),
                                  packet.size());
            for (const auto &[key, reg] : ctx->store.entries)
                if (before.count(key) == 0)
                    FUZZ_REQUIRE(reg.proc == proc && has_register(packet, reg.bundle_name),
                                 "a registration no register packet of its process made: " +
                                     reg.bundle_name);
            break;
        }
        case CONNECT: connect(kind); break;
        case DISCONNECT:
            if (conn_ids[kind] != 0) server::peers_close(ctx->peers, conn_ids[kind]);
            break;
        case RUN_JOBS: run_jobs(); break;
        case RUN_TIMERS: run_timers(); break;
        }
        drain_replies();
        check_invariants();
    }
    reset();
    return 0;
}
