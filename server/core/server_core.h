// The parts of the running server that serve the applications. Each part is
// owned by its module, which alone changes it, on the loop's thread; the
// check worker, the storage writer and the content source run jobs of
// their own and report back on the loop (docs/server.md, "Modules").
#ifndef ASSET_BUNDLE_SERVER_SERVER_CORE_H
#define ASSET_BUNDLE_SERVER_SERVER_CORE_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/jobs.h"
#include "base/peers.h"
#include "base/settings.h"
#include "core/offers.h"
#include "core/registrations.h"
#include "core/state_file.h"
#include "sources/content_source.h"
#include "status/status_endpoint.h"
#include "status/status_views.h"
#include "storage/storage_writer.h"

namespace ab_server {

// The parts of the modules that coordinate the others (processes, check,
// activation, replies): their headers declare only what they do.

// core/processes: the processes the registrations wait for.
struct process_returns {
    // Processes whose registrations were read from the state directory and
    // that have not connected since the server started.
    std::set<process_key> restored;
    // Processes with restored registrations that came back, with the time
    // (monotonic_ms) they were asked to register them again.
    std::map<process_key, int64_t> asked_again;
    // Processes without a connection, by the id of their reconnection
    // timer, with the time (monotonic_ms) until which they may come back.
    std::map<uint64_t, std::pair<process_key, int64_t>> departed;
    uint64_t next_departure = 1;
};

// core/check: the checks.
struct check_queue {
    // A check came while one ran: those that came are served as one when
    // it ends.
    bool waiting = false;
    // The bundles shown as checking meanwhile, so that the status tells of
    // the check to come; their check ends when the one served ends.
    std::set<std::string> waiting_names;
};

// core/activation: the answers whose activation failed (a full disk,
// say), each tried again at the next check.
struct answer_retries {
    std::map<offer_key, std::pair<process_key, uint32_t>> failed;
};

// core/replies: the sequence numbers of the messages sent.
struct reply_sequence {
    uint32_t next = 1;  // never 0
};

struct server_core {
    server_core(const server_settings &s, job_runner &w, storage_writer &st, content_source &src,
                status_endpoint &status_ep)
        : settings(s), worker(w), storage(st), source(src), status(status_ep) {}
    server_core(const server_core &) = delete;
    server_core &operator=(const server_core &) = delete;

    // Of main; a reload replaces the settings whole, on the loop's thread.
    const server_settings &settings;
    job_runner &worker;       // base/jobs: the check worker
    storage_writer &storage;  // storage/storage_writer: its own thread
    content_source &source;   // sources: checks run on the worker
    status_endpoint &status;  // status/status_endpoint
    // The loop's, each changed by its module alone.
    registration_store store;   // core/registrations
    state_journal journal;      // core/state_file: of `store`
    peer_table peers;           // base/peers: the applications' connections
    offer_book offers;          // core/offers
    process_returns processes;  // core/processes
    check_queue checks;         // core/check
    answer_retries answers;     // core/activation
    reply_sequence replies;     // core/replies
};

// What the status endpoint is told of a bundle, from the core's indexes.
class core_facts final : public bundle_facts {
public:
    explicit core_facts(const server_core &core) : core_(core) {}
    size_t registrations(const std::string &name) const override {
        return store_count_bundle(core_.store, name);
    }
    size_t answers_awaited(const std::string &name) const override {
        return core_.offers.answers_awaited(name);
    }
    stored_versions versions(const std::string &name) const override {
        return core_.storage.versions(name);
    }
    std::vector<std::string> registered_bundles() const override {
        std::vector<std::string> names;
        for (const auto &[name, count] : core_.store.per_bundle) names.push_back(name);
        return names;
    }

private:
    const server_core &core_;
};

}  // namespace ab_server

#endif
