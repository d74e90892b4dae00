// A bound on how often requests come: `per_second` of them a second on
// average, as many at once after a quiet second (a token bucket, kept as
// the moment its next token is due, so that it is one number).
#ifndef ASSET_BUNDLE_SERVER_REQUEST_RATE_H
#define ASSET_BUNDLE_SERVER_REQUEST_RATE_H

#include <cstdint>

namespace ab_server {

struct request_rate {
    int64_t due_us = 0;  // monotonic: when the bucket is full again
};

// True, with the request counted, when one more fits at `now_us`; else
// false with *wait_us (at least 1) until one does.
bool rate_admit(request_rate &rate, unsigned per_second, int64_t now_us, int64_t *wait_us);
// True when the bucket is full at `now_us` (nothing of it needs keeping).
bool rate_rested(const request_rate &rate, int64_t now_us);

}  // namespace ab_server

#endif
