/*
 * Runs the platform's event loop in slices until a condition holds, the deadline passes or a
 * dispatch fails. The time left is worked out anew before each slice.
 */
#include "loop_wait.h"

#include <asset_bundle/linux_platform.h>

#include <time.h>

#include <algorithm>

namespace tool {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

wait_result dispatch_until(const std::function<bool()> &done, int64_t deadline_ms, int *error) {
    for (;;) {
        int timeout_ms = -1;
        if (deadline_ms >= 0) {
            int64_t left = deadline_ms - monotonic_ms();
            if (left < 0) return wait_result::timed_out;
            // The cap of 60000 ms keeps the value within int; a longer wait simply takes more
            // rounds.
            timeout_ms = int(std::min<int64_t>(left, 60000));
        }
        int ran = ab_loop_dispatch_wait(timeout_ms);
        if (ran < 0) {
            *error = ran;
            return wait_result::failed;
        }
        if (done()) return wait_result::done;
    }
}

}  // namespace tool
