// The status endpoint: the server's second socket, asset_bundle_status.sock
// next to the applications' one, where a client asks what each bundle is
// doing (status_protocol.h, docs/status-protocol.md). Its connections are a
// peer table of their own, so the bounds of the main socket hold here too
// (request size, connections, idle time, outbox, log budget), with slots
// kept for root, fewer per user and a timeout for replies left unread; a
// client is shown only the bundles it may register for. Each user's
// requests are bounded in rate: those past it wait their turn. A request
// for one bundle costs what that bundle's registrations and offers cost; a
// request for all of them, what changed since the last one and the sending.
// Followers are sent each change, but never more than the socket takes:
// while a follower's replies wait, its changes are folded into the newest
// view of each bundle.
#ifndef ASSET_BUNDLE_SERVER_STATUS_ENDPOINT_H
#define ASSET_BUNDLE_SERVER_STATUS_ENDPOINT_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "base/peers.h"
#include "base/policy.h"
#include "base/settings.h"
#include "status/request_rate.h"
#include "status/status_views.h"

namespace ab_server {

struct status_client {
    peer_credentials peer;
    status_request request;
    bool asked = false;        // a request was served
    uint64_t told_seq = 0;     // the views up to this seq were sent (or folded)
    // A request past the user's rate, waiting its turn (the newest one).
    std::vector<uint8_t> waiting;
    bool has_waiting = false;
};

// The requests of one user: their rate, and the connections whose request
// waits, in the order they came.
struct status_user {
    request_rate rate;
    std::deque<uint64_t> waiting;
};

// The endpoint, on the loop's thread.
struct status_endpoint {
    const server_settings *settings = nullptr;  // from the start on
    const bundle_facts *facts = nullptr;
    peer_table peers;
    std::map<uint64_t, status_client> clients;  // by connection id
    std::map<uid_t, status_user> users;  // while a request waits or the rate is not rested
    status_views views;
    size_t followers = 0;
    int timer = 0;       // the refresh while followers are there or a check runs
    int soon_timer = 0;  // a refresh at the loop's next turn
    int turn_timer = 0;  // the next waiting request's turn
    int wakeup_fd = -1;  // the board's eventfd
};

// How often the board is read (and followers are sent progress) while
// someone follows or a check runs.
constexpr unsigned status_refresh_ms = 250;

// The settings that the endpoint was started with have changed (a
// reload): its connections' bounds follow them.
void status_endpoint_settings_changed(status_endpoint &ep);

// Serves the endpoint on `listen_fd` (listening already), by the settings
// and the facts of the server's core. 0, or -1 (logged).
int status_endpoint_start(status_endpoint &ep, const server_settings &settings,
                          const bundle_facts &facts, int listen_fd);
void status_endpoint_stop(status_endpoint &ep);

// Something the views show of the bundle changed (its registrations, who
// was told of a version and who answered, its versions in the storage
// area): its view is made again and followers told.
void status_bundle_changed(status_endpoint &ep, const std::string &name);
// A check of the bundle that was handed to the worker has ended.
void status_check_ended(status_endpoint &ep, const std::string &name);

// The peer hooks of the status socket (also for the fuzz target).
void status_handle_packet(status_endpoint &ep, connection &conn, const uint8_t *data,
                          size_t size);
void status_handle_connect(status_endpoint &ep, connection &conn);
void status_handle_close(status_endpoint &ep, const connection &conn);
bool status_client_follows(const status_endpoint &ep, const connection &conn);

}  // namespace ab_server

#endif
