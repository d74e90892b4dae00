#include "activation.h"

#include <set>

#include "layout.h"
#include "log.h"
#include "offers.h"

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
    }
}

// Removes the versions nobody needs any more: the new and the previous
// active version stay, and so does every version that a process was told
// of and has not answered yet.
void prune_after_activation(server_context &ctx, const std::string &name,
                            const std::string &asset_dir, const std::string &version,
                            const std::string &previous) {
    std::set<std::string> keep = {version};
    if (!previous.empty()) keep.insert(previous);
    for (const auto &[other, record] : ctx.pending)
        if (other.first == name) keep.insert(other.second);
    layout_prune(asset_dir, keep);
}

// Makes the version active unless it is already. False when it cannot be.
bool make_active(server_context &ctx, const process_key &proc, const std::string &name,
                 const std::string &version, uint32_t activation) {
    std::string asset_dir = asset_dir_of(ctx, name);
    std::string previous = layout_active_version(asset_dir);
    if (previous == version) return true;
    if (layout_activate(asset_dir, version) != 0) return false;
    log_msg(LOG_INFO, "bundle %s: %s is active (pid %d answered %u)", log_quote(name).c_str(),
            log_quote(version).c_str(), pid_of(proc), activation);
    prune_after_activation(ctx, name, asset_dir, version, previous);
    return true;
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
        if (!make_active(ctx, proc, name, version, activation)) {
            log_msg(LOG_WARNING,
                    "bundle %s: the activation of %s failed; tried again at the next check",
                    log_quote(name).c_str(), log_quote(version).c_str());
            ctx.failed_activations[key] = {proc, activation};
            return;
        }
        record_activation(ctx, proc, name, version);
    }
    notified_process &n = ctx.pending[key].notified[proc];
    n.answered = true;
    n.activation = activation;
    settle_offer(ctx, key);
}

void retry_failed_activations(server_context &ctx) {
    auto failed = std::move(ctx.failed_activations);
    ctx.failed_activations.clear();
    for (const auto &[key, answer] : failed) {
        log_msg(LOG_INFO, "bundle %s: trying the activation of %s again",
                log_quote(key.first).c_str(), log_quote(key.second).c_str());
        activation_complete(ctx, answer.first, key.first, key.second, answer.second);
    }
}

}  // namespace ab_server
