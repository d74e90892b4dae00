#include "core/activation.h"

#include "base/log.h"
#include "core/server_core.h"
#include "status/status_board.h"

namespace ab_server {

namespace {

// A decline. The library answers 0 for a bundle that it does not hold: a
// restored registration that the application gave up while the server was
// away ends here. One it still holds is registered again by the library
// anyway.
void record_decline(server_core &core, const process_key &proc, const std::string &name,
                    const std::string &version) {
    log_msg(LOG_INFO, "bundle %s: pid %d did not activate %s", log_quote(name).c_str(),
            pid_of(proc), log_quote(version).c_str());
    registration *reg = store_find(core.store, proc, name);
    if (reg != nullptr && reg->restored) {
        log_msg(LOG_INFO, "bundle %s: the restored registration of pid %d is dropped",
                log_quote(name).c_str(), pid_of(proc));
        store_remove(core.store, proc, name);
        return;
    }
    if (reg != nullptr) core.offers.remember_decline(*reg, version);
}

// The process's registration now holds the activated version.
void record_activation(server_core &core, const process_key &proc, const std::string &name,
                       const std::string &version) {
    registration *reg = store_find(core.store, proc, name);
    if (reg == nullptr) return;
    reg->content_version = version;
    reg->restored = false;
    store_mark_changed(core.store, proc, name);
}

// The answer is over: recorded in the book (unless the process was
// forgotten meanwhile), the record settled.
void record_answer(server_core &core, const process_key &proc, const offer_key &key,
                   uint32_t activation) {
    if (core.offers.notification(key, proc) != nullptr) {
        core.offers.answer(key, proc, activation);
        settle_offer(core, key);
    }
    status_bundle_changed(core.status, key.first);
}

// On the loop, once the storage writer has done the activation of an
// answer of 1 or 2.
void activation_done(server_core &core, const process_key &proc, const offer_key &key,
                     uint32_t activation, const activation_result &result) {
    const std::string &name = key.first;
    const std::string &version = key.second;
    {
        // What goes wrong here is the bundle's last error.
        status_work_scope status({name});
        switch (result.outcome) {
            case activation_outcome::activated:
                log_msg(LOG_INFO, "bundle %s: %s is active (pid %d answered %u)",
                        log_quote(name).c_str(), log_quote(version).c_str(), pid_of(proc),
                        activation);
                break;
            case activation_outcome::already_active: break;
            case activation_outcome::older_than_active:
                // A late answer: taken for the process alone.
                log_msg(LOG_INFO,
                        "bundle %s: pid %d answered %u for %s, older than the active %s; "
                        "the active version stays",
                        log_quote(name).c_str(), pid_of(proc), activation,
                        log_quote(version).c_str(), log_quote(result.previous).c_str());
                break;
            case activation_outcome::not_offered:
                log_msg(LOG_WARNING,
                        "bundle %s: pid %d answered %u for %s, which is no longer offered; "
                        "ignored",
                        log_quote(name).c_str(), pid_of(proc), activation,
                        log_quote(version).c_str());
                break;
            case activation_outcome::failed:
                log_msg(LOG_WARNING,
                        "bundle %s: the activation of %s failed; tried again at the next check",
                        log_quote(name).c_str(), log_quote(version).c_str());
                core.answers.failed[key] = {proc, activation};
                status_bundle_changed(core.status, name);
                return;
        }
    }
    if (result.outcome == activation_outcome::not_offered) {
        record_answer(core, proc, key, 0);  // counts as no activation for the staged copy
        return;
    }
    record_activation(core, proc, name, version);
    record_answer(core, proc, key, activation);
    journal_schedule(core.journal);
}

}  // namespace

void settle_offer(server_core &core, const offer_key &key) {
    offer_state state = core.offers.settle(key);
    if (state != offer_state::open)
        core.storage.settled(key.first, key.second, state == offer_state::declined);
}

void activation_complete(server_core &core, const process_key &proc, const std::string &name,
                         const std::string &version, uint32_t activation) {
    const offer_key key{name, version};
    const notified_process *told = core.offers.notification(key, proc);
    if (told == nullptr) {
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
        record_decline(core, proc, name, version);
        record_answer(core, proc, key, 0);
        return;
    }
    // Whether the source still offers the version is asked on the writer,
    // in order with the activation.
    const uint32_t type_version = told->type_version;
    const content_source *source = &core.source;
    server_core *c = &core;
    core.storage.activate(
        name, version,
        [source, name, version, type_version] {
            return source->still_offered(name, version, type_version);
        },
        [c, proc, key, activation](const activation_result &result) {
            activation_done(*c, proc, key, activation, result);
        });
}

void retry_failed_activations(server_core &core) {
    auto failed = std::move(core.answers.failed);
    core.answers.failed.clear();
    for (const auto &[key, answer] : failed) {
        log_msg(LOG_INFO, "bundle %s: trying the activation of %s again",
                log_quote(key.first).c_str(), log_quote(key.second).c_str());
        activation_complete(core, answer.first, key.first, key.second, answer.second);
    }
}

}  // namespace ab_server
