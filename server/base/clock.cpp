/*
 * Folds seconds and nanoseconds into whole milliseconds, rounding down: 2 s and 5999999 ns give
 * 2005.
 */
#include "base/clock.h"

#include <time.h>

namespace ab_server {

int64_t monotonic_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace ab_server
