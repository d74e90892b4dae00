// The progress of a version's download in the log: objects (or chunks) and
// bytes done of the total, at most once a second, and once more at the end;
// and on the status board as it goes.
#ifndef ASSET_BUNDLE_SERVER_DOWNLOAD_PROGRESS_H
#define ASSET_BUNDLE_SERVER_DOWNLOAD_PROGRESS_H

#include <cstdint>
#include <string>

namespace ab_server {

class progress_log {
public:
    progress_log(std::string what, uint64_t objects, uint64_t bytes);
    void add_bytes(uint64_t bytes);
    // One more object whole; `rest_of_bytes` of it were not counted yet.
    void object_done(uint64_t rest_of_bytes);
    void log_now() const;
    uint64_t bytes_done() const { return bytes_done_; }

private:
    void maybe_log();

    std::string what_;
    uint64_t objects_total_, bytes_total_;
    uint64_t objects_done_ = 0, bytes_done_ = 0;
    int64_t last_ms_;
};

}  // namespace ab_server

#endif
