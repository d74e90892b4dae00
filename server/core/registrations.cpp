/*
 * Holds the registrations in one map and updates the per-bundle counts, the groups and the set of
 * changed keys along with it. The group and count are derived from the entry, so an entry leaves
 * its group before it is overwritten or erased. The count hook runs last, when the maps already
 * show the new state.
 */
#include "core/registrations.h"

namespace ab_server {

namespace {

void join_group(registration_store &store, const registration &reg) {
    store.groups[{reg.bundle_name, reg.type_version}].insert(reg.proc);
}

// Needs the registration as stored: its type version is part of the group's key.
void leave_group(registration_store &store, const registration &reg) {
    auto it = store.groups.find({reg.bundle_name, reg.type_version});
    if (it == store.groups.end()) return;
    it->second.erase(reg.proc);
    if (it->second.empty()) store.groups.erase(it);
}

void count(registration_store &store, const std::string &name, bool added) {
    if (added) {
        ++store.per_bundle[name];
    } else {
        auto it = store.per_bundle.find(name);
        // A count of 2 drops to 1 and stays; 1 drops to 0 and the name goes.
        if (it != store.per_bundle.end() && --it->second == 0) store.per_bundle.erase(it);
    }
    if (store.on_count_changed != nullptr) store.on_count_changed(name, store.hook_ctx);
}

}  // namespace

void store_put(registration_store &store, const registration &reg) {
    auto old = store.entries.find({reg.proc, reg.bundle_name});
    // Must precede the assignment: going from type version 1 to 2, the old value would be lost and
    // the process would remain in group 1 as well.
    if (old != store.entries.end()) leave_group(store, old->second);
    auto [it, added] = store.entries.insert_or_assign({reg.proc, reg.bundle_name}, reg);
    join_group(store, reg);
    store.changed.insert(it->first);
    // Two puts of one key leave a single key in the set but add 2 here.
    ++store.changes_marked;
    if (added) count(store, reg.bundle_name, true);
}

bool store_remove(registration_store &store, const process_key &proc, const std::string &name) {
    auto it = store.entries.find({proc, name});
    if (it == store.entries.end()) return false;
    leave_group(store, it->second);
    // The arguments are read again after this, so they must not refer into the erased entry.
    store.entries.erase(it);
    store.changed.insert({proc, name});
    ++store.changes_marked;
    count(store, name, false);
    return true;
}

// The pointer allows changes in place, which need store_mark_changed() afterwards. A new type
// version has to go through store_put(), or the groups no longer match.
registration *store_find(registration_store &store, const process_key &proc,
                         const std::string &name) {
    auto it = store.entries.find({proc, name});
    return it == store.entries.end() ? nullptr : &it->second;
}

size_t store_count_process(const registration_store &store, const process_key &proc,
                           size_t limit) {
    size_t count = 0;
    // With 5 held and a limit of 3 the walk stops at 3; a limit of 1 merely asks whether there are
    // any.
    for (auto it = store.entries.lower_bound({proc, std::string()});
         it != store.entries.end() && it->first.first == proc && count < limit; ++it)
        ++count;
    return count;
}

size_t store_count_bundle(const registration_store &store, const std::string &name) {
    auto it = store.per_bundle.find(name);
    return it == store.per_bundle.end() ? 0 : it->second;
}

void store_mark_changed(registration_store &store, const process_key &proc,
                        const std::string &name) {
    store.changed.insert({proc, name});
    ++store.changes_marked;
}

std::vector<std::string> store_drop_process(registration_store &store, const process_key &proc) {
    std::vector<std::string> names;
    // The process's registrations are next to each other, from its first.
    for (auto it = store.entries.lower_bound({proc, std::string()});
         it != store.entries.end() && it->first.first == proc;) {
        names.push_back(it->first.second);
        store.changed.insert(it->first);
        ++store.changes_marked;
        leave_group(store, it->second);
        it = store.entries.erase(it);
    }
    // Counted only after the loop, so the hook never sees a half-dropped process.
    for (const std::string &name : names) count(store, name, false);
    return names;
}

void store_clear(registration_store &store) {
    std::vector<std::string> names;
    // Collected before the maps are cleared, so that the hook can still run once per bundle, with
    // the store already empty.
    for (const auto &[name, n] : store.per_bundle) names.push_back(name);
    store.entries.clear();
    store.per_bundle.clear();
    store.groups.clear();
    store.changed.clear();
    if (store.on_count_changed != nullptr)
        for (const std::string &name : names) store.on_count_changed(name, store.hook_ctx);
}

}  // namespace ab_server
