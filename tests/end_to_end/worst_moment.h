// The worst moment for the registrations: many processes register through
// the real library and Linux platform library while the server is stopped
// (SIGSTOP), so that their packets wait in its socket queues; then the server
// is killed (SIGKILL) and started again. Every registration must come back.
// Then a burst of checks finds new content for some registrations of each
// process, and the server is killed and started again in the middle of it:
// each due new-content message must reach its process at least once, never
// twice within one run of the server, and not again after the process
// answered it (the test client answers 1).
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
    int due = 2;             // registrations per process with new content in the burst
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
    unsigned long long journal_bytes = 0;  // the last server wrote to its journal
    size_t journal_file_bytes = 0;         // the journal's size at the end
    // The burst of checks across a second kill.
    size_t due = 0;                 // processes x due
    size_t delivered_first = 0;     // new-content messages before the kill
    size_t delivered_second = 0;    // and from the server started again
    size_t missing = 0;             // due, never delivered
    size_t twice_in_one_run = 0;    // delivered twice by one run of the server
    size_t again_after_answer = 0;  // delivered again after the process answered
    size_t unexpected = 0;          // messages for what was not due
    int64_t burst_recovery_ms = 0;  // from the kill until every due message arrived
    double messages_per_s = 0;      // new-content messages over the whole burst
    long burst_rss_kb = 0;          // of the server started again, at the end
    int64_t server_cpu_ms = 0;      // user + system time of that server
};

// One run, in directories of its own under /tmp.
worst_moment_result run_worst_moment(const worst_moment_options &options);

// The figures of a run on one line.
std::string describe(const worst_moment_result &result);

}  // namespace e2e

#endif
