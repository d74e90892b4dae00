/*
 * Reads the monotonic clock in milliseconds and builds a polling wait on it, so that a change of
 * the wall clock cannot stretch or cut a timeout.
 */
#include "clock.h"

#include <time.h>

#include <chrono>
#include <thread>

namespace test_support {

int64_t now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool wait_until(const std::function<bool()> &condition, int timeout_ms) {
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        int64_t left = deadline - now_ms();
        // A timeout of 0 still looks twice: once above and once here.
        if (left <= 0) return condition();
        // The interval between two looks, never past the deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(left < 5 ? left : 5));
    }
}

}  // namespace test_support
