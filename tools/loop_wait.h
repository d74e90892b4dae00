// Running the platform's event loop until a condition holds or a deadline
// passes. The library's receive and timer callbacks and the tool's own
// watches all run inside these dispatches.
#ifndef ASSET_BUNDLE_TOOL_LOOP_WAIT_H
#define ASSET_BUNDLE_TOOL_LOOP_WAIT_H

#include <cstdint>
#include <functional>

namespace tool {

enum class wait_result { done, timed_out, failed };

// Milliseconds on the monotonic clock.
int64_t monotonic_ms();

// Dispatches the loop, testing `done` after every dispatch, until it holds
// (done) or `deadline_ms` (monotonic_ms() scale; negative: none) passes
// (timed_out). A dispatch error gives failed with the negative errno value in
// *error. `done` is not tested before the first dispatch.
wait_result dispatch_until(const std::function<bool()> &done, int64_t deadline_ms, int *error);

}  // namespace tool

#endif
