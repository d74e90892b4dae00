/*
 * Runs the changes to the stored bundles (staging, activation, removal) as jobs of jobs_, and
 * keeps an in-memory index of what is on disk. Offers, holds and waiting removals are changed
 * inside those jobs without a lock, which relies on jobs not overlapping; index_ and
 * previous_active_ are guarded by index_mu_. A version is staged and held, then offered, then
 * settled or activated, and holds and offers keep it from being pruned meanwhile. After a job has
 * touched a bundle, refresh rereads its directory and tell_changed passes on a difference. File
 * records, kept beside the versions, let later versions link to files already stored.
 */
#include "storage/storage_writer.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <utility>

#include "asset_bundle/asset_bundle_intern.h"
#include "base/fs.h"
#include "base/log.h"
#include "base/names.h"
#include "base/versions.h"
#include "storage/layout.h"

namespace ab_server {

// Only stores the settings. open_area has to run before the index shows what is on disk and before
// the records are opened.
storage_writer::storage_writer(job_runner &jobs, bool internal_storage, std::string records_dir)
    : jobs_(jobs), internal_storage_(internal_storage), records_dir_(std::move(records_dir)) {}

std::string storage_writer::asset_dir(const std::string &name) const {
    return layout_asset_dir(name, internal_storage_);
}

// The repair comes first, so that the index is built from the repaired directories. The results of
// refresh are ignored here: filling the index at start is not announced as a change.
void storage_writer::open_area() {
    layout_repair_area(internal_storage_);
    std::string base = asset_bundle_intern::get_assets_base_dir(internal_storage_);
    for (const std::string &name : fs_list_dir(base))
        if (is_valid_bundle_name(name, nullptr)) refresh(name);
    records_.open(records_dir_);
    // The records of versions that are gone (removed while no server ran,
    // or by the repair) vouch for nothing.
    mutex_lock hold(&index_mu_);
    for (const auto &[name, area] : index_) records_.keep_only(name, area.versions);
}

// Copies the names and versions out of the index under the lock and adds the sources after letting
// it go, so readers of the index do not wait for that work. With unusable records the result is
// empty.
link_sources storage_writer::load_link_sources() const {
    link_sources sources;
    if (!records_.usable()) return sources;
    std::map<std::string, std::set<std::string>> versions;
    {
        mutex_lock hold(&index_mu_);
        for (const auto &[name, area] : index_) versions[name] = area.versions;
    }
    for (const auto &[name, names] : versions)
        for (const std::string &version : names)
            sources.add(records_, name, version, layout_version_dir(asset_dir(name), version));
    return sources;
}

// Writes the records of the `changed` versions anew from what `sources` now knows. A failed write
// costs only the record, not the version.
void storage_writer::write_records(
    const link_sources &sources,
    const std::set<std::pair<std::string, std::string>> &changed) const {
    for (const auto &[name, version] : changed)
        if (records_.write(name, version, sources.files_of(name, version)) != 0)
            records_.remove(name, version);  // stale, it vouches for nothing
}

// Wraps every removal of versions made here. Versions can share files through hard links, and
// unlinking one name changes the link count and ctime seen through the others. The stats must
// therefore be taken before `remove` runs; comparing them afterwards tells which surviving records
// to rewrite, those of other bundles included.
void storage_writer::removing(const std::string &name, const std::function<void()> &remove) {
    link_sources sources = load_link_sources();
    std::vector<struct stat> before = sources.stat_all();
    remove();
    std::set<std::pair<std::string, std::string>> changed;
    sources.refresh(before, &changed);
    std::set<std::string> present;
    for (const std::string &version : fs_list_dir(layout_versions_dir(asset_dir(name))))
        present.insert(version);
    // Versions of this bundle that are now gone are dropped from the set, or write_records would
    // write a record for a missing version. Entries of other bundles stay, as `present` lists only
    // this bundle.
    for (auto it = changed.begin(); it != changed.end();)
        it = it->first == name && present.count(it->second) == 0 ? changed.erase(it) : std::next(it);
    write_records(sources, changed);
    records_.keep_only(name, present);
}

// Answers from the index without reading the disk. `staged` is the newest version above the active
// one: with 2, 3, 4 and 5 stored and 3 active it is 5. With no active version it is the newest of
// all, and an unknown bundle gives two empty strings.
stored_versions storage_writer::versions(const std::string &name) const {
    stored_versions out;
    mutex_lock hold(&index_mu_);
    auto it = index_.find(name);
    if (it == index_.end()) return out;
    out.active = it->second.active;
    for (const std::string &version : it->second.versions) {
        if (!out.active.empty() && compare_content_versions(version, out.active) <= 0) continue;
        // The set is ordered as plain strings, which need not be version order, so each candidate
        // is compared rather than the last one taken.
        if (out.staged.empty() || compare_content_versions(version, out.staged) > 0)
            out.staged = version;
    }
    return out;
}

// A bundle_scope hook has to run `job` before it returns: the callers pass lambdas that capture
// locals by reference, and read the results right afterwards.
void storage_writer::in_scope(const std::string &name, const std::function<void()> &job) const {
    if (hooks_.bundle_scope) hooks_.bundle_scope(name, job);
    else job();
}

bool storage_writer::held(const std::string &name, const std::string &version) const {
    for (const auto &[id, bundles] : holds_) {
        auto it = bundles.find(name);
        if (it != bundles.end() && it->second.count(version) != 0) return true;
    }
    return false;
}

// Holds are grouped by `id`, so one release drops all that the id gathered. Holding the same
// version twice under one id counts once.
void storage_writer::hold(uint64_t id, const std::string &name, const std::string &version) {
    holds_[id][name].insert(version);
}

// The union of what is offered and what any id holds. The active and the previous version are not
// included; the pruning in activate adds them itself.
std::set<std::string> storage_writer::kept(const std::string &name) const {
    std::set<std::string> keep;
    auto offered = offered_.find(name);
    if (offered != offered_.end()) keep = offered->second;
    for (const auto &[id, bundles] : holds_) {
        auto it = bundles.find(name);
        if (it != bundles.end()) keep.insert(it->second.begin(), it->second.end());
    }
    return keep;
}

protected_versions storage_writer::kept_everywhere() const {
    protected_versions keep = offered_;
    for (const auto &[id, bundles] : holds_)
        for (const auto &[name, versions] : bundles)
            keep[name].insert(versions.begin(), versions.end());
    mutex_lock hold(&index_mu_);
    // old_versions spares only the newest version below the active one, which need not be the
    // previously active. After activating 5 over 3 while 4 is still stored, it spares 4, and this
    // entry is what protects 3. The map is filled by activate, so it knows only activations made
    // by this object.
    for (const auto &[name, previous] : previous_active_) keep[name].insert(previous);
    return keep;
}

void storage_writer::remove_declined(const std::string &name, const std::string &version) {
    std::string dir = asset_dir(name);
    // A version older than the active one may be the previously active: it
    // goes only with the pruning of the next activation.
    std::string active = layout_active_version(dir);
    // An equal version compares as 0 and so counts as not newer, which keeps the active version
    // itself from being removed. With no active version, any stored one may go.
    bool newer_than_active = active.empty() || compare_content_versions(version, active) > 0;
    if (!newer_than_active || !layout_has_version(dir, version)) return;
    log_msg(LOG_INFO, "bundle %s: no process activated %s; its staged copy is removed",
            log_quote(name).c_str(), log_quote(version).c_str());
    removing(name, [&] { layout_remove_version(dir, version); });
    if (refresh(name)) tell_changed(name);
}

// Returns whether the index entry changed, which callers use to decide on tell_changed. The
// directory is read before the lock is taken, so the lock covers only the comparison and the swap.
// Names starting with a dot are not counted as versions.
bool storage_writer::refresh(const std::string &name) {
    std::string dir = asset_dir(name);
    bundle_area now;
    now.active = layout_active_version(dir);
    for (const std::string &version : fs_list_dir(layout_versions_dir(dir)))
        if (!version.empty() && version[0] != '.') now.versions.insert(version);
    mutex_lock hold(&index_mu_);
    auto it = index_.find(name);
    bool had = it != index_.end();
    bool empty = now.active.empty() && now.versions.empty();
    // A bundle with neither an active nor a stored version has no entry. Its disappearance is a
    // change only if it had one.
    if (empty) {
        if (had) index_.erase(it);
        return had;
    }
    if (had && it->second.active == now.active && it->second.versions == now.versions)
        return false;
    index_[name] = std::move(now);
    return true;
}

void storage_writer::tell_changed(const std::string &name) {
    if (!hooks_.changed) return;
    // The hook and the name are copied into the posted function, so it depends neither on this
    // object nor on the caller's reference when it runs.
    auto changed = hooks_.changed;
    jobs_.post([changed, name] { changed(name); });
}

void storage_writer::release(uint64_t id) {
    jobs_.submit(
        [this, id] {
            // The holds of this id must go first, or held would still find them below and the
            // waiting removals would stay. A version held by another id too waits on for that
            // release.
            holds_.erase(id);
            for (auto it = removals_waiting_.begin(); it != removals_waiting_.end();) {
                const auto &[name, version] = *it;
                if (held(name, version)) {
                    ++it;
                    continue;
                }
                // `name` and `version` refer into the set element, so the element may be erased
                // only after this call.
                remove_declined(name, version);
                it = removals_waiting_.erase(it);
            }
        },
        nullptr);
}

void storage_writer::offered(const std::string &name, const std::string &version) {
    jobs_.submit(
        [this, name, version] {
            offered_[name].insert(version);
            // A new offer cancels a removal still waiting from an earlier refusal; otherwise the
            // next release could delete a version that a process has just been told of.
            removals_waiting_.erase({name, version});
        },
        nullptr);
}

void storage_writer::settled(const std::string &name, const std::string &version, bool declined) {
    jobs_.submit(
        [this, name, version, declined] {
            auto it = offered_.find(name);
            // The offer ends whether it was declined or not. An entry left empty is erased, so
            // offered_ lists only bundles with open offers.
            if (it != offered_.end() && it->second.erase(version) != 0 && it->second.empty())
                offered_.erase(it);
            if (!declined) return;
            // A held version is not removed now but noted; release tries again once no id holds
            // it.
            if (held(name, version)) {
                log_msg(LOG_DEBUG, "bundle %s: %s stays while the check under way holds it",
                        log_quote(name).c_str(), log_quote(version).c_str());
                removals_waiting_.insert({name, version});
                return;
            }
            remove_declined(name, version);
        },
        nullptr);
}

// Uses two jobs, so that `done` is tied to the activation and not to the pruning after it.
// `result` is shared because both jobs and the completion use it after this method has returned.
void storage_writer::activate(const std::string &name, const std::string &version,
                              std::function<bool()> still_offered,
                              std::function<void(const activation_result &)> done) {
    auto result = std::make_shared<activation_result>();
    jobs_.submit(
        [this, name, version, still_offered, result] {
            in_scope(name, [&] {
                std::string dir = asset_dir(name);
                result->previous = layout_active_version(dir);
                // The order of the tests decides the outcome: with 7 active, a request for 7 is
                // already_active and one for 5 is older_than_active, whether or not 5 is stored.
                // still_offered is asked only for a version found on disk and just before the
                // switch, so an offer withdrawn while the job was queued is respected.
                if (result->previous == version) {
                    result->outcome = activation_outcome::already_active;
                } else if (!result->previous.empty() &&
                           compare_content_versions(version, result->previous) < 0) {
                    result->outcome = activation_outcome::older_than_active;
                } else if (!layout_has_version(dir, version) || !still_offered()) {
                    result->outcome = activation_outcome::not_offered;
                } else if (layout_activate(dir, version) != 0) {
                    result->outcome = activation_outcome::failed;
                } else {
                    result->outcome = activation_outcome::activated;
                    if (!result->previous.empty()) {
                        // Noted only after a successful switch, so that kept_everywhere protects
                        // the version just replaced from make_room.
                        mutex_lock hold(&index_mu_);
                        previous_active_[name] = result->previous;
                    }
                }
            });
            if (refresh(name)) tell_changed(name);
        },
        [done, result] { done(*result); });
    // The versions nobody needs any more go: the new and the previous active
    // version stay, and so does every version that a process was told of
    // and has not answered yet, whatever its type version, and what a check
    // holds (it was staged and is about to be offered).
    jobs_.submit(
        [this, name, version, result] {
            // Reads the outcome set by the first job, so the two must run in the order they were
            // submitted.
            if (result->outcome != activation_outcome::activated) return;
            // The set is gathered when the pruning runs, so holds and offers added since the
            // activation count. Going from 3 to 5 with 4 still offered keeps 3, 4 and 5.
            std::set<std::string> keep = kept(name);
            keep.insert(version);
            if (!result->previous.empty()) keep.insert(result->previous);
            removing(name, [&] { layout_prune(asset_dir(name), keep); });
            if (refresh(name)) tell_changed(name);
        },
        nullptr);
}

// Looking for the version and holding it happen in one job, so no removal job can come between
// them. A version whose type version cannot be read is still present and held, with type_known
// false.
staged_copy storage_writer::hold_staged(uint64_t id, const std::string &name,
                                        const std::string &version) {
    staged_copy out;
    jobs_.call([&] {
        std::string dir = asset_dir(name);
        if (layout_has_version(dir, version)) {
            out.present = true;
            hold(id, name, version);
            out.type_known = layout_staged_type_version(dir, version, &out.type_version);
        }
        if (refresh(name)) tell_changed(name);
    });
    return out;
}

// A failed copy returns only from the inner lambda: `out` stays not present, nothing is held, and
// the refresh below still runs. On success the hold is taken in the same job, before any pruning
// job can see the new version unprotected.
staged_copy storage_writer::stage(uint64_t id, const std::string &name,
                                  const std::string &version, const std::string &tree,
                                  const content_limits &limits, const staging_progress &copied) {
    staged_copy out;
    jobs_.call([&] {
        std::string dir = asset_dir(name);
        in_scope(name, [&] {
            records_.remove(name, version);  // a copy of a source folder has none
            if (stage_version(dir, version, tree, limits, copied) != 0) return;
            out.present = true;
            hold(id, name, version);
            out.type_known = layout_staged_type_version(dir, version, &out.type_version);
        });
        if (refresh(name)) tell_changed(name);
    });
    return out;
}

staged_copy storage_writer::stage_listed(uint64_t id, const std::string &name,
                                         const std::string &version,
                                         const listed_version &listing,
                                         const content_limits &limits,
                                         const staging_progress &placed,
                                         listed_staging_totals *totals) {
    staged_copy out;
    jobs_.call([&] {
        std::string dir = asset_dir(name);
        in_scope(name, [&] {
            // `record` collects the files of the new version, while `changed` names the existing
            // versions whose records need rewriting because the staging touched files they share.
            link_sources sources = load_link_sources();
            std::vector<verified_file> record;
            std::set<std::pair<std::string, std::string>> changed;
            if (stage_listed_version(dir, version, listing, limits, sources, &record, &changed,
                                     totals, placed) != 0)
                return;
            // Records after the version: one without its version vouches for nothing.
            write_records(sources, changed);
            // A failed write is only a warning: the version is already complete in versions/, and
            // what is lost is the chance to link to its files later.
            if (records_.usable() && !record.empty() && records_.write(name, version, record) != 0)
                log_msg(LOG_WARNING, "bundle %s: %s: its files are not recorded: %s; a later "
                        "version copies them", log_quote(name).c_str(),
                        log_quote(version).c_str(), strerror(errno));
            out.present = true;
            hold(id, name, version);
            out.type_known = layout_staged_type_version(dir, version, &out.type_version);
        });
        if (refresh(name)) tell_changed(name);
    });
    return out;
}

// Tells which listed files need no download because a stored file can be linked in their place.
// The key holds the mode as well as the hash, since hard links share one mode: the same content as
// 0644 and as 0755 makes two keys. With unusable records nothing is linkable.
std::set<std::pair<std::string, uint32_t>> storage_writer::linkable(
    const std::vector<ab_repository::file_entry> &entries) {
    std::set<std::pair<std::string, uint32_t>> found;
    jobs_.call([&] {
        if (!records_.usable()) return;
        link_sources sources = load_link_sources();
        for (const ab_repository::file_entry &e : entries)
            if (e.type == ab_repository::entry_type::file &&
                found.count({e.sha256, e.mode}) == 0) {
                // One matching file with this process's effective user and group is enough; a link
                // would also share its owner, so others do not count.
                for (const recorded_file *r : sources.find(e.sha256, e.size, e.mode))
                    if (r->file.uid == geteuid() && r->file.gid == getegid()) {
                        found.insert({e.sha256, e.mode});
                        break;
                    }
            }
    });
    return found;
}

// Removes at most one version per call and then returns, so the caller can measure again. It is
// meant to be called repeatedly with the same `tried` until it returns fits or full.
room_step storage_writer::make_room(const std::function<bool()> &fits,
                                    std::set<std::pair<std::string, std::string>> *tried,
                                    removable_version *removed) {
    room_step step = room_step::full;
    jobs_.call([&] {
        if (fits()) {
            step = room_step::fits;
            return;
        }
        std::string area = asset_bundle_intern::get_assets_base_dir(internal_storage_);
        for (const removable_version &old : old_versions(area, kept_everywhere())) {
            // Noted before the removal is attempted, so a version that cannot be removed is not
            // picked again and repeated calls come to an end.
            if (!tried->insert({old.bundle_name, old.content_version}).second) continue;
            log_msg(LOG_INFO, "bundle %s: removing the old version %s to make room",
                    log_quote(old.bundle_name).c_str(), log_quote(old.content_version).c_str());
            int removed_rc = -1;
            removing(old.bundle_name, [&] {
                removed_rc = layout_remove_version(old.asset_dir, old.content_version);
            });
            // On failure the next candidate is tried in the same call. If the first of two fails
            // and the second goes, the step is removed; if there is still no room on the next
            // call, both are in `tried` and it returns full.
            if (removed_rc != 0) continue;
            if (refresh(old.bundle_name)) tell_changed(old.bundle_name);
            *removed = old;
            step = room_step::removed;
            return;
        }
    });
    return step;
}

}  // namespace ab_server
