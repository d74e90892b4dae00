// The offer book: which processes were told of which staged version and
// what they answered, and the versions each process declined. It decides
// (who is offered a version, when the record of a version is settled and
// whether its copy may go) and touches nothing else: no message, no file.
// The loop's thread owns it.
#ifndef ASSET_BUNDLE_SERVER_OFFERS_H
#define ASSET_BUNDLE_SERVER_OFFERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/peers.h"
#include "base/versions.h"
#include "core/registrations.h"

namespace ab_server {

// (bundle name, content version) of a staged version.
using offer_key = std::pair<std::string, std::string>;

// A process told of a staged version, and its answer.
struct notified_process {
    uint64_t conn_id = 0;  // the connection the notification went out on
    bool answered = false;
    uint32_t activation = 0;
    uint32_t type_version = 0;  // of the registration it was offered to
};

// What the record of a version came to.
enum class offer_state {
    open,       // a process told of it has not answered (or there is no record)
    activated,  // all answered, and one activated it: the record is gone
    declined,   // all answered, none activated it: the record is gone, its copy may go
};

class offer_book {
public:
    // Whether `reg`, with its current values, is offered `version`: the
    // version is newer than the one it has, and its process did not
    // decline it under these values.
    bool wants(const registration &reg, const std::string &version) const;
    // What `reg` has and has declined, for a check.
    interest interest_of(const registration &reg) const;

    // Whether `proc` was told of the version on connection `conn_id` and
    // has not answered: it is not told again.
    bool told_on(const offer_key &key, const process_key &proc, uint64_t conn_id) const;
    // Records that `proc` is being told of the version on `conn_id` (before
    // the send, which may close the connection and set off more changes).
    void tell(const offer_key &key, const process_key &proc, uint64_t conn_id,
              uint32_t type_version);
    // The send failed: the record of `proc` is as it was before tell(),
    // `before` (null: it had none). A record left empty goes.
    void untell(const offer_key &key, const process_key &proc, const notified_process *before);

    // Whether some process was told of the version (its record stands).
    bool has_record(const offer_key &key) const { return told_.count(key) != 0; }
    // The notification of `proc` for the version; null when it was not told.
    const notified_process *notification(const offer_key &key, const process_key &proc) const;
    // Records the answer of a process told of the version.
    void answer(const offer_key &key, const process_key &proc, uint32_t activation);
    // Ends the record once every process told of the version has answered.
    offer_state settle(const offer_key &key);

    // `reg`'s process declined `version` under `reg`'s current values.
    void remember_decline(const registration &reg, const std::string &version);
    // Before `reg` replaces its process's registration: other content or
    // type versions end the declines made under the old ones.
    void registration_changes(const registration &reg);

    // Forgets the notifications and declines of `proc` for one bundle or
    // (name null) all of them: the process counts as having declined. The
    // versions whose records it was in, each to be settled.
    std::vector<offer_key> forget(const process_key &proc, const std::string *name);

    // The processes told of a version of the bundle that have not answered.
    size_t answers_awaited(const std::string &name) const;
    // Whether `proc` is in the record of some version.
    bool holds(const process_key &proc) const;

private:
    // The versions of one bundle that a process declined, and the content
    // and type version its registration had then.
    struct decline_record {
        std::string content_version;
        uint32_t type_version = 0;
        std::set<std::string> versions;
    };

    const std::set<std::string> *declined_by(const registration &reg) const;

    // (bundle, version) -> who was told of it.
    std::map<offer_key, std::map<process_key, notified_process>> told_;
    // (process, bundle) -> what it declined; in memory only.
    std::map<std::pair<process_key, std::string>, decline_record> declines_;
};

}  // namespace ab_server

#endif
