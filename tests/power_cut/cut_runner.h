// Cuts of one scenario on one filesystem: the template image made once
// (a fresh filesystem and the scenario's starting state), a first run
// without a planned cut that counts the disk's flushes and writes (cut at
// its end), then runs cut at moments drawn from a seed:
//
//   a copy of the template served by power_cut_disk, a loop device over
//   it, the filesystem mounted at the test paths, the scenario run, the
//   cut (the writers killed), everything unmounted; then the frozen image
//   checked as a device meets it at its next boot (journal replayed, fsck
//   read-only, repaired), mounted read-only and checked by the scenario,
//   and for some scenarios mounted again for a server to finish the work.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_CUT_RUNNER_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_CUT_RUNNER_H

#include <cstdint>
#include <string>
#include <vector>

#include "cut_disk.h"
#include "scenario.h"
#include "test_disk.h"

namespace power_cut {

struct cut_outcome {
    uint64_t seed = 0;
    cut_plan plan;
    std::string cut_report;       // where the cut fell, as the disk says it
    violations found;             // what the image showed wrong
    std::string error;            // the harness could not do the cut or its checks
    double run_seconds = 0;       // from the mount to the cut
    std::string kept_dir;         // the image and logs, kept when something was found
    bool ok() const { return found.empty() && error.empty(); }
    std::string describe() const;
};

// The moment of the cut that `seed` draws, given the flushes and writes of
// a run without a cut.
cut_plan plan_for_seed(uint64_t seed, const disk_stats &stats);

class cut_runner {
public:
    cut_runner(scenario &s, fs_kind kind, const programs &bin, const std::string &work_dir)
        : scenario_(s), kind_(kind), bin_(bin), work_dir_(work_dir) {}

    // The scenario's set-up, the template image and the counting run
    // (itself a cut at the end: its outcome in *first).
    bool set_up(cut_outcome *first, std::string *why);
    cut_outcome cut_at_seed(uint64_t seed);
    // A run without a cut, on a plain loop device over a copy of the
    // template, with the syncs of the server and the publisher traced to
    // `trace_file` (sync_count.h); the server stopped cleanly at its end.
    bool traced_run(const std::string &trace_file, std::string *server_log, std::string *why);
    const disk_stats &stats() const { return stats_; }

private:
    cut_outcome cut_with(const cut_plan &plan, uint64_t seed, disk_stats *stats);
    bool make_template(std::string *why);

    scenario &scenario_;
    fs_kind kind_;
    programs bin_;
    std::string work_dir_;
    std::string template_;
    disk_stats stats_;
    unsigned runs_ = 0;
};

}  // namespace power_cut

#endif
