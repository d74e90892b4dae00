// The one writer of the storage area. Staging, activation, removal and
// pruning are jobs of one runner (in the server, a thread of their own), so
// they happen one at a time, in the order they were asked for, and never on
// the loop's thread. The writer keeps what the area holds of each bundle as
// it leaves it (its index), which the loop reads without touching the
// disk, and what must not go: a version that a check staged or found staged
// (held until the check releases it, so that it is offered first), and
// every version offered and not answered yet (the loop tells it which).
#ifndef ASSET_BUNDLE_SERVER_STORAGE_WRITER_H
#define ASSET_BUNDLE_SERVER_STORAGE_WRITER_H

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "base/jobs.h"
#include "base/mutex.h"
#include "storage/layout.h"
#include "storage/listed_staging.h"
#include "storage/staging.h"
#include "storage/storage_space.h"

namespace ab_server {

enum class activation_outcome { activated, already_active, older_than_active, not_offered, failed };

struct activation_result {
    activation_outcome outcome = activation_outcome::failed;
    std::string previous;  // the version that was active before the job
};

// What a check found of a version in versions/.
struct staged_copy {
    bool present = false;     // versions/VERSION is there, and held now
    bool type_known = false;  // its manifest states a valid type version
    uint32_t type_version = 0;
};

// What one step of making room for a download came to.
enum class room_step {
    fits,     // the space suffices (and was granted)
    removed,  // it did not: an old version was removed, which the caller plans without
    full,     // it did not, and no old version is left to remove
};

// What the writer tells the loop, and how it runs a bundle's jobs.
struct storage_writer_hooks {
    // The loop: what the area holds of the bundle changed.
    std::function<void(const std::string &name)> changed;
    // The writer's thread: runs `job`, whose lines are about the bundle (the
    // server makes its warnings and errors the bundle's last error).
    std::function<void(const std::string &name, const std::function<void()> &job)> bundle_scope;
};

class storage_writer {
public:
    // `jobs` runs the writer's jobs, one at a time. `records_dir` holds the
    // records of the files each downloaded version was verified with
    // (verified_files.h); "" keeps none, and then no file is linked.
    storage_writer(job_runner &jobs, bool internal_storage, std::string records_dir = "");
    storage_writer(const storage_writer &) = delete;
    storage_writer &operator=(const storage_writer &) = delete;

    void set_hooks(storage_writer_hooks hooks) { hooks_ = std::move(hooks); }

    // Start-up, before the loop serves: repairs the area (layout.h) and
    // reads what it holds.
    void open_area();

    std::string asset_dir(const std::string &name) const;

    // Any thread: what the area holds of the bundle, as the writer left it.
    stored_versions versions(const std::string &name) const EXCLUDES(index_mu_);

    // The loop: a new name under which a check holds the versions it
    // stages or finds staged.
    uint64_t new_hold() { return next_hold_++; }
    // The loop: the check is over; what it held may go (a version whose
    // removal waited for it goes now, unless it was offered again).
    void release(uint64_t hold);

    // The loop: processes were told of the version (it has a record in the
    // offer book): it stays until settled().
    void offered(const std::string &name, const std::string &version);
    // The loop: the record of the version ended. With `declined` (nobody
    // activated it) its copy goes, unless it is active or older than the
    // active version (the previous one, maybe: the next pruning decides);
    // while a check holds it, once the check releases it.
    void settled(const std::string &name, const std::string &version, bool declined);

    // The loop: makes `version` active when that moves `active` forward,
    // versions/VERSION is complete and `still_offered` (run on the writer)
    // says so; then prunes the bundle, keeping the new and the previous
    // active version, every version offered and not answered, whatever its
    // type version, and what checks hold. `done` runs on the loop with the
    // outcome, before the pruning ends.
    void activate(const std::string &name, const std::string &version,
                  std::function<bool()> still_offered,
                  std::function<void(const activation_result &)> done);

    // A check's thread (never the loop's): versions/VERSION, held for `hold`
    // when it is there.
    staged_copy hold_staged(uint64_t hold, const std::string &name, const std::string &version);
    // A check's thread: stages `tree` as versions/VERSION (stage_version)
    // and holds it for `hold`.
    staged_copy stage(uint64_t hold, const std::string &name, const std::string &version,
                      const std::string &tree, const content_limits &limits,
                      const staging_progress &copied);
    // A check's thread: stages the downloaded, verified `listing` as
    // versions/VERSION (stage_listed_version: files linked from versions on
    // the device where their records vouch for them, objects linked from
    // the download area), records its files and holds it for `hold`.
    staged_copy stage_listed(uint64_t hold, const std::string &name, const std::string &version,
                             const listed_version &listing, const content_limits &limits,
                             const staging_progress &placed, listed_staging_totals *totals);
    // A check's thread: the files of `entries` (SHA-256 and mode) that a
    // record of a version on the device vouches for now: what a staging
    // links instead of needing their objects.
    std::set<std::pair<std::string, uint32_t>> linkable(
        const std::vector<ab_repository::file_entry> &entries);

    // A check's thread: one step of making room for a download. `fits` runs
    // on the writer, in order with every other change of the area; when it
    // says no, the oldest old version (storage_space.h) not in *tried (it
    // goes there) is removed and named in *removed. Never removed: the
    // active versions, the one active before a bundle's last activation,
    // the versions offered and not answered, and those held by checks.
    room_step make_room(const std::function<bool()> &fits,
                        std::set<std::pair<std::string, std::string>> *tried,
                        removable_version *removed);

private:
    struct bundle_area {
        std::string active;
        std::set<std::string> versions;
    };

    // The writer's thread.
    void in_scope(const std::string &name, const std::function<void()> &job) const;
    bool held(const std::string &name, const std::string &version) const;
    void hold(uint64_t hold, const std::string &name, const std::string &version);
    // The versions of the bundle that must stay, but for the active ones.
    std::set<std::string> kept(const std::string &name) const;
    // The same of every bundle, with the one active before its last activation.
    protected_versions kept_everywhere() const EXCLUDES(index_mu_);
    // Removes a declined version now, unless it is active or older than it.
    void remove_declined(const std::string &name, const std::string &version);
    // Reads the bundle's versions again; true when they changed.
    bool refresh(const std::string &name) EXCLUDES(index_mu_);
    void tell_changed(const std::string &name);
    // The files the records of every version in the area vouch for.
    link_sources load_link_sources() const EXCLUDES(index_mu_);
    // Writes again the records of `changed` as `sources` holds them now.
    void write_records(const link_sources &sources,
                       const std::set<std::pair<std::string, std::string>> &changed) const;
    // Runs `remove` (removals of versions of `name`), keeping the records
    // of the files it left in place up to date, and dropping those of the
    // versions it removed.
    void removing(const std::string &name, const std::function<void()> &remove);

    job_runner &jobs_;
    const bool internal_storage_;
    const std::string records_dir_;
    verified_records records_;  // opened by open_area()
    storage_writer_hooks hooks_;  // set before the first job
    uint64_t next_hold_ = 1;      // the loop's
    // The writer's thread only: hold -> bundle -> versions; the versions
    // offered and not answered; the declined ones whose removal waits for a
    // check to release them.
    std::map<uint64_t, std::map<std::string, std::set<std::string>>> holds_;
    protected_versions offered_;
    std::set<std::pair<std::string, std::string>> removals_waiting_;
    mutable mutex index_mu_;
    std::map<std::string, bundle_area> index_ GUARDED_BY(index_mu_);
    // Bundle -> the version active before its last activation.
    std::map<std::string, std::string> previous_active_ GUARDED_BY(index_mu_);
};

}  // namespace ab_server

#endif
