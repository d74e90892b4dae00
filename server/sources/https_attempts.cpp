/*
 * Runs a batch of transfers in rounds, each with only the indexes that failed in a retryable way
 * the round before. The batch succeeds when a round leaves nothing to retry; a final failure, a
 * stop, the last attempt or the deadline ends it with false. Between rounds wait_backoff() sleeps
 * a randomised time that doubles up to a cap.
 */
#include "sources/https_attempts.h"

#include <algorithm>
#include <chrono>
#include <numeric>
#include <random>
#include <thread>

#include "base/clock.h"

namespace ab_server {

// The wait is drawn from the upper half of the doubled time: with a first backoff of 1000 ms and a
// cap of 8000, attempt 2 gives 4000, so 2000 to 4000 ms. Doubling ends at the cap, so a high
// attempt number cannot overflow.
backoff_end wait_backoff(const attempt_rules &rules, unsigned attempt,
                         const std::atomic<bool> &stop, unsigned *waited_ms) {
    static thread_local std::mt19937 random(std::random_device{}());
    uint64_t full = rules.backoff_first_ms;
    for (unsigned i = 0; i < attempt && full < rules.backoff_cap_ms; ++i) full *= 2;
    full = std::min<uint64_t>(full, rules.backoff_cap_ms);
    uint64_t ms = full / 2 + std::uniform_int_distribution<uint64_t>(0, full - full / 2)(random);
    *waited_ms = static_cast<unsigned>(ms);
    int64_t until = monotonic_ms() + static_cast<int64_t>(ms);
    // A wait that would reach the deadline is not begun; a deadline of 0 means none.
    if (rules.deadline_ms != 0 && until >= rules.deadline_ms) return backoff_end::deadline;
    while (!stop.load()) {
        int64_t left = until - monotonic_ms();
        if (left <= 0) return backoff_end::waited;
        // Slept in slices of at most 50 ms, so that a stop is noticed soon.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    return backoff_end::stopped;
}

bool with_retries_each(const attempt_rules &rules, const std::atomic<bool> &stop,
                       const std::string &what, const std::vector<std::string> &names,
                       bool quote_why, const round_fn &run) {
    std::vector<size_t> pending(names.size());
    std::iota(pending.begin(), pending.end(), size_t(0));
    for (unsigned attempt = 0; !pending.empty(); ++attempt) {
        std::vector<size_t> again;
        std::string first_failure;
        bool final = false;
        // `i` indexes `names`, not `pending`. The callback changes the round's locals without a
        // lock, so `run` must report one outcome at a time, and before it returns. It must report
        // every failure: an index left out counts as done.
        run(pending, [&](size_t i, const transfer_outcome &out) {
            if (out.status == transfer_status::done) return;
            if (out.status == transfer_status::stopped) {
                final = true;
                return;
            }
            if (out.status != transfer_status::retry) {
                bool timed_out = out.status == transfer_status::timed_out;
                // At the check's deadline every transfer ends: the first
                // one says so for all.
                if (!(timed_out && final))
                    log_msg(LOG_WARNING, "%s: %s: %s%s", what.c_str(), names[i].c_str(),
                            quote_why ? log_quote(out.why, 300).c_str() : out.why.c_str(),
                            timed_out ? "; tried again at the next check" : "");
                final = true;
                return;
            }
            again.push_back(i);
            if (first_failure.empty()) first_failure = names[i] + ": " + out.why;
        });
        // Checked before `again`: one final failure ends the batch even when others could be
        // retried.
        if (stop.load() || final) return false;
        if (again.empty()) return true;
        // One line stands for the round: with 3 of 8 failed, the first reason is followed by "(and
        // 2 more of 8)".
        if (again.size() > 1)
            first_failure += " (and " + std::to_string(again.size() - 1) + " more of " +
                             std::to_string(pending.size()) + ")";
        // `attempt` counts from 0: with 3 attempts, rounds 0 and 1 may be followed by a wait and
        // round 2 gives up.
        if (attempt + 1 >= rules.attempts) {
            log_msg(LOG_WARNING, "%s: %s; no attempt left", what.c_str(), first_failure.c_str());
            return false;
        }
        log_msg(LOG_WARNING, "%s: %s; attempt %u of %u failed, next one soon", what.c_str(),
                first_failure.c_str(), attempt + 1, rules.attempts);
        unsigned waited = 0;
        backoff_end end = wait_backoff(rules, attempt, stop, &waited);
        if (end == backoff_end::deadline)
            log_msg(LOG_WARNING, "%s: %s; tried again at the next check", what.c_str(),
                    deadline_outcome().why.c_str());
        if (end != backoff_end::waited) return false;
        log_msg(LOG_DEBUG, "%s: tried again after %u ms", what.c_str(), waited);
        pending = again;
    }
    // Reached only when `names` is empty, as a round with nothing to retry returns above.
    return true;
}

}  // namespace ab_server
