// The platform of the library benchmarks: every platform function, doing the
// least it can. kelipc_msg_send copies the message into one buffer (the
// work a real IPC layer does at the least), the allocator is calloc and
// free, and armed timers are only remembered. Linked into each benchmark
// program and exported from it to the library.
#ifndef ASSET_BUNDLE_BENCH_STUB_PLATFORM_H
#define ASSET_BUNDLE_BENCH_STUB_PLATFORM_H

#include <cstdint>

#include "asset_bundle/asset_bundle_platform.h"

namespace stub_platform {

// What kelipc_msg_send answers (0: taken; negative: refused). Default 0.
void set_send_result(int result);
// The bytes of the last message taken, and how many there were.
const uint8_t *last_sent();
uint32_t last_sent_size();
// The receive callback the library installed, or null.
kelipc_receive_cb receive_callback();
// The callback of the timer armed last, or null.
ctimer_cb armed_callback();

}  // namespace stub_platform

#endif
