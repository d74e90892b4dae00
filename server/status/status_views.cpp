/*
 * Keeps the index of views from which followers are served by sequence number. A refresh takes new
 * records from the board, joins their names with the marked ones, or with all known ones on a
 * rebuild, and updates each bundle. An update combines the board record with the loop's facts and
 * hands the result to put, which drops repeats and is the one place that gives out sequence
 * numbers. Removed bundles stay as entries that are not present until status_views_forget drops
 * them. The maps for entries, sequence numbers and removals must change together.
 */
#include "status/status_views.h"

#include "status/status_board.h"

namespace ab_server {

namespace {

// The most of an error's text that is shown.
constexpr size_t error_text_max = 512;

// What the views are told of a bundle beyond the board.
struct loop_facts {
    uint64_t registrations = 0;
    uint64_t answers_awaited = 0;
};

loop_facts facts_of(const bundle_facts &facts, const std::string &name) {
    return loop_facts{facts.registrations(name), facts.answers_awaited(name)};
}

// The phase is passed apart from the record, so that one record can also give views of phases
// already left.
bundle_view make_view(const std::string &name, work_phase phase, const bundle_work &work,
                      const stored_versions &versions, const loop_facts &facts) {
    bundle_view view;
    view.name = name;
    switch (phase) {
        case work_phase::checking: view.state = bundle_state::checking; break;
        case work_phase::downloading: view.state = bundle_state::downloading; break;
        case work_phase::verifying: view.state = bundle_state::verifying; break;
        case work_phase::none:
            // The order is the priority: a bundle with an active version, a staged one and two
            // answers awaited shows as awaiting_answers; once the answers are in, as staged.
            view.state = facts.answers_awaited != 0 ? bundle_state::awaiting_answers
                         : !versions.staged.empty() ? bundle_state::staged
                         : !versions.active.empty() ? bundle_state::active
                                                    : bundle_state::idle;
            break;
    }
    view.version = work.version;
    view.bytes_done = work.bytes_done;
    view.bytes_total = work.bytes_total;
    view.objects_done = work.objects_done;
    view.objects_total = work.objects_total;
    // The speed belongs to the record's current phase, so a view of a different, passed phase
    // shows 0.
    view.speed = phase == work.phase ? work.speed : 0;
    view.active_version = versions.active;
    view.staged_version = versions.staged;
    // The cut counts bytes and may split a character; the serializer replaces the broken part.
    view.last_error = work.last_error.substr(0, error_text_max);
    view.last_error_time = work.last_error_time;
    view.registrations = facts.registrations;
    view.answers_awaited = facts.answers_awaited;
    return view;
}

// Gives the entry the next seq. True when it changed.
bool put(status_views &views, const std::string &name, const bundle_view *view) {
    // A null view asks for removal. Removing an unknown or already removed bundle changes nothing
    // and uses up no sequence number.
    auto it = views.bundles.find(name);
    if (view == nullptr) {
        if (it == views.bundles.end() || !it->second.present) return false;
        it->second.present = false;
    } else if (it == views.bundles.end()) {
        it = views.bundles.emplace(name, status_entry{*view, 0, true}).first;
    } else if (it->second.present && it->second.view == *view) {
        return false;
    } else {
        // A bundle that comes back must leave the removals, or a later forget would erase its live
        // entry. For a present bundle this erases nothing.
        views.removals.erase(it->second.seq);
        it->second = status_entry{*view, it->second.seq, true};
    }
    // The old key has to go before seq is overwritten. If an entry at 7 changes while the last seq
    // is 12, 7 disappears and 13 is added, so a follower at 10 finds just the newest view.
    views.by_seq.erase(it->second.seq);
    it->second.seq = ++views.seq;
    views.by_seq[it->second.seq] = name;
    if (!it->second.present) views.removals[it->second.seq] = name;
    views.removed = views.removals.size();
    return true;
}

}  // namespace

namespace {

bool is_idle(const bundle_work &work) {
    return work.checks == 0 && work.phase == work_phase::none;
}

// Makes the bundle's view anew from its facts and its board record as last
// taken, or removes it when the bundle is neither registered nor checked.
// True when it changed.
bool update(const bundle_facts &told, status_views &views, const std::string &name,
            const std::function<void()> &changed) {
    // A bundle without a board record is treated as an empty one. Otherwise work refers into the
    // map, so it must not be used after the erase below.
    auto known = views.work.find(name);
    const bundle_work none;
    const bundle_work &work = known != views.work.end() ? known->second : none;
    const loop_facts facts = facts_of(told, name);
    const stored_versions versions = told.versions(name);
    // The phases entered and left since the last refresh, one view each.
    for (size_t i = 0; i + 1 < work.entered.size(); ++i) {
        if (work.entered[i] == work_phase::none) continue;
        bundle_view passed = make_view(name, work.entered[i], work, versions, facts);
        ++views.views_made;
        // Runs now because the next put for this bundle overwrites the view. The last phase
        // entered is not shown in this loop; the view at the end is made from work.phase.
        if (put(views, name, &passed)) changed();
    }
    if (facts.registrations == 0 && is_idle(work)) {
        views.work.erase(name);
        status_board_forget(name);
        return put(views, name, nullptr);
    }
    bundle_view now = make_view(name, work.phase, work, versions, facts);
    ++views.views_made;
    // Without this, a later refresh caused by a mark alone would show the passed phases again.
    if (known != views.work.end()) known->second.entered.clear();
    return put(views, name, &now);
}

}  // namespace

void status_views_refresh(const bundle_facts &facts, status_views &views,
                          const std::function<void()> &changed) {
    std::map<std::string, bundle_work> taken = status_board_take(views.rebuild);
    std::set<std::string> names = std::move(views.marked);
    views.marked.clear();
    if (views.rebuild) {
        for (const std::string &name : facts.registered_bundles()) names.insert(name);
        // Bundles shown but no longer registered must be visited too, or their removal would go
        // unnoticed.
        for (const auto &[name, entry] : views.bundles)
            if (entry.present) names.insert(name);
        for (const auto &[name, work] : views.work) names.insert(name);
        views.rebuild = false;
    }
    for (auto &[name, work] : taken) {
        names.insert(name);
        views.work.insert_or_assign(name, std::move(work));
    }
    bool any = false;
    // update stands first so that it runs for each name; the other way round, the first change
    // would skip the rest.
    for (const std::string &name : names) any = update(facts, views, name, changed) || any;
    if (any) changed();
}

void status_views_refresh_one(const bundle_facts &facts, status_views &views,
                              const std::string &name, const std::function<void()> &changed) {
    // Until the rebuild is done the index may lack bundles, so one alone cannot be brought up to
    // date.
    if (views.rebuild) return status_views_refresh(facts, views, changed);
    bundle_work work;
    bool written = status_board_take_one(name, &work);
    if (written) views.work.insert_or_assign(name, std::move(work));
    // The mark is erased first, so it is used up even when the board had a new record.
    if (views.marked.erase(name) == 0 && !written) return;  // up to date
    if (update(facts, views, name, changed)) changed();
}

void status_views_mark(status_views &views, const std::string &name) {
    // A pending rebuild covers every bundle, so marks would add nothing. Names marked twice count
    // once towards the bound.
    if (views.rebuild) return;
    views.marked.insert(name);
    if (views.marked.size() <= status_marks_kept) return;
    views.marked.clear();
    views.rebuild = true;
}

// Zero facts and no phase leave staged, active or idle as the possible states. The index is not
// touched.
bundle_view status_view_unknown(const bundle_facts &facts, const std::string &name) {
    return make_view(name, work_phase::none, bundle_work{}, facts.versions(name), loop_facts{});
}

// Walks from the oldest removal. With told at 50 and 1026 removals all above it, the two oldest go
// and forgotten becomes the second one's seq, which sends followers behind it a fresh snapshot.
void status_views_forget(status_views &views, uint64_t told) {
    for (auto it = views.removals.begin(); it != views.removals.end();) {
        if (it->first > told && views.removals.size() <= status_removals_kept) break;
        if (it->first > told) views.forgotten = it->first;
        views.bundles.erase(it->second);
        views.by_seq.erase(it->first);
        it = views.removals.erase(it);
    }
    views.removed = views.removals.size();
}

}  // namespace ab_server
