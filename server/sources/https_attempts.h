// Attempts at a transfer of the HTTPS source: a failed attempt is tried
// again after a wait that doubles from the first delay up to the cap, each
// drawn between half and all of it so that a fleet does not come back at
// the same moment. No wait runs past the check's deadline.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_ATTEMPTS_H
#define ASSET_BUNDLE_SERVER_HTTPS_ATTEMPTS_H

#include <atomic>
#include <string>

#include "sources/https_transfer.h"
#include "base/log.h"

namespace ab_server {

struct attempt_rules {
    unsigned attempts = 6;             // per document or object within one check
    unsigned backoff_first_ms = 1000;  // doubled each attempt, with jitter
    unsigned backoff_cap_ms = 60000;
    int64_t deadline_ms = 0;  // monotonic: the check's deadline; 0: none
};

// How a wait between attempts ended.
enum class backoff_end { waited, stopped, deadline };

// Waits the backoff after failed attempt `attempt` (0 first); *waited_ms
// says how long. Ends early when `stop` becomes true, and does not start a
// wait that would pass the deadline.
backoff_end wait_backoff(const attempt_rules &rules, unsigned attempt,
                         const std::atomic<bool> &stop, unsigned *waited_ms);

// Runs `attempt` until it is done, refused, ended by a bound of time or
// stopped, or the attempts run out; each failure is logged with the wait
// before the next one, and an end by a bound of time as a warning.
template <typename Attempt>
transfer_outcome with_retries(const attempt_rules &rules, const std::atomic<bool> &stop,
                              const std::string &what, Attempt attempt) {
    transfer_outcome out;
    for (unsigned i = 0; i < rules.attempts; ++i) {
        out = attempt();
        if (out.status == transfer_status::timed_out) {
            log_msg(LOG_WARNING, "%s: %s; tried again at the next check", what.c_str(),
                    out.why.c_str());
            return out;
        }
        if (out.status != transfer_status::retry) return out;
        if (i + 1 == rules.attempts) break;
        unsigned waited = 0;
        log_msg(LOG_WARNING, "%s: %s; attempt %u of %u failed, next one soon", what.c_str(),
                out.why.c_str(), i + 1, rules.attempts);
        backoff_end end = wait_backoff(rules, i, stop, &waited);
        if (end == backoff_end::stopped) {
            out.status = transfer_status::stopped;
            return out;
        }
        if (end == backoff_end::deadline) {
            out = deadline_outcome();
            log_msg(LOG_WARNING, "%s: %s; tried again at the next check", what.c_str(),
                    out.why.c_str());
            return out;
        }
        log_msg(LOG_DEBUG, "%s: tried again after %u ms", what.c_str(), waited);
    }
    log_msg(LOG_WARNING, "%s: %s; no attempt left", what.c_str(), out.why.c_str());
    return out;
}

}  // namespace ab_server

#endif
