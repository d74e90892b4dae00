#include "core/check.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/activation.h"
#include "core/processes.h"
#include "core/replies.h"
#include "core/server_core.h"
#include "status/status_board.h"
#include "storage/layout.h"

namespace ab_server {

namespace {

// Tells each target of the staged version that has not been told of it on
// its current connection.
void notify_targets(server_core &core, const std::string &name, const std::string &version,
                    const std::vector<registration> &targets) {
    std::string asset_dir = core.storage.asset_dir(name);
    bool had_active = !core.storage.versions(name).active.empty();
    std::string first_path = layout_version_dir(asset_dir, version);
    std::string second_path = had_active ? layout_active_path(asset_dir) : std::string();
    const offer_key key{name, version};
    const bool had_record = core.offers.has_record(key);
    for (const registration &reg : targets) {
        const process_key proc = reg.proc;
        connection *conn = peers_find_process(core.peers, proc);
        if (conn == nullptr) {
            log_msg(LOG_INFO, "bundle %s: pid %d is not connected; not told of %s",
                    log_quote(name).c_str(), pid_of(proc), log_quote(version).c_str());
            continue;
        }
        if (core.offers.told_on(key, proc, conn->id)) {
            log_msg(LOG_DEBUG, "bundle %s: pid %d was told of %s already", log_quote(name).c_str(),
                    pid_of(proc), log_quote(version).c_str());
            continue;
        }
        const notified_process *told = core.offers.notification(key, proc);
        const bool was_told = told != nullptr;
        const notified_process before = was_told ? *told : notified_process{};
        const uint64_t conn_id = conn->id;
        // Recorded before the send, which may close the connection.
        core.offers.tell(key, proc, conn_id, reg.type_version);
        log_msg(LOG_INFO, "bundle %s: telling pid %d of %s (it has %s)", log_quote(name).c_str(),
                pid_of(proc), log_quote(version).c_str(),
                reg.content_version.empty() ? "none" : log_quote(reg.content_version).c_str());
        if (send_new_content(core, conn_id, name, first_path, second_path, !had_active, version) !=
            0)
            core.offers.untell(key, proc, was_told ? &before : nullptr);
    }
    // What the storage writer keeps: a version with a record stays.
    const bool has_record = core.offers.has_record(key);
    if (has_record && !had_record) core.storage.offered(name, version);
    if (had_record && !has_record) core.storage.settled(name, version, false);
    status_bundle_changed(core.status, name);
}

// On the loop, once the check holds the staged version: tells the
// registrations of its group as they are now (they may have changed since
// the check began) that would be offered it.
void offer_found(server_core &core, const staged_offer &found) {
    const std::string &name = found.bundle_name;
    auto group = core.store.groups.find({name, found.type_version});
    if (group == core.store.groups.end()) return;
    // Copies: sending may close connections, and what that sets off may
    // change the store.
    std::vector<registration> targets;
    for (const process_key &proc : group->second) {
        const registration &reg = core.store.entries.at({proc, name});
        if (!core.offers.wants(reg, found.content_version)) continue;
        if (awaits_registration(core, reg)) {
            log_msg(LOG_INFO, "bundle %s: pid %d has not registered it again since the start; "
                              "not told of %s yet",
                    log_quote(name).c_str(), pid_of(reg.proc),
                    log_quote(found.content_version).c_str());
            continue;
        }
        targets.push_back(reg);
    }
    if (!targets.empty()) notify_targets(core, name, found.content_version, targets);
}

// The groups of the registrations, each with what its registrations have
// and have declined; the groups of a bundle next to each other.
std::vector<wanted_group> wanted_now(const server_core &core) {
    std::vector<wanted_group> wanted;
    for (const auto &[group, procs] : core.store.groups) {
        wanted_group w{group.first, group.second, {}};
        for (const process_key &proc : procs) {
            const registration &reg = core.store.entries.at({proc, group.first});
            w.interests.push_back(core.offers.interest_of(reg));
        }
        wanted.push_back(std::move(w));
    }
    return wanted;
}

}  // namespace

void check_and_download(server_core &core) {
    if (core.worker.busy()) {
        // Served, once for all that arrive meanwhile, when the check is done.
        log_msg(LOG_DEBUG, "check and download: waits for the staging under way");
        core.checks.waiting = true;
        for (const auto &group : core.store.groups)
            if (core.checks.waiting_names.insert(group.first.first).second)
                status_board_check_begins(group.first.first);
        return;
    }
    log_msg(LOG_INFO, "check and download: %zu registration(s)", core.store.entries.size());
    retry_failed_activations(core);
    auto request = std::make_shared<check_request>();
    request->wanted = wanted_now(core);
    request->hold = core.storage.new_hold();
    std::set<std::string> names;
    for (const wanted_group &w : request->wanted)
        if (names.insert(w.bundle_name).second) status_board_check_begins(w.bundle_name);
    // Those shown as waiting are now in this check (or no longer wanted).
    for (const std::string &name : core.checks.waiting_names) status_check_ended(core.status, name);
    core.checks.waiting_names.clear();
    // Each bundle's check ends once, when the source is done with it or, at
    // the latest, with the check.
    auto ended = std::make_shared<std::set<std::string>>();  // the loop's
    server_core *c = &core;
    check_events events;
    events.staged = [c](const staged_offer &o) { c->worker.post([c, o] { offer_found(*c, o); }); };
    events.bundle_done = [c, ended](const std::string &name) {
        c->worker.post([c, ended, name] {
            if (ended->insert(name).second) status_check_ended(c->status, name);
        });
    };
    core.worker.submit([c, request, events] { c->source.check(*request, events); },
                       [c, request, ended, names] {
                           for (const std::string &name : names)
                               if (ended->insert(name).second) status_check_ended(c->status, name);
                           c->storage.release(request->hold);
                           if (!c->checks.waiting) return;
                           c->checks.waiting = false;
                           check_and_download(*c);
                       });
}

}  // namespace ab_server
