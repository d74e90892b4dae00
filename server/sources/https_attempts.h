// Attempts at a transfer of the HTTPS source: a failed attempt is tried
// again after a wait that doubles from the first delay up to the cap, each
// drawn between half and all of it so that a fleet does not come back at
// the same moment; of many transfers made at once, those that failed are
// tried again together, as a round of their own. No wait runs past the
// check's deadline.
#ifndef ASSET_BUNDLE_SERVER_HTTPS_ATTEMPTS_H
#define ASSET_BUNDLE_SERVER_HTTPS_ATTEMPTS_H

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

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

// Called as item `index` of a round ends, with its outcome (done: it is
// kept).
using round_end_fn = std::function<void(size_t index, const transfer_outcome &out)>;
// Runs the items of `round` at once, calling `ended` for each as it ends
// (an item not reported: the server stops).
using round_fn = std::function<void(const std::vector<size_t> &round, const round_end_fn &ended)>;

// Runs every item (`names[i]` in the log) through `run` until each is done:
// those that failed are tried again, as a round of their own after the
// backoff, up to the attempts; each failed round is logged with its first
// failure's reason and the wait before the next one. A refusal or an end
// by a bound of time ends it, as a warning naming the item (its reason
// quoted when `quote_why`: it may hold the origin's text). False (logged)
// when an item is refused or ended by a bound of time, the attempts run out
// or the server stops.
bool with_retries_each(const attempt_rules &rules, const std::atomic<bool> &stop,
                       const std::string &what, const std::vector<std::string> &names,
                       bool quote_why, const round_fn &run);

}  // namespace ab_server

#endif
