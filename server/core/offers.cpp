/*
 * Keeps two maps in step with each other: told_, from a staged version to the processes told of
 * it, and declines_, from a process and bundle to the versions it turned down. A notification
 * enters through tell(), is marked by answer() and leaves when settle() ends the whole record, or
 * earlier through untell() or forget(). Lookups hand out pointers into the maps, so these last
 * only as long as the entry does.
 */
#include "core/offers.h"

#include <iterator>

namespace ab_server {

const std::set<std::string> *offer_book::declined_by(const registration &reg) const {
    auto it = declines_.find({reg.proc, reg.bundle_name});
    // A record made under other values counts as no declines; it stays in the map until
    // remember_decline() or registration_changes() replaces or erases it.
    if (it == declines_.end() || it->second.content_version != reg.content_version ||
        it->second.type_version != reg.type_version)
        return nullptr;
    return &it->second.versions;
}

bool offer_book::wants(const registration &reg, const std::string &version) const {
    return is_offered(version, reg.content_version, declined_by(reg));
}

interest offer_book::interest_of(const registration &reg) const {
    interest wants{reg.content_version, {}};
    if (const std::set<std::string> *declined = declined_by(reg)) wants.declined = *declined;
    return wants;
}

bool offer_book::told_on(const offer_key &key, const process_key &proc, uint64_t conn_id) const {
    const notified_process *n = notification(key, proc);
    return n != nullptr && !n->answered && n->conn_id == conn_id;
}

void offer_book::tell(const offer_key &key, const process_key &proc, uint64_t conn_id,
                      uint32_t type_version) {
    // Overwrites an earlier entry in place, its answer included. A caller that may need untell()
    // must copy that entry first: a pointer from notification() would show the new values.
    told_[key][proc] = notified_process{conn_id, false, 0, type_version};
}

void offer_book::untell(const offer_key &key, const process_key &proc,
                        const notified_process *before) {
    auto it = told_.find(key);
    if (it == told_.end()) return;
    if (before != nullptr) it->second[proc] = *before;
    else it->second.erase(proc);
    // An empty record left here would make settle() report declined, as it finds nobody
    // unanswered.
    if (it->second.empty()) told_.erase(it);
}

const notified_process *offer_book::notification(const offer_key &key,
                                                 const process_key &proc) const {
    auto it = told_.find(key);
    if (it == told_.end()) return nullptr;
    auto n = it->second.find(proc);
    return n == it->second.end() ? nullptr : &n->second;
}

void offer_book::answer(const offer_key &key, const process_key &proc, uint32_t activation) {
    auto it = told_.find(key);
    if (it == told_.end()) return;
    auto n = it->second.find(proc);
    if (n == it->second.end()) return;
    n->second.answered = true;
    n->second.activation = activation;
}

offer_state offer_book::settle(const offer_key &key) {
    auto it = told_.find(key);
    if (it == told_.end()) return offer_state::open;
    bool activated = false;
    for (const auto &[proc, n] : it->second) {
        if (!n.answered) return offer_state::open;
        // Answers 0 and 2 give activated, 0 and 3 give declined. Since the record is then erased,
        // a second call returns open.
        if (n.activation == 1 || n.activation == 2) activated = true;
    }
    told_.erase(it);
    return activated ? offer_state::activated : offer_state::declined;
}

void offer_book::remember_decline(const registration &reg, const std::string &version) {
    // A missing record is created empty, then filled by the comparison below; one from older
    // values loses its versions.
    decline_record &record = declines_[{reg.proc, reg.bundle_name}];
    if (record.content_version != reg.content_version || record.type_version != reg.type_version)
        record = decline_record{reg.content_version, reg.type_version, {}};
    record.versions.insert(version);
}

void offer_book::registration_changes(const registration &reg) {
    auto it = declines_.find({reg.proc, reg.bundle_name});
    if (it != declines_.end() && (it->second.content_version != reg.content_version ||
                                  it->second.type_version != reg.type_version))
        declines_.erase(it);
}

std::vector<offer_key> offer_book::forget(const process_key &proc, const std::string *name) {
    std::vector<offer_key> touched;
    // The empty version sorts first, so this lands on the bundle's first record.
    auto first = name == nullptr ? told_.begin() : told_.lower_bound({*name, std::string()});
    for (auto it = first; it != told_.end() && (name == nullptr || it->first.first == *name);
         ++it)
        if (it->second.erase(proc) != 0) touched.push_back(it->first);
    for (auto it = declines_.begin(); it != declines_.end();) {
        bool ours = it->first.first == proc && (name == nullptr || it->first.second == *name);
        it = ours ? declines_.erase(it) : std::next(it);
    }
    // Records emptied above are still in told_; settling them is what turns a forgotten process
    // into a decline.
    return touched;
}

// A process that owes answers for two versions counts twice.
size_t offer_book::answers_awaited(const std::string &name) const {
    size_t awaited = 0;
    for (auto it = told_.lower_bound({name, std::string()});
         it != told_.end() && it->first.first == name; ++it)
        for (const auto &[proc, n] : it->second)
            if (!n.answered) ++awaited;
    return awaited;
}

// A process that has answered still counts until settle() ends the record.
bool offer_book::holds(const process_key &proc) const {
    for (const auto &[key, told] : told_)
        if (told.count(proc) != 0) return true;
    return false;
}

}  // namespace ab_server
