#include "status/status_board.h"

#include <errno.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <utility>

#include "base/clock.h"
#include "base/log.h"
#include "base/mutex.h"

namespace ab_server {

namespace {

// Phases kept for the loop between two takes; a worker that runs through
// more loses the oldest.
constexpr size_t entered_kept = 8;

struct record {
    bundle_work work;
    bool counts_copy = false;     // the progress is the copy's (source folder)
    uint64_t arrived = 0;         // bytes that arrived or were copied, for the speed
    uint64_t window_bytes = 0;    // `arrived` when the speed's window began
    int64_t window_ms = 0;        // monotonic: when it began
    uint64_t check_serial = 0;    // counts the checks handed to the worker
    // Of the last error: the version the work was on ("" before one was
    // chosen) and the check it was noted in.
    std::string error_version;
    uint64_t error_serial = 0;
};

mutex board_mutex;
// The records, the names of those written since the last take, and of those
// whose speed was not 0 at the last take (it falls to 0 two seconds after
// the last bytes).
std::map<std::string, record> records GUARDED_BY(board_mutex);
std::set<std::string> written GUARDED_BY(board_mutex);
std::set<std::string> moving GUARDED_BY(board_mutex);
// The bundles whose checks the loop counts.
size_t checking GUARDED_BY(board_mutex) = 0;
std::atomic<int> wakeup_fd{-1};

// The scope of the calls of this thread (the worker, a download thread).
thread_local const std::vector<std::string> *scope_names = nullptr;

void wake_loop() {
    int fd = wakeup_fd.load();
    if (fd < 0) return;
    uint64_t one = 1;
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void enter_phase(record &r, work_phase phase) REQUIRES(board_mutex) {
    if (r.work.phase == phase) return;
    r.work.phase = phase;
    if (r.work.entered.size() == entered_kept) r.work.entered.erase(r.work.entered.begin());
    r.work.entered.push_back(phase);
}

// Runs `change` on the record of every bundle of the scope, under the
// mutex; wakes the loop when it says so.
template <typename Change>
void for_scope(Change change) {
    if (scope_names == nullptr) return;
    bool wake = false;
    {
        mutex_lock hold(&board_mutex);
        for (const std::string &name : *scope_names) {
            wake = change(records[name]) || wake;
            written.insert(name);
        }
    }
    if (wake) wake_loop();
}

void add_done(bundle_work &w, uint64_t objects, uint64_t bytes) {
    w.objects_done += objects;
    if (w.objects_total != 0 && w.objects_done > w.objects_total) w.objects_done = w.objects_total;
    w.bytes_done += bytes;
    // A part that had to start again counts its bytes twice: the total is
    // the most there is.
    if (w.bytes_total != 0 && w.bytes_done > w.bytes_total) w.bytes_done = w.bytes_total;
}

void count_arrival(record &r, uint64_t bytes) {
    int64_t now = monotonic_ms();
    r.arrived += bytes;
    r.work.last_bytes_ms = now;
    int64_t span = now - r.window_ms;
    if (span >= 1000) {
        r.work.speed = (r.arrived - r.window_bytes) * 1000 / static_cast<uint64_t>(span);
        r.window_ms = now;
        r.window_bytes = r.arrived;
    }
}

void start_progress(record &r, uint64_t objects, uint64_t bytes) {
    r.work.objects_done = r.work.bytes_done = 0;
    r.work.objects_total = objects;
    r.work.bytes_total = bytes;
    r.work.speed = 0;
    r.window_ms = monotonic_ms();
    r.window_bytes = r.arrived;
}

// The warnings and errors the worker logs within a scope.
void note_error(log_level, const std::string &text, void *) {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    for_scope([&](record &r) REQUIRES(board_mutex) {
        r.work.last_error = text;
        r.work.last_error_time = now.tv_sec;
        r.error_version = r.work.version;
        r.error_serial = r.check_serial;
        return true;
    });
}

}  // namespace

void status_board_check_begins(const std::string &name) {
    {
        mutex_lock hold(&board_mutex);
        record &r = records[name];
        written.insert(name);
        ++r.check_serial;
        if (r.work.checks++ == 0) {
            ++checking;
            enter_phase(r, work_phase::checking);
            r.work.version.clear();
        }
    }
    wake_loop();
}

void status_board_check_ends(const std::string &name) {
    {
        mutex_lock hold(&board_mutex);
        auto it = records.find(name);
        if (it == records.end() || it->second.work.checks == 0) return;
        record &r = it->second;
        written.insert(name);
        if (--r.work.checks == 0) --checking;
        enter_phase(r, r.work.checks == 0 ? work_phase::none : work_phase::checking);
        r.work.speed = 0;
    }
    wake_loop();
}

status_work_scope::status_work_scope(std::vector<std::string> names)
    : names_(std::move(names)), errors_(note_error, nullptr) {
    scope_names = &names_;
}

status_work_scope::~status_work_scope() {
    scope_names = nullptr;
}

void status_work_version(const std::string &version) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        if (r.work.version == version) return false;
        r.work.version = version;
        return true;
    });
}

void status_work_download_begins(uint64_t objects, uint64_t bytes) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        r.counts_copy = false;
        start_progress(r, objects, bytes);
        enter_phase(r, work_phase::downloading);
        return true;
    });
}

void status_work_arrived(uint64_t bytes) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        add_done(r.work, 0, bytes);
        count_arrival(r, bytes);
        return false;
    });
}

void status_work_object_done(uint64_t rest) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        add_done(r.work, 1, rest);
        return false;
    });
}

void status_work_verifying(bool counts_copy) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        r.counts_copy = counts_copy;
        if (counts_copy) start_progress(r, 0, 0);
        r.work.speed = 0;
        enter_phase(r, work_phase::verifying);
        return true;
    });
}

void status_work_copied(uint64_t bytes) {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        if (!r.counts_copy) return false;
        add_done(r.work, 1, bytes);
        count_arrival(r, bytes);
        return false;
    });
}

void status_work_staged() {
    for_scope([&](record &r) REQUIRES(board_mutex) {
        // A fault of this check with another version (a newer one refused,
        // another type version) is not mended by this staging.
        bool mended = r.error_serial != r.check_serial || r.error_version == r.work.version;
        if (r.work.last_error.empty() || !mended) return false;
        r.work.last_error.clear();
        r.work.last_error_time = 0;
        return true;
    });
}

namespace {

// A copy of the record for the loop; the phases entered are cleared.
bundle_work take_record(const std::string &name, bundle_work &w, int64_t now,
                        std::set<std::string> *still_moving) REQUIRES(board_mutex) {
    // Nothing came for two seconds: the download does not move now.
    if (now - w.last_bytes_ms > 2000) w.speed = 0;
    bundle_work copy = w;
    w.entered.clear();
    if (w.speed != 0) still_moving->insert(name);
    return copy;
}

}  // namespace

std::map<std::string, bundle_work> status_board_take(bool all) {
    std::map<std::string, bundle_work> out;
    int64_t now = monotonic_ms();
    mutex_lock hold(&board_mutex);
    std::set<std::string> still_moving;
    if (all) {
        for (auto &[name, r] : records)
            out.emplace(name, take_record(name, r.work, now, &still_moving));
    } else {
        written.insert(moving.begin(), moving.end());
        for (const std::string &name : written) {
            auto it = records.find(name);
            if (it != records.end())
                out.emplace(name, take_record(name, it->second.work, now, &still_moving));
        }
    }
    written.clear();
    moving = std::move(still_moving);
    return out;
}

bool status_board_take_one(const std::string &name, bundle_work *out) {
    int64_t now = monotonic_ms();
    mutex_lock hold(&board_mutex);
    auto it = records.find(name);
    bool due = written.erase(name) + moving.erase(name) != 0;
    if (it == records.end() || !due) return false;
    *out = take_record(name, it->second.work, now, &moving);
    return true;
}

void status_board_forget(const std::string &name) {
    mutex_lock hold(&board_mutex);
    auto it = records.find(name);
    if (it == records.end()) return;
    const bundle_work &w = it->second.work;
    if (w.checks != 0 || w.phase != work_phase::none || !w.entered.empty()) return;
    records.erase(it);
    written.erase(name);
    moving.erase(name);
}

bool status_board_checking() {
    mutex_lock hold(&board_mutex);
    return checking != 0;
}

void status_board_set_wakeup(int fd) { wakeup_fd = fd; }

void status_board_clear() {
    mutex_lock hold(&board_mutex);
    records.clear();
    written.clear();
    moving.clear();
    checking = 0;
}

}  // namespace ab_server
