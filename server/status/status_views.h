// The views of the status endpoint: for each bundle that is registered or
// being checked, what a client is shown (status_protocol.h), made on the
// loop from the status board (the worker's phase and progress), the
// registrations, the offers waiting for answers and the versions in the
// storage area. The views are an index kept as these change: a refresh
// makes again only the views of the bundles marked since the last one
// (their registrations, offers or versions changed) and of those the board
// wrote, and one bundle's view can be brought up to date alone. Each view
// that changes gets the next sequence number, so that a follower is sent
// what changed since its last sequence number, and only the newest view of
// each bundle (a slow reader misses steps, never the present).
#ifndef ASSET_BUNDLE_SERVER_STATUS_VIEWS_H
#define ASSET_BUNDLE_SERVER_STATUS_VIEWS_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "status/status_board.h"
#include "status/status_protocol.h"
#include "storage/layout.h"

namespace ab_server {

// What the views are told of a bundle beyond the board, on the loop's
// thread; each costs what the bundle's own registrations and offers cost.
class bundle_facts {
public:
    virtual ~bundle_facts() = default;
    virtual size_t registrations(const std::string &name) const = 0;
    virtual size_t answers_awaited(const std::string &name) const = 0;
    virtual stored_versions versions(const std::string &name) const = 0;
    // Every bundle with a registration (for a rebuild of the views).
    virtual std::vector<std::string> registered_bundles() const = 0;
};

struct status_entry {
    bundle_view view;
    uint64_t seq = 0;
    bool present = true;  // false: the bundle left (kept until followers were told)
};

struct status_views {
    std::map<std::string, status_entry> bundles;
    std::map<uint64_t, std::string> by_seq;  // each entry under its seq
    // The board's record of each bundle as last taken (without the phases
    // entered, which are shown once).
    std::map<std::string, bundle_work> work;
    // The bundles whose views are made again at the next refresh.
    std::set<std::string> marked;
    // Every view is made again at the next refresh: at start (the
    // registrations restored), and when more bundles were marked than
    // status_marks_kept.
    bool rebuild = true;
    uint64_t views_made = 0;      // the work the views cost, for the tests
    uint64_t seq = 0;             // the last one given
    // Removals up to this seq were forgotten before every follower was told;
    // a follower behind it is sent everything afresh.
    uint64_t forgotten = 0;
    // The entries that are not present, by seq, and their number.
    std::map<uint64_t, std::string> removals;
    size_t removed = 0;
};

// The most removals kept for followers that lag.
constexpr size_t status_removals_kept = 1024;
// The most bundles marked between two refreshes; past it the next refresh
// makes every view (once for so many changes).
constexpr size_t status_marks_kept = 4096;

// Makes the views of the bundles marked and of those the board wrote since
// the last refresh (every view after a rebuild was asked for). A phase that
// the worker went through since the last refresh and has left already is
// made a view of its own, and `changed` runs after each such one (so
// followers can be sent it) and once at the end when anything changed.
void status_views_refresh(const bundle_facts &facts, status_views &views,
                          const std::function<void()> &changed);
// The same for one bundle alone: its cost is that of the bundle's own
// registrations and offers.
void status_views_refresh_one(const bundle_facts &facts, status_views &views,
                              const std::string &name, const std::function<void()> &changed);

// The registrations, the offers or the versions of the bundle changed: its
// view is made again at the next refresh.
void status_views_mark(status_views &views, const std::string &name);

// The view of one bundle that is neither registered nor checked (only its
// versions on the device).
bundle_view status_view_unknown(const bundle_facts &facts, const std::string &name);

// Drops the removed entries with a seq up to `told` (every follower was
// told of them), and the oldest ones past status_removals_kept.
void status_views_forget(status_views &views, uint64_t told);

}  // namespace ab_server

#endif
