#include "core/offers.h"

#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "core/activation.h"
#include "base/clock.h"
#include "sources/https_source.h"
#include "storage/layout.h"
#include "sources/local_source.h"
#include "base/log.h"
#include "core/replies.h"
#include "base/stage_worker.h"
#include "storage/staging.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

// The registrations of one bundle and type version (copies: sending may
// close connections, and what that sets off may change the store).
using registration_group = std::vector<registration>;

std::map<std::pair<std::string, uint32_t>, registration_group> group_registrations(
    const server_context &ctx) {
    std::map<std::pair<std::string, uint32_t>, registration_group> groups;
    for (const auto &[key, reg] : ctx.store.entries)
        groups[{reg.bundle_name, reg.type_version}].push_back(reg);
    return groups;
}

// The versions of the bundle that the registration's process declined
// under the registration's current values.
const std::set<std::string> *declined_by(const server_context &ctx, const registration &reg) {
    auto it = ctx.declines.find({reg.proc, reg.bundle_name});
    if (it == ctx.declines.end() || it->second.content_version != reg.content_version ||
        it->second.type_version != reg.type_version)
        return nullptr;
    return &it->second.versions;
}

// Whether a registration restored at start still waits for its process to
// register it again. The version it states may be older than the one the
// process activated: the answer may have come just before the last server
// was killed and never been written. Once the window has passed it is
// offered as it is (a process that gave the bundle up answers 0, and the
// registration is dropped).
bool awaits_registration(const server_context &ctx, const registration &reg) {
    if (!reg.restored) return false;
    auto asked = ctx.asked_again.find(reg.proc);
    return asked == ctx.asked_again.end() ||
           monotonic_ms() - asked->second < int64_t(ctx.settings.reregister_window_ms);
}

// The registrations of the group that have an older version than `version`
// and have not declined it, but for those that await their registration.
registration_group to_be_offered(const server_context &ctx, const registration_group &group,
                                 const std::string &version) {
    registration_group targets;
    for (const registration &reg : group) {
        if (!is_offered(version, reg.content_version, declined_by(ctx, reg))) continue;
        if (awaits_registration(ctx, reg)) {
            log_msg(LOG_INFO, "bundle %s: pid %d has not registered it again since the start; "
                              "not told of %s yet",
                    log_quote(reg.bundle_name).c_str(), pid_of(reg.proc),
                    log_quote(version).c_str());
            continue;
        }
        targets.push_back(reg);
    }
    return targets;
}

// Tells each target of the staged version that has not been told of it on
// its current connection.
void notify_targets(server_context &ctx, const std::string &name, const std::string &version,
                    const registration_group &targets) {
    std::string asset_dir = asset_dir_of(ctx, name);
    bool had_active = !layout_active_version(asset_dir).empty();
    std::string first_path = layout_version_dir(asset_dir, version);
    std::string second_path = had_active ? layout_active_path(asset_dir) : std::string();
    auto key = std::make_pair(name, version);
    for (const registration &reg : targets) {
        const process_key proc = reg.proc;
        connection *conn = peers_find_process(ctx.peers, proc);
        if (conn == nullptr) {
            log_msg(LOG_INFO, "bundle %s: pid %d is not connected; not told of %s",
                    log_quote(name).c_str(), pid_of(proc), log_quote(version).c_str());
            continue;
        }
        pending_version &record = ctx.pending[key];
        auto told = record.notified.find(proc);
        if (told != record.notified.end() && !told->second.answered &&
            told->second.conn_id == conn->id) {
            log_msg(LOG_DEBUG, "bundle %s: pid %d was told of %s already", log_quote(name).c_str(),
                    pid_of(proc), log_quote(version).c_str());
            continue;
        }
        bool was_told = told != record.notified.end();
        notified_process before = was_told ? told->second : notified_process{};
        uint64_t conn_id = conn->id;
        // Recorded before the send, which may close the connection.
        record.notified[proc] = notified_process{conn_id, false, 0, reg.type_version};
        log_msg(LOG_INFO, "bundle %s: telling pid %d of %s (it has %s)", log_quote(name).c_str(),
                pid_of(proc), log_quote(version).c_str(),
                reg.content_version.empty() ? "none" : log_quote(reg.content_version).c_str());
        if (send_new_content(ctx, conn_id, name, first_path, second_path, !had_active, version) !=
            0) {
            pending_version &again = ctx.pending[key];
            if (was_told) again.notified[proc] = before;
            else again.notified.erase(proc);
        }
    }
    auto it = ctx.pending.find(key);
    if (it != ctx.pending.end() && it->second.notified.empty()) ctx.pending.erase(it);
    status_offers_changed(ctx, name);
}

}  // namespace

std::string asset_dir_of(const server_context &ctx, const std::string &name) {
    return layout_asset_dir(name, ctx.settings.internal_storage);
}

namespace {

// What the staging worker found for one bundle and type version.
struct found_version {
    bool staged = false;  // the newest version is in versions/ (now)
    std::string content_version;
};

// On the worker: the newest source version of the group, staged unless it
// is staged already, when some registration of the group would be offered
// it (it has an older version and has not declined this one).
void find_and_stage(const std::string &source_root, const std::string &name,
                    uint32_t type_version, const std::string &asset_dir,
                    const std::vector<interest> &interests, const content_limits &limits,
                    found_version *found) {
    status_work_scope status({name});
    source_version newest;
    if (!newest_source_version(source_root, name, type_version, &newest)) return;
    bool wanted = false;
    for (const interest &i : interests)
        wanted = wanted || is_offered(newest.content_version, i.content_version, &i.declined);
    if (!wanted) return;
    found->content_version = newest.content_version;
    if (!layout_has_version(asset_dir, newest.content_version)) {
        status_work_version(newest.content_version);
        status_work_verifying(true);
        log_msg(LOG_DEBUG, "bundle %s: staging %s", log_quote(name).c_str(),
                log_quote(newest.content_version).c_str());
        if (stage_version(asset_dir, newest.content_version, newest.dir, limits,
                          [](uint64_t bytes) { status_work_copied(bytes); }) != 0)
            return;
        log_msg(LOG_INFO, "bundle %s: staged %s", log_quote(name).c_str(),
                log_quote(layout_version_dir(asset_dir, newest.content_version), 300).c_str());
        status_work_staged();
    }
    // The source may have rewritten the manifest since the copy was made
    // (or while it was made): the copy is offered only for the type version
    // it states itself.
    uint32_t staged_type = 0;
    bool readable = layout_staged_type_version(asset_dir, newest.content_version, &staged_type);
    if (!readable || staged_type != type_version) {
        log_msg(LOG_WARNING,
                "bundle %s: the staged copy of %s states type version %s, not %u; not offered",
                log_quote(name).c_str(), log_quote(newest.content_version).c_str(),
                readable ? std::to_string(staged_type).c_str() : "none", type_version);
        return;
    }
    found->staged = true;
}

// On the loop, after find_and_stage: tells the registrations of the group as
// they are now (they may have changed meanwhile) of the staged version.
void offer_found(server_context &ctx, const std::string &name, uint32_t type_version,
                 const found_version &found) {
    if (!found.staged) return;
    registration_group group = group_registrations(ctx)[{name, type_version}];
    registration_group targets = to_be_offered(ctx, group, found.content_version);
    if (targets.empty() || !layout_has_version(asset_dir_of(ctx, name), found.content_version))
        return;
    notify_targets(ctx, name, found.content_version, targets);
}

}  // namespace

namespace {

// What each registration of the group has and has declined, for the worker.
std::vector<interest> interests_of(const server_context &ctx, const registration_group &group) {
    std::vector<interest> interests;
    for (const registration &reg : group) {
        interest wants{reg.content_version, {}};
        if (const std::set<std::string> *declined = declined_by(ctx, reg))
            wants.declined = *declined;
        interests.push_back(wants);
    }
    return interests;
}

}  // namespace

namespace {

// The versions that a cleanup for room must not remove while the check
// that starts now runs: those offered and not answered yet, the previously
// active ones, and the active ones (a version that becomes active during
// the check leaves the one before it protected). The worker adds the
// versions it stages or finds staged; the active version at the moment of
// a cleanup and its predecessor are never old (storage_space.h).
protected_versions protected_now(const server_context &ctx) {
    protected_versions kept;
    for (const auto &[key, record] : ctx.pending) kept[key.first].insert(key.second);
    for (const auto &[name, previous] : ctx.previous_active) kept[name].insert(previous);
    for (const auto &[name, previous] : ctx.prune_waiting)
        if (!previous.empty()) kept[name].insert(previous);
    std::set<std::string> bundles;
    for (const auto &[key, reg] : ctx.store.entries) bundles.insert(reg.bundle_name);
    for (const auto &[key, record] : ctx.pending) bundles.insert(key.first);
    for (const std::string &name : bundles) {
        std::string active = layout_active_version(asset_dir_of(ctx, name));
        if (!active.empty()) kept[name].insert(active);
    }
    return kept;
}

}  // namespace

void check_and_download(server_context &ctx) {
    if (stage_worker_busy()) {
        // Served, once for all that arrive meanwhile, when the worker is done.
        log_msg(LOG_DEBUG, "check and download: waits for the staging under way");
        ctx.check_waiting = true;
        return;
    }
    log_msg(LOG_INFO, "check and download: %zu registration(s)", ctx.store.entries.size());
    retry_failed_activations(ctx);
    if (!ctx.settings.source_url.empty()) {
        // One job for the origin: its metadata is fetched once for all
        // groups. Each version staged is offered at once, and each bundle's
        // check ends as soon as the job is done with it, whatever the other
        // bundles are doing.
        auto wanted = std::make_shared<std::vector<https_wanted>>();
        std::set<std::string> names;
        for (const auto &[group_key, group] : group_registrations(ctx)) {
            wanted->push_back(
                https_wanted{group_key.first, group_key.second, interests_of(ctx, group)});
            if (names.insert(group_key.first).second) status_board_check_begins(group_key.first);
        }
        auto kept = std::make_shared<protected_versions>(protected_now(ctx));
        auto ended = std::make_shared<std::set<std::string>>();  // on the loop only
        https_check_events events;
        events.staged = [&ctx](const https_offer &o) {
            stage_worker_post([&ctx, o] {
                offer_found(ctx, o.bundle_name, o.type_version,
                            found_version{true, o.content_version});
            });
        };
        events.bundle_done = [&ctx, ended](const std::string &name) {
            stage_worker_post([&ctx, ended, name] {
                if (ended->insert(name).second) status_check_ended(ctx, name);
            });
        };
        stage_worker_submit([wanted, kept, events] { https_source_check(*wanted, *kept, events); },
                            [&ctx, ended, names] {
                                for (const std::string &name : names)
                                    if (ended->insert(name).second) status_check_ended(ctx, name);
                            });
        return;
    }
    // The source is read and versions are copied on the worker, one job per
    // bundle and type version; the loop tells the processes after each.
    for (const auto &[group_key, group] : group_registrations(ctx)) {
        std::vector<interest> interests = interests_of(ctx, group);
        auto found = std::make_shared<found_version>();
        std::string source_root = ctx.settings.source_dir;
        std::string name = group_key.first;
        uint32_t type_version = group_key.second;
        std::string asset_dir = asset_dir_of(ctx, name);
        content_limits limits = ctx.settings.content;
        status_board_check_begins(name);
        stage_worker_submit(
            [=] {
                find_and_stage(source_root, name, type_version, asset_dir, interests, limits,
                               found.get());
            },
            [&ctx, name, type_version, found] {
                offer_found(ctx, name, type_version, *found);
                status_check_ended(ctx, name);
            });
    }
}

void serve_waiting_check(server_context &ctx) {
    if (!ctx.check_waiting) return;
    ctx.check_waiting = false;
    check_and_download(ctx);
}

void remember_decline(server_context &ctx, const process_key &proc, const std::string &name,
                      const std::string &version) {
    const registration *reg = store_find(ctx.store, proc, name);
    if (reg == nullptr) return;
    decline_record &record = ctx.declines[{proc, name}];
    if (record.content_version != reg->content_version ||
        record.type_version != reg->type_version)
        record = decline_record{reg->content_version, reg->type_version, {}};
    record.versions.insert(version);
}

void registration_changes(server_context &ctx, const registration &reg) {
    auto it = ctx.declines.find({reg.proc, reg.bundle_name});
    if (it != ctx.declines.end() && (it->second.content_version != reg.content_version ||
                                     it->second.type_version != reg.type_version))
        ctx.declines.erase(it);
}

void settle_offer(server_context &ctx, const std::pair<std::string, std::string> &key) {
    auto it = ctx.pending.find(key);
    if (it == ctx.pending.end()) return;
    bool activated = false;
    for (const auto &[proc, n] : it->second.notified) {
        if (!n.answered) return;
        if (n.activation == 1 || n.activation == 2) activated = true;
    }
    const std::string &name = key.first;
    const std::string &version = key.second;
    std::string asset_dir = asset_dir_of(ctx, name);
    // A version older than the active one may be the previously active:
    // it goes only with the pruning of the next activation.
    std::string active = layout_active_version(asset_dir);
    bool newer_than_active = active.empty() || compare_content_versions(version, active) > 0;
    if (!activated && newer_than_active && layout_has_version(asset_dir, version)) {
        log_msg(LOG_INFO, "bundle %s: no process activated %s; its staged copy is removed",
                log_quote(name).c_str(), log_quote(version).c_str());
        layout_remove_version(asset_dir, version);
        status_bundle_changed(ctx, name);
    }
    ctx.pending.erase(it);
}

// Forgets the notifications of a process, for one bundle or (name null) all.
void forget_notifications(server_context &ctx, const process_key &proc, const std::string *name) {
    std::vector<std::pair<std::string, std::string>> touched;
    for (auto &[key, record] : ctx.pending) {
        if (name != nullptr && key.first != *name) continue;
        if (record.notified.erase(proc) != 0) touched.push_back(key);
    }
    for (auto it = ctx.declines.begin(); it != ctx.declines.end();) {
        bool ours = it->first.first == proc && (name == nullptr || it->first.second == *name);
        it = ours ? ctx.declines.erase(it) : std::next(it);
    }
    for (const auto &key : touched) {
        status_offers_changed(ctx, key.first);
        settle_offer(ctx, key);
    }
}

}  // namespace ab_server
