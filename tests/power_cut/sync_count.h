// The syncs a run makes, from strace's record of it (run_context's
// trace_syncs), by area of the test filesystem and by call, against the
// work the server's log says it did: the syncs per staged version, per
// group commit of the journal, per activation and per removal.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_SYNC_COUNT_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_SYNC_COUNT_H

#include <map>
#include <string>

namespace power_cut {

struct sync_count {
    // "storage area", "journal", "download area", "repository", "other"
    // -> call (fsync, fdatasync, syncfs, ...) -> count.
    std::map<std::string, std::map<std::string, unsigned>> by_area;
    unsigned total = 0;
};

sync_count count_syncs(const std::string &trace);

// One line: the counts, and the work of the run as its server's log tells.
std::string describe_syncs(const sync_count &count, const std::string &server_log);

}  // namespace power_cut

#endif
