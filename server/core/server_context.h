// The state of the running server, shared by the modules that handle the
// applications' messages and the comings and goings of their processes.
#ifndef ASSET_BUNDLE_SERVER_SERVER_CONTEXT_H
#define ASSET_BUNDLE_SERVER_SERVER_CONTEXT_H

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "base/peers.h"
#include "core/registrations.h"
#include "base/settings.h"
#include "core/state_file.h"
#include "status/status_endpoint.h"

namespace ab_server {

// A process told of a staged version, and its answer.
struct notified_process {
    uint64_t conn_id = 0;  // the connection the notification went out on
    bool answered = false;
    uint32_t activation = 0;
    uint32_t type_version = 0;  // of the registration it was offered to
};

// The versions of one bundle that a process declined, and the content and
// type version its registration had then: a new registration with other
// values ends the record.
struct decline_record {
    std::string content_version;
    uint32_t type_version = 0;
    std::set<std::string> versions;
};

// A staged version that processes were told of and have not all answered.
struct pending_version {
    std::map<process_key, notified_process> notified;
};

struct server_context {
    server_settings settings;
    registration_store store;
    state_journal journal;  // of `store`
    peer_table peers;
    // (bundle name, content version) -> who was told of it.
    std::map<std::pair<std::string, std::string>, pending_version> pending;
    // (process, bundle name) -> what it declined; in memory only.
    std::map<std::pair<process_key, std::string>, decline_record> declines;
    // (bundle name, content version) -> the answer whose activation failed
    // (a full disk, say); it is tried again at the next check.
    std::map<std::pair<std::string, std::string>, std::pair<process_key, uint32_t>>
        failed_activations;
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
    uint32_t next_seq = 1;
    // A check arrived while the staging worker was copying.
    bool check_waiting = false;
    // Bundles whose pruning waits for the worker to be idle, with the
    // version that was active before their last activation.
    std::map<std::string, std::string> prune_waiting;
    // Bundle name -> the version that was active before the last activation
    // (in memory only): a cleanup for room never removes it.
    std::map<std::string, std::string> previous_active;
    // The status socket, its clients and the views they are shown.
    status_state status;
};

inline int pid_of(const process_key &proc) { return static_cast<int>(proc.pid); }

}  // namespace ab_server

#endif
