#include "core/processes.h"

#include <set>
#include <string>
#include <vector>

#include "asset_bundle/linux_platform.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/activation.h"
#include "core/replies.h"
#include "core/server_core.h"
#include "core/state_file.h"

namespace ab_server {

namespace {

server_core *timer_context = nullptr;  // for the reconnection timers

void drop_process(server_core &core, const process_key &proc, const char *why) {
    std::vector<std::string> names = store_drop_process(core.store, proc);
    core.processes.restored.erase(proc);
    core.processes.asked_again.erase(proc);
    forget_notifications(core, proc, nullptr);
    if (!names.empty())
        log_msg(LOG_INFO, "pid %d %s: its %zu registration(s) dropped", pid_of(proc), why,
                names.size());
    journal_schedule(core.journal);
}

// How often a process without a connection is looked at: a process that
// has ended loses its registrations within this time.
constexpr int64_t departure_probe_ms = 200;

void arm_departure(server_core &core, uint64_t id);

void on_departure_timeout(void *user_data) {
    server_core &core = *timer_context;
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    auto it = core.processes.departed.find(id);
    if (it == core.processes.departed.end()) return;
    process_key proc = it->second.first;
    int64_t deadline = it->second.second;
    if (peers_find_process(core.peers, proc) != nullptr) {  // it came back
        core.processes.departed.erase(it);
        return;
    }
    if (!process_is_alive(proc)) {
        core.processes.departed.erase(it);
        drop_process(core, proc, "is gone");
    } else if (monotonic_ms() >= deadline) {
        core.processes.departed.erase(it);
        drop_process(core, proc, "did not come back");
    } else {
        arm_departure(core, id);
    }
}

void arm_departure(server_core &core, uint64_t id) {
    auto it = core.processes.departed.find(id);
    int64_t left = it->second.second - monotonic_ms();
    int64_t delay = left < departure_probe_ms ? (left < 0 ? 0 : left) : departure_probe_ms;
    if (ab_loop_add_timeout(static_cast<uint32_t>(delay), on_departure_timeout,
                            reinterpret_cast<void *>(static_cast<uintptr_t>(id))) < 0) {
        // Kept: they go at the next start if the process has ended by then.
        log_msg(LOG_ERROR, "cannot arm a timer; the registrations of pid %d stay",
                pid_of(it->second.first));
        core.processes.departed.erase(it);
    }
}

// Drops the process's registrations once it has ended, or after
// `grace_ms` unless it has connected again by then.
// A process that is waited for already (it came back and left again before
// its next probe) keeps its one timer, with the grace counted from now.
void expect_return(server_core &core, const process_key &proc, uint32_t grace_ms) {
    timer_context = &core;
    for (auto &[id, departure] : core.processes.departed)
        if (departure.first == proc) {
            departure.second = monotonic_ms() + grace_ms;
            return;
        }
    uint64_t id = core.processes.next_departure++;
    core.processes.departed[id] = {proc, monotonic_ms() + grace_ms};
    arm_departure(core, id);
}

}  // namespace

void start_registrations(server_core &core) {
    journal_open(core.journal, core.store, core.settings.state_dir);
    std::set<process_key> procs;
    for (const auto &[key, reg] : core.store.entries) procs.insert(reg.proc);
    size_t kept = 0;
    for (const process_key &proc : procs) {
        if (!process_is_alive(proc)) {
            std::vector<std::string> names = store_drop_process(core.store, proc);
            log_msg(LOG_INFO, "pid %d is gone: its %zu registration(s) dropped", pid_of(proc),
                    names.size());
            continue;
        }
        core.processes.restored.insert(proc);
        expect_return(core, proc, core.settings.reconnect_grace_ms);
    }
    for (const auto &[key, reg] : core.store.entries)
        if (core.processes.restored.count(reg.proc) != 0) ++kept;
    log_msg(LOG_INFO, "%zu registration(s) of %zu process(es) restored", kept,
            core.processes.restored.size());
    journal_schedule(core.journal);
}

void handle_connect(server_core &core, connection &conn) {
    if (core.processes.restored.erase(conn.proc) == 0) return;
    // The process held registrations before the server restarted. The
    // library answers MSG_UNREGISTERED for a registration that it still
    // holds by registering it again with its current values; until then the
    // restored registration stands.
    std::vector<std::string> names;
    for (const auto &[key, reg] : core.store.entries)
        if (reg.proc == conn.proc) names.push_back(reg.bundle_name);
    log_msg(LOG_INFO, "pid %d is back: asking it to register %zu bundle(s) again",
            pid_of(conn.proc), names.size());
    core.processes.asked_again[conn.proc] = monotonic_ms();
    uint64_t id = conn.id;
    for (const std::string &name : names) send_unregistered(core, id, name);
}

bool process_holds_state(const server_core &core, const process_key &proc) {
    return store_count_process(core.store, proc, 1) != 0 || core.offers.holds(proc);
}

bool awaits_registration(const server_core &core, const registration &reg) {
    if (!reg.restored) return false;
    auto asked = core.processes.asked_again.find(reg.proc);
    return asked == core.processes.asked_again.end() ||
           monotonic_ms() - asked->second < int64_t(core.settings.reregister_window_ms);
}

void forget_notifications(server_core &core, const process_key &proc, const std::string *name) {
    for (const offer_key &key : core.offers.forget(proc, name)) {
        status_bundle_changed(core.status, key.first);
        settle_offer(core, key);
    }
}

void handle_disconnect(server_core &core, const connection &conn) {
    if (peers_find_process(core.peers, conn.proc) != nullptr) return;
    if (!process_holds_state(core, conn.proc)) return;
    // Never drops at once: this runs inside a send or a receive.
    expect_return(core, conn.proc, core.settings.reconnect_grace_ms);
}

}  // namespace ab_server
