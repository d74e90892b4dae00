/*
 * Turns the packets of connected applications into changes of the registrations, staged asset
 * versions and answers on disk. handle_packet parses a message and either updates the store, runs
 * a check, or records an activation answer; a check stages a version, notes in ctx.pending who was
 * told, and settle closes that record once the answers are in. A process that loses its last
 * connection is put in ctx.departed and probed by timers until it returns, ends or runs out of
 * time. start_registrations has to load the store and fill ctx.restored before connections arrive,
 * because handle_connect uses that set to ask returning processes to register again.
 */
#include "message_handling.h"

#include <time.h>

#include <vector>

#include "asset_bundle/asset_bundle_intern.h"
#include "asset_bundle/linux_platform.h"
#include "asset_layout.h"
#include "content_source.h"
#include "log.h"
#include "message_protocol.h"
#include "names.h"

namespace ab_server {

namespace proto = asset_bundle_protocol;

namespace {

// A message holds at most 1024 bytes, so a text read into this is never cut.
constexpr size_t text_capacity = CMDBUF_CAPACITY + 1;

// expect_return sets this before it arms a timer. The timer's user data has room for the departure
// id only, so the callback takes the context from here.
server_context *timer_context = nullptr;  // for the reconnection timers

const char *message_name(uint32_t type) {
    switch (type) {
        case proto::MSG_CHECK_AND_DOWNLOAD: return "check-and-download";
        case proto::MSG_REGISTER: return "register";
        case proto::MSG_UNREGISTER: return "unregister";
        case proto::MSG_NEW_CONTENT: return "new-content";
        case proto::MSG_ACTIVATION_COMPLETE: return "activation-complete";
        case proto::MSG_UNREGISTERED: return "unregistered";
    }
    return "unknown";
}

// The counter skips 0 when it wraps: once the increment yields 0 it is set to 1, so the number
// after 4294967295 is 1.
uint32_t take_seq(server_context &ctx) {
    uint32_t seq = ctx.next_seq++;
    if (ctx.next_seq == 0) ctx.next_seq = 1;
    return seq;
}

int pid_of(const process_key &proc) { return static_cast<int>(proc.pid); }

// Serves two purposes: it confirms an unregister request, and handle_connect sends it to make a
// returning process register again. The connection is given by id because an earlier send may have
// closed it.
void send_unregistered(server_context &ctx, uint64_t conn_id, const std::string &name) {
    cmdbuf msg{};
    if (asset_bundle_intern::gen_msg_unregistered(&msg, take_seq(ctx), name) != 0) {
        log_msg(LOG_WARNING, "the confirmation for bundle %s does not fit a message; not sent",
                log_quote(name).c_str());
        return;
    }
    peers_send(ctx.peers, conn_id, msg);
}

std::string asset_dir_of(const server_context &ctx, const std::string &name) {
    return layout_asset_dir(name, ctx.opts.internal_storage);
}

// Ends the record of a version once every process told of it has answered:
// when none activated it, its staged copy goes (unless it is active anyway).
void settle(server_context &ctx, const std::pair<std::string, std::string> &key) {
    auto it = ctx.pending.find(key);
    if (it == ctx.pending.end()) return;
    bool activated = false;
    // One missing answer keeps the record. With two processes told, an answer of 0 from the first
    // changes nothing yet; if the second answers 1 the staged copy stays, if it also answers 0 the
    // copy goes. A record whose last process was forgotten has an empty map, passes this loop and
    // ends as not activated.
    for (const auto &[proc, n] : it->second.notified) {
        if (!n.answered) return;
        if (n.activation == 1 || n.activation == 2) activated = true;
    }
    const std::string &name = key.first;
    const std::string &version = key.second;
    std::string asset_dir = asset_dir_of(ctx, name);
    if (!activated && layout_active_version(asset_dir) != version &&
        layout_has_version(asset_dir, version)) {
        log_msg(LOG_INFO, "bundle %s: no process activated %s; its staged copy is removed",
                log_quote(name).c_str(), version.c_str());
        layout_remove_version(asset_dir, version);
    }
    ctx.pending.erase(it);
}

// Forgets the notifications of a process, for one bundle or (name null) all.
void forget_notifications(server_context &ctx, const process_key &proc, const std::string *name) {
    // The keys are copied out first because settle erases records from ctx.pending, which would
    // invalidate the iterator of the loop over it.
    std::vector<std::pair<std::string, std::string>> touched;
    for (auto &[key, record] : ctx.pending) {
        if (name != nullptr && key.first != *name) continue;
        if (record.notified.erase(proc) != 0) touched.push_back(key);
    }
    for (const auto &key : touched) settle(ctx, key);
}

// Clears a process from the store, the restored set and the pending versions. Forgetting its
// notifications matters for the others: a process that will not answer would otherwise hold up
// settle and keep a staged copy on disk.
void drop_process(server_context &ctx, const process_key &proc, const char *why) {
    std::vector<std::string> names = store_drop_process(ctx.store, proc);
    ctx.restored.erase(proc);
    forget_notifications(ctx, proc, nullptr);
    if (!names.empty())
        log_msg(LOG_INFO, "pid %d %s: its %zu registration(s) dropped", pid_of(proc), why,
                names.size());
    persist_registrations(ctx);
}

// Departure deadlines are measured on the monotonic clock, so setting the wall clock neither
// shortens nor extends a grace period.
int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// How often a process without a connection is looked at: a process that
// has ended loses its registrations within this time.
constexpr int64_t departure_probe_ms = 200;

void arm_departure(server_context &ctx, uint64_t id);

// One probe of a departed process. The connection is looked at first, then whether the process is
// alive, then the deadline, so a process that has reconnected keeps its registrations even when
// the timer fires late.
void on_departure_timeout(void *user_data) {
    server_context &ctx = *timer_context;
    uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user_data));
    auto it = ctx.departed.find(id);
    if (it == ctx.departed.end()) return;
    // Both values are copied because the erase calls below invalidate `it`, while drop_process
    // still needs the process.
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

// The id must be present in ctx.departed. The wait is the time left, held between 0 and
// departure_probe_ms: with a grace of 450 ms the probes come after about 200, 400 and 450 ms, and
// a deadline already passed gives a delay of 0.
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
void expect_return(server_context &ctx, const process_key &proc, uint32_t grace_ms) {
    timer_context = &ctx;
    // Timers carry this id, not a pointer to the entry, so a timer whose entry has been erased
    // just finds nothing.
    uint64_t id = ctx.next_departure++;
    ctx.departed[id] = {proc, monotonic_ms() + grace_ms};
    arm_departure(ctx, id);
}

// Check and download: for every registration, the newest source version of
// its type version that is newer than its content version; each such
// version is staged once and announced to every process registered for it
// with an older version.
void check_and_download(server_context &ctx) {
    // Registrations are grouped by bundle and type version, since each type version has its own
    // newest source version. A bundle registered with type versions 1 and 2 gives two groups. The
    // groups hold copies, and the pointers in `targets` below point into those copies, not into
    // the store.
    std::map<std::pair<std::string, uint32_t>, std::vector<registration>> groups;
    for (const auto &[key, reg] : ctx.store.entries)
        groups[{reg.bundle_name, reg.type_version}].push_back(reg);
    log_msg(LOG_INFO, "check and download: %zu registration(s)", ctx.store.entries.size());
    for (const auto &[group, regs] : groups) {
        const std::string &name = group.first;
        source_version newest;
        if (!newest_source_version(ctx.opts.source_dir, name, group.second, &newest)) continue;
        std::vector<const registration *> targets;
        for (const registration &reg : regs)
            if (compare_content_versions(newest.content_version, reg.content_version) > 0)
                targets.push_back(&reg);
        if (targets.empty()) continue;
        std::string asset_dir = asset_dir_of(ctx, name);
        const std::string &version = newest.content_version;
        // A version already on disk, from an earlier check or another group, is not staged again.
        // When staging fails the group is skipped before a pending record exists, so no process
        // hears of a version that is not there.
        if (!layout_has_version(asset_dir, version)) {
            if (layout_stage_version(asset_dir, version, newest.dir) != 0) continue;
            log_msg(LOG_INFO, "bundle %s: staged %s", log_quote(name).c_str(),
                    layout_version_dir(asset_dir, version).c_str());
        }
        // Without an active version the message carries an empty second path and a true flag
        // (!had_active); with one it carries the active path and false.
        bool had_active = !layout_active_version(asset_dir).empty();
        std::string first_path = layout_version_dir(asset_dir, version);
        std::string second_path = had_active ? layout_active_path(asset_dir) : std::string();
        // This creates the record when there is none; it is removed again after the loop if no
        // process ended up in it.
        pending_version &record = ctx.pending[{name, version}];
        for (const registration *reg : targets) {
            connection *conn = peers_find_process(ctx.peers, reg->proc);
            if (conn == nullptr) {
                log_msg(LOG_INFO, "bundle %s: pid %d is not connected; not told of %s",
                        log_quote(name).c_str(), pid_of(reg->proc), version.c_str());
                continue;
            }
            // A process that still owes an answer on this same connection is not told twice. After
            // a reconnection, or once it has answered, it is told again and its entry starts over
            // as unanswered.
            auto told = record.notified.find(reg->proc);
            if (told != record.notified.end() && !told->second.answered &&
                told->second.conn_id == conn->id) {
                log_msg(LOG_DEBUG, "bundle %s: pid %d was told of %s already",
                        log_quote(name).c_str(), pid_of(reg->proc), version.c_str());
                continue;
            }
            cmdbuf msg{};
            if (asset_bundle_intern::gen_msg_new_content(&msg, take_seq(ctx), name, first_path,
                                                         second_path, !had_active, version) != 0) {
                log_msg(LOG_WARNING,
                        "bundle %s: the notification of %s does not fit a message; skipped",
                        log_quote(name).c_str(), version.c_str());
                continue;
            }
            uint64_t conn_id = conn->id;
            // Recorded before the send: if the send closes the connection, handle_disconnect must
            // already see that this process was told, or it would not wait for its return.
            record.notified[reg->proc] = notified_process{conn_id, false, 0};
            log_msg(
                LOG_INFO, "bundle %s: telling pid %d of %s (it has %s)", log_quote(name).c_str(),
                pid_of(reg->proc), version.c_str(),
                reg->content_version.empty() ? "none" : log_quote(reg->content_version).c_str());
            peers_send(ctx.peers, conn_id, msg);
        }
        // Every target was unconnected or its message did not fit. An empty record would get no
        // answer, so nothing would ever settle it.
        if (record.notified.empty()) ctx.pending.erase({name, version});
    }
}

// Applies a process's answer: 0 means not activated, 1 and 2 mean activated, and larger values are
// refused. An ignored answer leaves the record as it was, so the process still counts as not
// having answered.
void activation_complete(server_context &ctx, const process_key &proc, const std::string &name,
                         const std::string &version, uint32_t activation) {
    auto key = std::make_pair(name, version);
    auto it = ctx.pending.find(key);
    // Requiring a matching notification also means that a version text from a packet reaches the
    // layout functions below only if this server announced it.
    if (it == ctx.pending.end() || it->second.notified.count(proc) == 0) {
        log_msg(LOG_WARNING,
                "pid %d answers %u for version %s of bundle %s, of which it was not told; ignored",
                pid_of(proc), activation, log_quote(version).c_str(), log_quote(name).c_str());
        return;
    }
    if (activation > 2) {
        log_msg(LOG_WARNING,
                "pid %d answers %u for version %s of bundle %s: not an outcome; ignored",
                pid_of(proc), activation, version.c_str(), log_quote(name).c_str());
        return;
    }
    std::string asset_dir = asset_dir_of(ctx, name);
    if (activation == 0) {
        log_msg(LOG_INFO, "bundle %s: pid %d did not activate %s", log_quote(name).c_str(),
                pid_of(proc), version.c_str());
        // The library answers 0 for a bundle that it does not hold: a
        // restored registration that the application gave up while the
        // server was away ends here. One it still holds is registered
        // again by the library anyway.
        registration *reg = store_find(ctx.store, proc, name);
        if (reg != nullptr && reg->restored) {
            log_msg(LOG_INFO, "bundle %s: the restored registration of pid %d is dropped",
                    log_quote(name).c_str(), pid_of(proc));
            store_remove(ctx.store, proc, name);
        }
    } else {
        // The first process to report success switches the active version. Later ones find it
        // active already and only have their own registration updated.
        std::string previous = layout_active_version(asset_dir);
        if (previous != version) {
            // When the switch fails the answer is not recorded, so settle does not run and the
            // staged copy stays.
            if (layout_activate(asset_dir, version) != 0) return;
            log_msg(LOG_INFO, "bundle %s: %s is active (pid %d answered %u)",
                    log_quote(name).c_str(), version.c_str(), pid_of(proc), activation);
            // The previous version stays, and so does every version that a
            // process was told of and has not answered yet.
            std::set<std::string> keep = {version};
            if (!previous.empty()) keep.insert(previous);
            for (const auto &[other, record] : ctx.pending)
                if (other.first == name) keep.insert(other.second);
            // For example, with 1 active, 2 just activated and 3 still pending, the set is 1, 2
            // and 3, and other versions of the bundle are pruned.
            layout_prune(asset_dir, keep);
        }
        if (registration *reg = store_find(ctx.store, proc, name)) {
            reg->content_version = version;
            reg->restored = false;
            ctx.store.dirty = true;
        }
    }
    // The entry exists, as checked at the top, and `it` is still valid because nothing above
    // erases from ctx.pending. settle has to come last: it may erase the record that `n` refers
    // to.
    notified_process &n = it->second.notified[proc];
    n.answered = true;
    n.activation = activation;
    settle(ctx, key);
}

bool read_name(cmdbuf &buf, std::string *name) {
    char text[text_capacity];
    if (proto::cmdbuf_get_string(&buf, text, sizeof text) != 0) return false;
    *name = text;
    return true;
}

// Used after the last field of a message, so that a packet with extra bytes is refused as
// malformed instead of being partly understood.
bool at_end(const cmdbuf &buf) { return buf.read_pos == buf.length; }

}  // namespace

// Handlers call this after their changes; a call that follows no change writes nothing.
void persist_registrations(server_context &ctx) {
    if (ctx.store.dirty) store_save(ctx.store, ctx.opts.state_dir);
}

void start_registrations(server_context &ctx) {
    if (store_load(ctx.store, ctx.opts.state_dir) != 0) return;
    // The processes are collected first because store_drop_process changes the entries, which must
    // not happen while they are being iterated.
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
        // A restored process gets the same grace period as one that has just disconnected: it has
        // to connect within it, or its registrations are dropped.
        ctx.restored.insert(proc);
        expect_return(ctx, proc, ctx.opts.reconnect_grace_ms);
    }
    for (const auto &[key, reg] : ctx.store.entries)
        if (ctx.restored.count(reg.proc) != 0) ++kept;
    log_msg(LOG_INFO, "%zu registration(s) of %zu process(es) restored", kept, ctx.restored.size());
    persist_registrations(ctx);
}

void handle_connect(server_context &ctx, connection &conn) {
    // The erase is also the test: it succeeds only for the first connection of a restored process,
    // so the request to register again goes out once.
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
    uint64_t id = conn.id;
    for (const std::string &name : names) send_unregistered(ctx, id, name);
}

// Acts only when the process has no other connection. A process without registrations still counts
// if it was told of a version, since its missing answer would keep that record open.
void handle_disconnect(server_context &ctx, const connection &conn) {
    if (peers_find_process(ctx.peers, conn.proc) != nullptr) return;
    bool has_any = false;
    for (const auto &[key, reg] : ctx.store.entries)
        if (reg.proc == conn.proc) has_any = true;
    bool told = false;
    for (const auto &[key, record] : ctx.pending)
        if (record.notified.count(conn.proc) != 0) told = true;
    if (!has_any && !told) return;
    // Never drops at once: this runs inside a send or a receive.
    expect_return(ctx, conn.proc, ctx.opts.reconnect_grace_ms);
}

// In the switch, `return` means the message was dealt with and `break` leads to the
// malformed-message warning at the end. Each case reads all its fields before it changes anything,
// so a malformed packet leaves no partial change.
void handle_packet(server_context &ctx, connection &conn, const uint8_t *data, size_t size) {
    // conn may be closed by a send below: keep what is needed of it.
    const uint64_t conn_id = conn.id;
    const process_key proc = conn.proc;
    const uid_t uid = conn.uid;
    cmdbuf buf{};
    uint32_t type = 0;
    std::string name;
    if (size == 0 || proto::cmdbuf_load(&buf, data, size) != 0 ||
        proto::cmdbuf_get_head(&buf, &type, nullptr) != 0 || !read_name(buf, &name)) {
        log_msg(LOG_WARNING, "pid %d sent a malformed packet of %zu bytes; dropped", pid_of(proc),
                size);
        return;
    }
    log_msg(LOG_DEBUG, "pid %d: %s %s (%zu bytes)", pid_of(proc), message_name(type),
            log_quote(name).c_str(), size);
    if (type != proto::MSG_CHECK_AND_DOWNLOAD) {
        std::string why;
        // The name is checked before it is used to build asset folders. The message types that
        // only the server sends skip this check and end in the default case below.
        if (type >= proto::MSG_REGISTER && type <= proto::MSG_ACTIVATION_COMPLETE &&
            type != proto::MSG_NEW_CONTENT && !is_valid_bundle_name(name, &why)) {
            log_msg(LOG_WARNING, "pid %d: %s for the bundle name %s refused: %s", pid_of(proc),
                    message_name(type), log_quote(name).c_str(), why.c_str());
            return;
        }
    }
    switch (type) {
        case proto::MSG_CHECK_AND_DOWNLOAD:
            if (!at_end(buf)) break;
            check_and_download(ctx);
            return;
        case proto::MSG_REGISTER: {
            char version[text_capacity];
            registration reg;
            if (proto::cmdbuf_get_string(&buf, version, sizeof version) != 0 ||
                proto::cmdbuf_get_uint32(&buf, &reg.type_version) != 0 ||
                proto::cmdbuf_get_uint32(&buf, &reg.opaque_value) != 0 || !at_end(buf))
                break;
            // The process and user come from the connection, not from the packet, so a process can
            // register only on its own behalf.
            reg.proc = proc;
            reg.uid = uid;
            reg.bundle_name = name;
            reg.content_version = version;
            log_msg(LOG_INFO, "pid %d registers bundle %s, type version %u, content version %s",
                    pid_of(proc), log_quote(name).c_str(), reg.type_version,
                    reg.content_version.empty() ? "none" : log_quote(reg.content_version).c_str());
            store_put(ctx.store, reg);
            persist_registrations(ctx);
            return;
        }
        case proto::MSG_UNREGISTER:
            if (!at_end(buf)) break;
            if (store_remove(ctx.store, proc, name))
                log_msg(LOG_INFO, "pid %d unregisters bundle %s", pid_of(proc),
                        log_quote(name).c_str());
            else
                log_msg(LOG_INFO, "pid %d unregisters bundle %s, which it had not registered",
                        pid_of(proc), log_quote(name).c_str());
            // Pending notifications of this bundle are dropped too, so that versions waiting on
            // this process can settle. The confirmation is sent last, after the store is written,
            // and also for a bundle that was not registered.
            forget_notifications(ctx, proc, &name);
            persist_registrations(ctx);
            send_unregistered(ctx, conn_id, name);
            return;
        case proto::MSG_ACTIVATION_COMPLETE: {
            char version[text_capacity];
            uint32_t activation = 0;
            if (proto::cmdbuf_get_string(&buf, version, sizeof version) != 0 ||
                proto::cmdbuf_get_enum(&buf, &activation) != 0 || !at_end(buf))
                break;
            activation_complete(ctx, proc, name, version, activation);
            persist_registrations(ctx);
            return;
        }
        default:
            log_msg(LOG_WARNING,
                    "pid %d sent a message of type %u, which the server does not take; dropped",
                    pid_of(proc), type);
            return;
    }
    log_msg(LOG_WARNING, "pid %d sent a malformed %s message of %zu bytes; dropped", pid_of(proc),
            message_name(type), size);
}

}  // namespace ab_server
