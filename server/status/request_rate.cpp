#include "status/request_rate.h"

#include <algorithm>

namespace ab_server {

bool rate_admit(request_rate &rate, unsigned per_second, int64_t now_us, int64_t *wait_us) {
    const int64_t interval = std::max<int64_t>(1, 1000000 / std::max(1u, per_second));
    // A full bucket holds per_second tokens: it is full at due_us, and each
    // request moves due_us one interval on.
    const int64_t tolerance = interval * (static_cast<int64_t>(std::max(1u, per_second)) - 1);
    int64_t due = std::max(rate.due_us, now_us);
    if (due - now_us > tolerance) {
        *wait_us = due - tolerance - now_us;
        return false;
    }
    rate.due_us = due + interval;
    return true;
}

bool rate_rested(const request_rate &rate, int64_t now_us) { return rate.due_us <= now_us; }

}  // namespace ab_server
