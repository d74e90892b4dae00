#include "sources/https_attempts.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "base/clock.h"

namespace ab_server {

backoff_end wait_backoff(const attempt_rules &rules, unsigned attempt,
                         const std::atomic<bool> &stop, unsigned *waited_ms) {
    static thread_local std::mt19937 random(std::random_device{}());
    uint64_t full = rules.backoff_first_ms;
    for (unsigned i = 0; i < attempt && full < rules.backoff_cap_ms; ++i) full *= 2;
    full = std::min<uint64_t>(full, rules.backoff_cap_ms);
    uint64_t ms = full / 2 + std::uniform_int_distribution<uint64_t>(0, full - full / 2)(random);
    *waited_ms = static_cast<unsigned>(ms);
    int64_t until = monotonic_ms() + static_cast<int64_t>(ms);
    if (rules.deadline_ms != 0 && until >= rules.deadline_ms) return backoff_end::deadline;
    while (!stop.load()) {
        int64_t left = until - monotonic_ms();
        if (left <= 0) return backoff_end::waited;
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min<int64_t>(left, 50)));
    }
    return backoff_end::stopped;
}

}  // namespace ab_server
