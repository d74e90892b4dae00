// The tests' clock, and their wait for a condition: a bounded loop that
// looks again every few milliseconds and ends as soon as the condition
// holds, never a fixed pause that hopes something happened meanwhile.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_CLOCK_H
#define ASSET_BUNDLE_TESTS_SUPPORT_CLOCK_H

#include <cstdint>
#include <functional>

namespace test_support {

// Generous for a loaded 2-core machine and sanitizer builds; the waits end
// as soon as their condition holds.
constexpr int default_timeout_ms = 15000;

// The monotonic clock, in milliseconds.
int64_t now_ms();

// Looks at `condition` until it holds (true) or timeout_ms have passed
// (false, after a last look).
bool wait_until(const std::function<bool()> &condition, int timeout_ms = default_timeout_ms);

}  // namespace test_support

#endif
