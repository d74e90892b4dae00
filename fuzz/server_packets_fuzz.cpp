// Fuzz target: the server's handling of its clients' packets, in process.
// A server_context holds up to four connections of three processes and
// three users (socketpair ends; what the server sends is drained and
// dropped), and the input is a script: packets from a connection,
// connections made and closed, the staging jobs run, the loop's timers
// run. The check worker's and the storage writer's jobs run here, on this
// thread, when the script says (inline_jobs.h), against a small source in a
// temporary directory and the storage under a private /var. After every step: no connection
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

#include <memory>

#include "asset_bundle/linux_platform.h"
#include "base/log.h"
#include "base/names.h"
#include "core/dispatch.h"
#include "core/processes.h"
#include "core/server_core.h"
#include "finding.h"
#include "fuzz_connection.h"
#include "fuzz_private_var.h"
#include "fuzz_script.h"
#include "inline_jobs.h"
#include "private_var.h"
#include "sources/configured_source.h"
#include "storage/storage_writer.h"

namespace {

namespace server = ab_server;

// Given to the server as its setting in start() and checked again in check_invariants(), so both
// sides share one number.
constexpr unsigned max_registrations = 8;
constexpr size_t outbox_limit = 4096;

// The peers the script may connect: this process twice (two users), a
// process that has ended, and init.
struct peer_kind {
    // When set, process_of() takes getpid() and ignores the pid field.
    bool self;
    pid_t pid;
    uid_t uid;
};
// The index into this table is also the slot in conn_ids and client_ends. The first two entries
// give the same process key under different users, so their registrations count together against
// one process limit.
const peer_kind kinds[] = {{true, 0, 0}, {true, 0, 1000}, {false, 999999, 1000}, {false, 1, 2000}};
constexpr size_t kind_count = sizeof kinds / sizeof kinds[0];

// STEPS is the count the script's byte is reduced by, so a new step goes before it.
enum step : uint8_t { PACKET, CONNECT, DISCONNECT, RUN_JOBS, RUN_TIMERS, STEPS };

std::string source_dir, state_dir;

// One server for the process (timers point into it), made anew for each input.
struct fuzzed_server {
    // The order of the members matters: storage is built on writer_jobs and core on those above
    // it, and destruction runs in reverse, core first.
    server::server_settings settings;
    inline_jobs worker, writer_jobs;
    server::storage_writer storage{writer_jobs, false};
    std::unique_ptr<server::content_source> source;
    server::status_endpoint status;
    std::unique_ptr<server::server_core> core;
};
fuzzed_server *the_server = nullptr;
server::server_core *ctx = nullptr;
uint64_t conn_ids[kind_count];          // 0: not connected
int client_ends[kind_count];

// The script's packets do not come through this hook: the PACKET step calls handle_packet itself.
void on_packet(server::connection &conn, const uint8_t *data, size_t size, void *c) {
    server::handle_packet(*static_cast<server::server_core *>(c), conn, data, size);
}
void on_connect(server::connection &conn, void *c) {
    server::handle_connect(*static_cast<server::server_core *>(c), conn);
}
// Frees the slot whichever side closed the connection, so that connect() can fill it again and
// drain_replies() skips it.
void on_close(const server::connection &conn, void *c) {
    server::handle_disconnect(*static_cast<server::server_core *>(c), conn);
    for (size_t i = 0; i < kind_count; ++i)
        if (conn_ids[i] == conn.id) {
            conn_ids[i] = 0;
            close(client_ends[i]);
            client_ends[i] = -1;
        }
}
bool holds_state(const server::connection &conn, void *c) {
    return server::process_holds_state(*static_cast<server::server_core *>(c), conn.proc);
}

server::process_key process_of(size_t kind) {
    server::process_key proc;
    proc.pid = kinds[kind].self ? getpid() : kinds[kind].pid;
    // A process whose start time cannot be read gets a fixed one, so that repeated calls give
    // equal keys, which the PACKET step's comparison relies on.
    if (!server::read_process_start_time(proc.pid, &proc.start_time)) proc.start_time = 7;
    return proc;
}

// Lays out one version as the source holds it, for example maps/1.0 with its manifest and a single
// data file.
void write_source_version(const std::string &name, const std::string &version) {
    const std::string dir = source_dir + "/" + name + "/" + version;
    test_support::write_file(dir + "/asset_bundle.mf",
                             "content_version: " + version + "\ntype_version: 1\ntype_id: t\n");
    test_support::write_file(dir + "/data/payload.txt", "payload\n");
}

void connect(size_t kind) {
    // A slot in use is left alone; filling it again would lose the open client end and the id.
    if (conn_ids[kind] != 0) return;
    server::connection &conn =
        fuzz_connect(ctx->peers, process_of(kind), kinds[kind].uid, &client_ends[kind]);
    // The id is stored before on_connect, so that on_close finds the slot even if the connection
    // is closed while being handled.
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
    // The first call takes what is already due, later ones wait briefly. It stops when a call
    // returns nothing, and after four at most, so a timer that keeps rearming cannot hold up the
    // script.
    for (int i = 0; i < 4 && ab_loop_dispatch_wait(i == 0 ? 0 : 1) > 0; ++i) {
    }
}

void run_jobs() {
    // The writer's jobs run only in a round where the worker had none. If a worker job submits a
    // writer job, round one runs the first, round two the second, and round three finds neither
    // and stops. Eight rounds bound jobs that keep submitting others.
    for (int i = 0; i < 8; ++i)
        if (!the_server->worker.run_all() && !the_server->writer_jobs.run_all()) break;
}

// A plain byte search: the name may stand anywhere in the packet, whose type is not looked at.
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
        // Counts as it walks the store: a process's eighth entry gives 8 and passes, a ninth gives
        // 9 and is a finding.
        FUZZ_REQUIRE(++per_process[reg.proc] <= max_registrations,
                     "a process holds more registrations than the limit");
    }
}

// Ends an input so that start() can delete the server. Connections close first, since closing may
// leave departures; the timers then run until those are gone, because a pending timer would point
// into the deleted server.
void reset() {
    for (size_t i = 0; i < kind_count; ++i)
        if (conn_ids[i] != 0) server::peers_close(ctx->peers, conn_ids[i]);
    the_server->worker.drop_all();
    the_server->writer_jobs.drop_all();
    for (int i = 0; i < 3 && !ctx->processes.departed.empty(); ++i) run_timers();
    server::journal_write_now(ctx->journal);
    if (ctx->journal.fd >= 0) close(ctx->journal.fd);
    ctx->journal.fd = -1;
    FUZZ_REQUIRE(ctx->processes.departed.empty(), "a departure timer that never fires");
}

void start() {
    // Both the state directory and the storage are emptied, so that no input sees registrations or
    // versions of the one before.
    std::filesystem::remove_all(state_dir);
    std::filesystem::create_directories(state_dir);
    std::filesystem::remove_all("/var/asset_bundle");
    delete the_server;
    the_server = new fuzzed_server;
    server::server_settings &settings = the_server->settings;
    settings.source_dir = source_dir;
    settings.state_dir = state_dir;
    // With no grace or window to wait out, the short waits in run_timers() are enough for
    // departures to end.
    settings.reconnect_grace_ms = 0;
    settings.reregister_window_ms = 0;
    settings.max_registrations_per_process = max_registrations;
    settings.outbox_limit = outbox_limit;
    server::policy_rule everyone;
    settings.policy.register_rules = {everyone};
    settings.policy.check_rules = {everyone};
    settings.policy.activate_rules = {everyone};
    the_server->source = server::make_content_source(settings, the_server->storage);
    the_server->core = std::make_unique<server::server_core>(
        settings, the_server->worker, the_server->storage, *the_server->source,
        the_server->status);
    ctx = the_server->core.get();
    ctx->peers.limits.outbox_bytes = outbox_limit;
    // The last member is the pointer the hooks get back as void and cast to server_core, so it
    // must be exactly that type.
    ctx->peers.hooks = server::peer_hooks{on_packet, on_connect, on_close, holds_state, ctx};
    server::start_registrations(*ctx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // Must come first: start() removes /var/asset_bundle, which would otherwise be the host's own.
    enter_private_var_or_exit();
    const std::string temp = test_support::make_temp_dir("server-packets-fuzz");
    // Removes the parent of source_dir, which holds the state directory too. The lambda captures
    // nothing, as atexit takes a plain function pointer.
    std::atexit([] { test_support::remove_tree(std::filesystem::path(source_dir).parent_path()); });
    source_dir = temp + "/source";
    state_dir = temp + "/state";
    write_source_version("maps", "1.0");
    write_source_version("maps", "2.0");
    write_source_version("sky", "7");
    // Zero is a valid descriptor, so the zeroed array would make drain_replies() read from
    // standard input.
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
        // Each step takes two bytes, even where the second goes unused: 6 then 5 gives CONNECT (6
        // % 5) for kind 1 (5 % 4).
        const uint8_t what = in.byte() % STEPS;
        const size_t kind = in.byte() % kind_count;
        switch (what) {
        case PACKET: {
            // Read before the slot is checked, so a packet for an unconnected slot still uses up
            // its bytes and the next step starts after them.
            const std::vector<uint8_t> packet = in.bytes(1024);
            if (conn_ids[kind] == 0) break;
            const server::process_key proc = process_of(kind);
            // A copy, since handling the packet changes the store; only keys missing from it are
            // checked below. Nothing after the call touches the connection, which the handling may
            // have closed.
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
