// The server's one clock for timeouts and deadlines.
#ifndef ASSET_BUNDLE_SERVER_CLOCK_H
#define ASSET_BUNDLE_SERVER_CLOCK_H

#include <cstdint>

namespace ab_server {

// Milliseconds on CLOCK_MONOTONIC.
int64_t monotonic_ms();

}  // namespace ab_server

#endif
