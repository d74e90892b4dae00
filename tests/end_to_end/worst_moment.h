// The worst moment for the registrations: many processes register through
// the real library and Linux platform library while the server is stopped
// (SIGSTOP), so that their packets wait in its socket queues; then the server
// is killed (SIGKILL) and started again. Every registration must come back.
// Run inside a private /var (the server repairs its storage area at start).
#ifndef ASSET_BUNDLE_TESTS_WORST_MOMENT_H
#define ASSET_BUNDLE_TESTS_WORST_MOMENT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace e2e {

struct worst_moment_options {
    std::string server_path, client_path;
    int processes = 200;
    int registrations = 50;  // per process
    std::string time_scale = "1";  // ASSET_BUNDLE_TIME_SCALE of the clients
    int timeout_ms = 300000;       // for the recovery
};

struct worst_moment_result {
    bool ok = false;
    std::string error;              // when not ok
    size_t expected = 0;            // processes x registrations
    size_t durable_before_kill = 0; // in the journal when the server was killed
    size_t restored = 0;            // in the journal when the new server listened
    size_t held = 0;                // in the journal at the end
    int64_t recovery_ms = 0;        // from the kill until all were held again
    long rss_kb = 0, peak_rss_kb = 0;      // of the new server then
    unsigned long long journal_bytes = 0;  // the new server wrote to its journal
    size_t journal_file_bytes = 0;         // the journal's size at the end
};

// One run, in directories of its own under /tmp.
worst_moment_result run_worst_moment(const worst_moment_options &options);

// The figures of a run on one line.
std::string describe(const worst_moment_result &result);

}  // namespace e2e

#endif
