// The test's side of power_cut_disk: starts it over an image, arms it, and
// handles the cut on a thread of its own the moment it comes: the
// processes that write to the disk are killed at once (while every write
// and flush of the disk waits unanswered, so none of them can go on past
// the cut), and only then is the disk released.
#ifndef ASSET_BUNDLE_TESTS_POWER_CUT_CUT_DISK_H
#define ASSET_BUNDLE_TESTS_POWER_CUT_CUT_DISK_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"

namespace power_cut {

// Where and how a cut falls: at the `writes`th write after the
// `flushes`th flush since the disk was armed (or at that flush's
// successor, whichever comes first); `keep` is the chance of each block
// written since the last flush to be on the disk after the cut. Without
// `at_set` the disk is cut only when asked.
struct cut_plan {
    bool at_set = false;
    uint64_t flushes = 0;
    uint64_t writes = 0;
    double keep = 0.0;
    uint64_t seed = 1;
};

// The flushes and writes of a run without a cut.
struct disk_stats {
    uint64_t flushes = 0;
    std::vector<uint64_t> epoch_writes;  // writes before each flush, and after the last
};

class cut_disk {
public:
    cut_disk() = default;
    ~cut_disk();
    cut_disk(const cut_disk &) = delete;
    cut_disk &operator=(const cut_disk &) = delete;

    // Serves `image` as MOUNTPOINT/disk. `program` is power_cut_disk.
    bool start(const std::string &program, const std::string &image,
               const std::string &mountpoint, const cut_plan &plan, std::string *why);
    std::string file() const { return mountpoint_ + "/disk"; }

    // From now on the flushes and writes count towards the plan.
    bool arm(std::string *why);
    bool stats(disk_stats *out, std::string *why);

    // A process killed at the cut; added after it, it is killed at once.
    // A victim that ended is removed before it is reaped, so that the cut
    // never kills another process that got its pid.
    void add_victim(pid_t pid);
    void remove_victim(pid_t pid);
    bool cut() const { return cut_.load(); }
    // The disk's report of the cut: "cut FLUSHES WRITES PENDING KEPT".
    std::string cut_report();

    // Cuts now unless the plan did, and waits until the cut is handled.
    bool finish(std::string *why);
    // Unmounts the disk (once nothing uses it) and reaps the program.
    bool stop(std::string *why);

private:
    void watch();
    bool send(const std::string &line);
    bool wait_reply(const std::string &prefix, std::string *line, std::string *why);

    std::string mountpoint_;
    test_support::child process_;  // its pid: the pipes are to_disk_ and from_disk_
    int to_disk_ = -1, from_disk_ = -1;
    std::thread watcher_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::string> replies_;
    std::vector<pid_t> victims_;
    std::string cut_report_;
    bool released_ = false;
    bool ended_ = false;  // the program's output ended
    std::atomic<bool> cut_{false};
};

}  // namespace power_cut

#endif
