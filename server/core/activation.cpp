#include "core/activation.h"

#include <map>
#include <set>

#include "sources/https_source.h"
#include "storage/layout.h"
#include "base/versions.h"
#include "base/log.h"
#include "core/offers.h"
#include "core/processes.h"
#include "base/stage_worker.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

// A decline. The library answers 0 for a bundle that it does not hold: a
// restored registration that the application gave up while the server was
// away ends here. One it still holds is registered again by the library
// anyway.
void record_decline(server_context &ctx, const process_key &proc, const std::string &name,
                    const std::string &version) {
    log_msg(LOG_INFO, "bundle %s: pid %d did not activate %s", log_quote(name).c_str(),
            pid_of(proc), log_quote(version).c_str());
    registration *reg = store_find(ctx.store, proc, name);
    if (reg != nullptr && reg->restored) {
        log_msg(LOG_INFO, "bundle %s: the restored registration of pid %d is dropped",
                log_quote(name).c_str(), pid_of(proc));
        store_remove(ctx.store, proc, name);
        return;
    }
    remember_decline(ctx, proc, name, version);
}

// Removes the versions nobody needs any more: the new and the previous
// active version stay, and so does every version that a process was told
// of and has not answered yet, whatever its type version. While the worker
// runs a check, it waits until the worker is idle: a version that the
// worker has staged (or found staged) is offered only once its job is done.
void prune_after_activation(server_context &ctx, const std::string &name,
                            const std::string &asset_dir, const std::string &version,
                            const std::string &previous) {
    if (stage_worker_busy()) {
        log_msg(LOG_DEBUG, "bundle %s: pruning waits for the check under way",
                log_quote(name).c_str());
        ctx.prune_waiting[name] = previous;
        return;
    }
    std::set<std::string> keep = {version};
    if (!previous.empty()) keep.insert(previous);
    for (const auto &[other, record] : ctx.pending)
        if (other.first == name) keep.insert(other.second);
    layout_prune(asset_dir, keep);
}

// What an answer of 1 or 2 comes to.
enum class answer_effect { taken, not_offered, failed };

// Makes the version active when that moves `active` forward. An answer for
// a version older than the active one (a late answer) leaves `active` as it
// is and is taken for the process alone. A version that is no longer staged
// or no longer in the source is not taken.
answer_effect make_active(server_context &ctx, const process_key &proc, const std::string &name,
                          const std::string &version, uint32_t activation, uint32_t type_version) {
    std::string asset_dir = asset_dir_of(ctx, name);
    std::string previous = layout_active_version(asset_dir);
    if (previous == version) return answer_effect::taken;
    if (!previous.empty() && compare_content_versions(version, previous) < 0) {
        log_msg(LOG_INFO,
                "bundle %s: pid %d answered %u for %s, older than the active %s; "
                "the active version stays",
                log_quote(name).c_str(), pid_of(proc), activation, log_quote(version).c_str(),
                log_quote(previous).c_str());
        return answer_effect::taken;
    }
    bool in_source = ctx.settings.source_url.empty()
                         ? source_has_version(ctx.settings.source_dir, name, version, type_version)
                         : https_source_has_version(name, version, type_version);
    if (!layout_has_version(asset_dir, version) || !in_source) {
        log_msg(LOG_WARNING,
                "bundle %s: pid %d answered %u for %s, which is no longer offered; "
                "ignored",
                log_quote(name).c_str(), pid_of(proc), activation, log_quote(version).c_str());
        return answer_effect::not_offered;
    }
    if (layout_activate(asset_dir, version) != 0) return answer_effect::failed;
    log_msg(LOG_INFO, "bundle %s: %s is active (pid %d answered %u)", log_quote(name).c_str(),
            log_quote(version).c_str(), pid_of(proc), activation);
    if (!previous.empty()) ctx.previous_active[name] = previous;
    prune_after_activation(ctx, name, asset_dir, version, previous);
    return answer_effect::taken;
}

// The process's registration now holds the activated version.
void record_activation(server_context &ctx, const process_key &proc, const std::string &name,
                       const std::string &version) {
    registration *reg = store_find(ctx.store, proc, name);
    if (reg == nullptr) return;
    reg->content_version = version;
    reg->restored = false;
    store_mark_changed(ctx.store, proc, name);
}

}  // namespace

void prune_waiting_bundles(server_context &ctx) {
    std::map<std::string, std::string> waiting = std::move(ctx.prune_waiting);
    ctx.prune_waiting.clear();
    for (const auto &[name, previous] : waiting) {
        std::string asset_dir = asset_dir_of(ctx, name);
        prune_after_activation(ctx, name, asset_dir, layout_active_version(asset_dir), previous);
        status_bundle_changed(ctx, name);
    }
}

void activation_complete(server_context &ctx, const process_key &proc, const std::string &name,
                         const std::string &version, uint32_t activation) {
    auto key = std::make_pair(name, version);
    auto it = ctx.pending.find(key);
    if (it == ctx.pending.end() || it->second.notified.count(proc) == 0) {
        log_msg(LOG_WARNING,
                "pid %d answers %u for version %s of bundle %s, of which it was not told; ignored",
                pid_of(proc), activation, log_quote(version).c_str(), log_quote(name).c_str());
        return;
    }
    if (activation > 2) {
        log_msg(LOG_WARNING,
                "pid %d answers %u for version %s of bundle %s: not an outcome; ignored",
                pid_of(proc), activation, log_quote(version).c_str(), log_quote(name).c_str());
        return;
    }
    if (activation == 0) {
        record_decline(ctx, proc, name, version);
    } else {
        uint32_t type_version = it->second.notified[proc].type_version;
        // What goes wrong here is the bundle's last error.
        status_work_scope status({name});
        answer_effect effect = make_active(ctx, proc, name, version, activation, type_version);
        if (effect == answer_effect::failed) {
            log_msg(LOG_WARNING,
                    "bundle %s: the activation of %s failed; tried again at the next check",
                    log_quote(name).c_str(), log_quote(version).c_str());
            ctx.failed_activations[key] = {proc, activation};
            status_bundle_changed(ctx, name);
            return;
        }
        if (effect == answer_effect::taken) record_activation(ctx, proc, name, version);
        else activation = 0;  // counts as no activation for the staged copy
    }
    notified_process &n = ctx.pending[key].notified[proc];
    n.answered = true;
    n.activation = activation;
    settle_offer(ctx, key);
    status_bundle_changed(ctx, name);
}

void retry_failed_activations(server_context &ctx) {
    auto failed = std::move(ctx.failed_activations);
    ctx.failed_activations.clear();
    for (const auto &[key, answer] : failed) {
        log_msg(LOG_INFO, "bundle %s: trying the activation of %s again",
                log_quote(key.first).c_str(), log_quote(key.second).c_str());
        activation_complete(ctx, answer.first, key.first, key.second, answer.second);
    }
    // An activation that succeeds now changes its process's registration.
    if (!failed.empty()) persist_registrations(ctx);
}

}  // namespace ab_server
