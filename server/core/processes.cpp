#include "core/processes.h"

#include <set>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/offers.h"
#include "core/replies.h"
#include "core/state_file.h"

namespace ab_server {

namespace {

server_context *timer_context = nullptr;  // for the reconnection timers

void drop_process(server_context &ctx, const process_key &proc, const char *why) {
    std::vector<std::string> names = store_drop_process(ctx.store, proc);
    ctx.restored.erase(proc);
    ctx.asked_again.erase(proc);
    forget_notifications(ctx, proc, nullptr);
    if (!names.empty())
        log_msg(LOG_INFO, "pid %d %s: its %zu registration(s) dropped", pid_of(proc), why,
                names.size());
    persist_registrations(ctx);
}

// How often a process without a connection is looked at: a process that
// has ended loses its registrations within this time.
constexpr int64_t departure_probe_ms = 200;

void arm_departure(server_context &ctx, uint64_t id);

void on_departure_timeout(void *user_data) {
    server_context &ctx = *timer_context;
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    auto it = ctx.departed.find(id);
    if (it == ctx.departed.end()) return;
    process_key proc = it->second.first;
    int64_t deadline = it->second.second;
    if (peers_find_process(ctx.peers, proc) != nullptr) {  // it came back
        ctx.departed.erase(it);
        return;
    }
    if (!process_is_alive(proc)) {
        ctx.departed.erase(it);
        drop_process(ctx, proc, "is gone");
    } else if (monotonic_ms() >= deadline) {
        ctx.departed.erase(it);
        drop_process(ctx, proc, "did not come back");
    } else {
        arm_departure(ctx, id);
    }
}

void arm_departure(server_context &ctx, uint64_t id) {
    auto it = ctx.departed.find(id);
    int64_t left = it->second.second - monotonic_ms();
    int64_t delay = left < departure_probe_ms ? (left < 0 ? 0 : left) : departure_probe_ms;
    if (ab_loop_add_timeout(static_cast<uint32_t>(delay), on_departure_timeout,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(id))) < 0) {
        // Kept: they go at the next start if the process has ended by then.
        log_msg(LOG_ERROR, "cannot arm a timer; the registrations of pid %d stay",
                pid_of(it->second.first));
        ctx.departed.erase(it);
    }
}

// Drops the process's registrations once it has ended, or after
// `grace_ms` unless it has connected again by then.
// A process that is waited for already (it came back and left again before
// its next probe) keeps its one timer, with the grace counted from now.
void expect_return(server_context &ctx, const process_key &proc, uint32_t grace_ms) {
    timer_context = &ctx;
    for (auto &[id, departure] : ctx.departed)
        if (departure.first == proc) {
            departure.second = monotonic_ms() + grace_ms;
            return;
        }
    uint64_t id = ctx.next_departure++;
    ctx.departed[id] = {proc, monotonic_ms() + grace_ms};
    arm_departure(ctx, id);
}

}  // namespace

void persist_registrations(server_context &ctx) { journal_schedule(ctx.journal); }

void start_registrations(server_context &ctx) {
    journal_open(ctx.journal, ctx.store, ctx.settings.state_dir);
    std::set<process_key> procs;
    for (const auto &[key, reg] : ctx.store.entries) procs.insert(reg.proc);
    size_t kept = 0;
    for (const process_key &proc : procs) {
        if (!process_is_alive(proc)) {
            std::vector<std::string> names = store_drop_process(ctx.store, proc);
            log_msg(LOG_INFO, "pid %d is gone: its %zu registration(s) dropped", pid_of(proc),
                    names.size());
            continue;
        }
        ctx.restored.insert(proc);
        expect_return(ctx, proc, ctx.settings.reconnect_grace_ms);
    }
    for (const auto &[key, reg] : ctx.store.entries)
        if (ctx.restored.count(reg.proc) != 0) ++kept;
    log_msg(LOG_INFO, "%zu registration(s) of %zu process(es) restored", kept, ctx.restored.size());
    persist_registrations(ctx);
}

void handle_connect(server_context &ctx, connection &conn) {
    if (ctx.restored.erase(conn.proc) == 0) return;
    // The process held registrations before the server restarted. The
    // library answers MSG_UNREGISTERED for a registration that it still
    // holds by registering it again with its current values; until then the
    // restored registration stands.
    std::vector<std::string> names;
    for (const auto &[key, reg] : ctx.store.entries)
        if (reg.proc == conn.proc) names.push_back(reg.bundle_name);
    log_msg(LOG_INFO, "pid %d is back: asking it to register %zu bundle(s) again",
            pid_of(conn.proc), names.size());
    ctx.asked_again[conn.proc] = monotonic_ms();
    uint64_t id = conn.id;
    for (const std::string &name : names) send_unregistered(ctx, id, name);
}

bool process_holds_state(const server_context &ctx, const process_key &proc) {
    if (store_count_process(ctx.store, proc, 1) != 0) return true;
    for (const auto &[key, record] : ctx.pending)
        if (record.notified.count(proc) != 0) return true;
    return false;
}

void handle_disconnect(server_context &ctx, const connection &conn) {
    if (peers_find_process(ctx.peers, conn.proc) != nullptr) return;
    if (!process_holds_state(ctx, conn.proc)) return;
    // Never drops at once: this runs inside a send or a receive.
    expect_return(ctx, conn.proc, ctx.settings.reconnect_grace_ms);
}

}  // namespace ab_server
