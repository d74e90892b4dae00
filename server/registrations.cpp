/*
 * Keeps the registrations in a map ordered by process and then name, together with a record of
 * which keys changed. Adding, replacing and removing an entry each put its key in the changed set
 * and raise a counter, while lookups and counts leave both alone. The counter rises at every mark,
 * even for a key already marked.
 */
#include "registrations.h"

namespace ab_server {

void store_put(registration_store &store, const registration &reg) {
    store.entries[{reg.proc, reg.bundle_name}] = reg;
    store.changed.insert({reg.proc, reg.bundle_name});
    ++store.changes_marked;
}

bool store_remove(registration_store &store, const process_key &proc, const std::string &name) {
    if (store.entries.erase({proc, name}) == 0) return false;
    store.changed.insert({proc, name});
    ++store.changes_marked;
    return true;
}

registration *store_find(registration_store &store, const process_key &proc,
                         const std::string &name) {
    auto it = store.entries.find({proc, name});
    return it == store.entries.end() ? nullptr : &it->second;
}

size_t store_count_process(const registration_store &store, const process_key &proc,
                           size_t limit) {
    size_t count = 0;
    // Keys sort by process first and the empty name sorts lowest, so the scan starts at the
    // process's first entry. With a limit of 2, five entries count as 2.
    for (auto it = store.entries.lower_bound({proc, std::string()});
         it != store.entries.end() && it->first.first == proc && count < limit; ++it)
        ++count;
    return count;
}

void store_mark_changed(registration_store &store, const process_key &proc,
                        const std::string &name) {
    store.changed.insert({proc, name});
    ++store.changes_marked;
}

std::vector<std::string> store_drop_process(registration_store &store, const process_key &proc) {
    std::vector<std::string> names;
    for (auto it = store.entries.begin(); it != store.entries.end();) {
        if (it->first.first == proc) {
            names.push_back(it->first.second);
            // The key is read before the erase, which destroys it.
            store.changed.insert(it->first);
            ++store.changes_marked;
            it = store.entries.erase(it);
        } else {
            ++it;
        }
    }
    return names;
}

}  // namespace ab_server
