// The status board: what the checks are doing to each bundle, written by
// the staging worker and the download threads as they work (the phase, the
// bytes and objects as they arrive or are copied, the last warning or error
// logged) and by the loop (a check queued or ended), and read by the loop
// for the status endpoint. Plain values behind one mutex; a write never
// waits for a reader longer than a copy of the records it takes, which are
// only those written since its last take.
#ifndef ASSET_BUNDLE_SERVER_STATUS_BOARD_H
#define ASSET_BUNDLE_SERVER_STATUS_BOARD_H

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/log.h"

namespace ab_server {

enum class work_phase : uint8_t { none, checking, downloading, verifying };

// The work on one bundle.
struct bundle_work {
    work_phase phase = work_phase::none;
    std::string version;  // the version fetched or copied; "" before one is chosen
    // Of the download from the origin, or of the copy from a source folder:
    // only ever grows within one, and never past the total (0: not known).
    uint64_t bytes_done = 0, bytes_total = 0;
    uint64_t objects_done = 0, objects_total = 0;
    uint64_t speed = 0;  // bytes per second over the last whole second
    std::string last_error;      // the text of the last warning or error (status_work_staged)
    int64_t last_error_time = 0;  // its time, in seconds since the epoch
    // The phases entered since the loop last took the board, oldest first
    // (at most a few: the oldest go), so that a phase shorter than the
    // loop's turn is still seen.
    std::vector<work_phase> entered;
    unsigned checks = 0;  // checks queued or running for the bundle (the loop's count)
    int64_t last_bytes_ms = 0;  // monotonic: when bytes last came
};

// The loop: a check of the bundle is handed to the worker / has ended.
// Between the two the bundle is at least checking.
void status_board_check_begins(const std::string &name);
void status_board_check_ends(const std::string &name);

// The worker: while a scope lives, the calls below and the warnings and
// errors the thread logs are for its bundles.
// Scopes do not nest.
class status_work_scope {
public:
    explicit status_work_scope(std::vector<std::string> names);
    ~status_work_scope();
    status_work_scope(const status_work_scope &) = delete;
    status_work_scope &operator=(const status_work_scope &) = delete;

private:
    std::vector<std::string> names_;
    log_watch errors_;
};
// The version the work is on.
void status_work_version(const std::string &version);
// A download of `objects` objects and `bytes` bytes begins.
void status_work_download_begins(uint64_t objects, uint64_t bytes);
// `bytes` more of the download arrived.
void status_work_arrived(uint64_t bytes);
// One object of the download is whole; `rest` of its bytes had not been
// counted yet (they were on the device already).
void status_work_object_done(uint64_t rest);
// The content is checked and copied into the storage area. With
// `counts_copy` (the source folder, which has no download) the progress
// counts the files the copy makes; otherwise the download's stays.
void status_work_verifying(bool counts_copy);
// Staging copied one file of `bytes` bytes.
void status_work_copied(uint64_t bytes);
// The version of the work is staged: the bundle's last error goes, unless
// it was noted in this check about another version or before a version was
// chosen (a newer version refused, say), which this staging does not mend.
void status_work_staged();

// The loop: the records written since the last take, and those whose speed
// has yet to fall to 0 (with `all`, every record), each with the phases
// entered since the last take (which are then cleared).
std::map<std::string, bundle_work> status_board_take(bool all);
// The loop: the same for one bundle; false when its record was not written
// since the last take and its speed is 0 (or there is none).
bool status_board_take_one(const std::string &name, bundle_work *out);
// The loop: the record of a bundle that nobody registers goes, if it is
// idle (no check, no phase, no phase entered since the last take).
void status_board_forget(const std::string &name);

// Whether a check of some bundle is counted (begun and not ended).
bool status_board_checking();

// The loop: an eventfd the board writes to when a phase changes or an error
// is noted (-1: none).
void status_board_set_wakeup(int fd);

// Tests and fuzzing: forget everything.
void status_board_clear();

}  // namespace ab_server

#endif
