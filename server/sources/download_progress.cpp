/*
 * Counts what a download has done and passes each step on to the status board as well. Both
 * counting calls end in maybe_log(), which limits the lines by time; log_now() writes regardless
 * and leaves that timer alone.
 */
#include "sources/download_progress.h"

#include "base/clock.h"
#include "base/log.h"
#include "status/status_board.h"

namespace ab_server {

// The timer starts here, so the first periodic line comes a second later at the earliest.
progress_log::progress_log(std::string what, uint64_t objects, uint64_t bytes)
    : what_(std::move(what)), objects_total_(objects), bytes_total_(bytes),
      last_ms_(monotonic_ms()) {
    status_work_download_begins(objects, bytes);
}

void progress_log::add_bytes(uint64_t bytes) {
    bytes_done_ += bytes;
    status_work_arrived(bytes);
    maybe_log();
}

// An object of 100 bytes with 60 already given to add_bytes() passes 40 here.
void progress_log::object_done(uint64_t rest_of_bytes) {
    ++objects_done_;
    bytes_done_ += rest_of_bytes;
    status_work_object_done(rest_of_bytes);
    maybe_log();
}

void progress_log::log_now() const {
    log_msg(LOG_INFO, "%s: %llu of %llu object(s), %llu of %llu byte(s)", what_.c_str(),
            static_cast<unsigned long long>(objects_done_),
            static_cast<unsigned long long>(objects_total_),
            static_cast<unsigned long long>(bytes_done_),
            static_cast<unsigned long long>(bytes_total_));
}

void progress_log::maybe_log() {
    int64_t now = monotonic_ms();
    if (now - last_ms_ < 1000) return;
    last_ms_ = now;
    log_now();
}

}  // namespace ab_server
