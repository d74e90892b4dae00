/*
 * Matches registrations against available content versions and notifies the processes that lag
 * behind. With a source URL, check_and_download() only hands the wanted bundles to the HTTPS
 * source, and offer_https_versions() later continues with what that staged; with a source
 * directory it finds, stages and notifies in one pass. Both ways end in notify_targets(), which
 * records each told process in ctx.pending. settle_offer() ends such a record, and
 * forget_notifications() takes a process out of its records and then settles them. A send can
 * close a connection and so change ctx, hence the copied registrations and the fresh lookups after
 * it.
 */
#include "offers.h"

#include <map>
#include <vector>

#include "https_source.h"
#include "layout.h"
#include "local_source.h"
#include "log.h"
#include "replies.h"
#include "staging.h"

namespace ab_server {

namespace {

// The registrations of one bundle and type version (copies: sending may
// close connections, and what that sets off may change the store).
using registration_group = std::vector<registration>;

// Keyed by bundle name and type version, so the source is asked once per pair however many
// processes share it: two registrations of ("a", 1) and one of ("a", 2) give two groups.
std::map<std::pair<std::string, uint32_t>, registration_group> group_registrations(
    const server_context &ctx) {
    std::map<std::pair<std::string, uint32_t>, registration_group> groups;
    for (const auto &[key, reg] : ctx.store.entries)
        groups[{reg.bundle_name, reg.type_version}].push_back(reg);
    return groups;
}

// The registrations of the group that have an older version than `version`.
registration_group older_than(const registration_group &group, const std::string &version) {
    registration_group targets;
    // Strictly older only: a registration that already has `version`, or a newer one, is left out,
    // so an empty result means that nobody needs the version.
    for (const registration &reg : group)
        if (compare_content_versions(version, reg.content_version) > 0) targets.push_back(reg);
    return targets;
}

// Stages the version unless it is staged already. False when it cannot be.
bool ensure_staged(const std::string &name, const std::string &asset_dir,
                   const source_version &version) {
    // A copy left by an earlier check is reused, so repeated checks do not stage the same version
    // again.
    if (layout_has_version(asset_dir, version.content_version)) return true;
    if (stage_version(asset_dir, version.content_version, version.dir) != 0) return false;
    log_msg(LOG_INFO, "bundle %s: staged %s", log_quote(name).c_str(),
            layout_version_dir(asset_dir, version.content_version).c_str());
    return true;
}

// Tells each target of the staged version that has not been told of it on
// its current connection.
void notify_targets(server_context &ctx, const std::string &name, const std::string &version,
                    const registration_group &targets) {
    std::string asset_dir = asset_dir_of(ctx, name);
    // Read once, before the first send, so every target gets the same paths. Without an active
    // version the second path is empty and the flag passed to send_new_content() is true.
    bool had_active = !layout_active_version(asset_dir).empty();
    std::string first_path = layout_version_dir(asset_dir, version);
    std::string second_path = had_active ? layout_active_path(asset_dir) : std::string();
    auto key = std::make_pair(name, version);
    for (const registration &reg : targets) {
        const process_key proc = reg.proc;
        connection *conn = peers_find_process(ctx.peers, proc);
        if (conn == nullptr) {
            log_msg(LOG_INFO, "bundle %s: pid %d is not connected; not told of %s",
                    log_quote(name).c_str(), pid_of(proc), version.c_str());
            continue;
        }
        pending_version &record = ctx.pending[key];
        auto told = record.notified.find(proc);
        // Only an unanswered notification on this same connection suppresses a new one. A process
        // that has answered, or that came back on another connection, is told again.
        if (told != record.notified.end() && !told->second.answered &&
            told->second.conn_id == conn->id) {
            log_msg(LOG_DEBUG, "bundle %s: pid %d was told of %s already", log_quote(name).c_str(),
                    pid_of(proc), version.c_str());
            continue;
        }
        bool was_told = told != record.notified.end();
        // Kept so that a failed send can put back the earlier entry, with its answer, instead of
        // losing it.
        notified_process before = was_told ? told->second : notified_process{};
        uint64_t conn_id = conn->id;
        // Recorded before the send, which may close the connection.
        record.notified[proc] = notified_process{conn_id, false, 0};
        log_msg(LOG_INFO, "bundle %s: telling pid %d of %s (it has %s)", log_quote(name).c_str(),
                pid_of(proc), version.c_str(),
                reg.content_version.empty() ? "none" : log_quote(reg.content_version).c_str());
        if (send_new_content(ctx, conn_id, name, first_path, second_path, !had_active, version) !=
            0) {
            // Looked up anew, because closing the connection may have erased the record that
            // `record` refers to. The lookup may create an empty record, which the check after the
            // loop removes.
            pending_version &again = ctx.pending[key];
            if (was_told) again.notified[proc] = before;
            else again.notified.erase(proc);
        }
    }
    // Drops a record that holds no process, as when the only send failed; otherwise it would stay
    // with nobody left to answer it.
    auto it = ctx.pending.find(key);
    if (it != ctx.pending.end() && it->second.notified.empty()) ctx.pending.erase(it);
}

}  // namespace

std::string asset_dir_of(const server_context &ctx, const std::string &name) {
    return layout_asset_dir(name, ctx.settings.internal_storage);
}

void check_and_download(server_context &ctx) {
    log_msg(LOG_INFO, "check and download: %zu registration(s)", ctx.store.entries.size());
    if (!ctx.settings.source_url.empty()) {
        // The worker fetches; offer_https_versions() tells the processes.
        std::vector<https_wanted> wanted;
        // One entry per group, not per process; the versions the processes have are compared only
        // when the offers come back.
        for (const auto &[group_key, group] : group_registrations(ctx))
            wanted.push_back(https_wanted{group_key.first, group_key.second});
        https_source_check(wanted);
        return;
    }
    for (const auto &[group_key, group] : group_registrations(ctx)) {
        const std::string &name = group_key.first;
        source_version newest;
        if (!newest_source_version(ctx.settings.source_dir, name, group_key.second, &newest))
            continue;
        registration_group targets = older_than(group, newest.content_version);
        // Tested before staging, so that no copy is made of a version that no registered process
        // needs.
        if (targets.empty()) continue;
        if (!ensure_staged(name, asset_dir_of(ctx, name), newest)) continue;
        notify_targets(ctx, name, newest.content_version, targets);
    }
}

void offer_https_versions(server_context &ctx, const std::vector<https_offer> &offers) {
    auto groups = group_registrations(ctx);
    for (const https_offer &offer : offers) {
        // An offer whose bundle and type version no longer have a registration is dropped here.
        auto group = groups.find({offer.bundle_name, offer.type_version});
        if (group == groups.end()) continue;
        registration_group targets = older_than(group->second, offer.content_version);
        if (targets.empty()) continue;
        // The registrations may have changed while the worker ran.
        if (!layout_has_version(asset_dir_of(ctx, offer.bundle_name), offer.content_version))
            continue;
        notify_targets(ctx, offer.bundle_name, offer.content_version, targets);
    }
}

void settle_offer(server_context &ctx, const std::pair<std::string, std::string> &key) {
    auto it = ctx.pending.find(key);
    if (it == ctx.pending.end()) return;
    bool activated = false;
    for (const auto &[proc, n] : it->second.notified) {
        // One open answer keeps the whole record and the staged copy. Activation values 1 and 2
        // count as activated, others as declined: with answers 0 and 2 the copy stays, with 0 and
        // 0 it may go.
        if (!n.answered) return;
        if (n.activation == 1 || n.activation == 2) activated = true;
    }
    const std::string &name = key.first;
    const std::string &version = key.second;
    std::string asset_dir = asset_dir_of(ctx, name);
    // The copy is removed only if nobody activated it, it is not the active version and it still
    // exists. A record without processes passes the loop above and is treated as declined by all.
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
    // Keys are collected first because settle_offer() erases from ctx.pending, which would
    // invalidate the iterator of a loop still running over the map.
    std::vector<std::pair<std::string, std::string>> touched;
    for (auto &[key, record] : ctx.pending) {
        if (name != nullptr && key.first != *name) continue;
        if (record.notified.erase(proc) != 0) touched.push_back(key);
    }
    for (const auto &key : touched) settle_offer(ctx, key);
}

}  // namespace ab_server
