// The loop's timers: every deadline of the platform (the program's timeouts,
// the library's timer objects, the IPC layer's reconnections) in one deadline
// heap behind the loop's one timerfd. Not exported.
//
// A timer is made once by its owner (with the function that does its work
// and a key for it), then armed and disarmed any number of times, and
// deleted with its owner. Arming and disarming cost O(log n) and no system
// call unless the earliest deadline changes.
#ifndef ASSET_BUNDLE_LINUX_LOOP_TIMERS_H
#define ASSET_BUNDLE_LINUX_LOOP_TIMERS_H

#include <cstdint>

namespace ab_linux {

using timer_id = uint32_t;
constexpr timer_id no_timer = UINT32_MAX;

// The work of a timer that fell due, called with its key. The timer is idle
// by then, so the work may arm it again or delete it. Returns how many
// callbacks of the library or of the program ran (0 for the platform's own
// work).
using timer_fn = int (*)(uint64_t key);

// A new idle timer in *id; 0, or -ENOMEM.
int timer_new(timer_fn fn, uint64_t key, timer_id *id);
// Disarms the timer and forgets it; no_timer is ignored.
void timer_delete(timer_id id);
// Arms the timer at deadline_ns (CLOCK_MONOTONIC), or moves it there when it
// is armed: it runs at the first turn of the loop from that moment on, after
// the timers due before it and after those armed before it for the same
// moment. 0, or a negative errno value when the loop cannot be made.
int timer_arm(timer_id id, int64_t deadline_ns);
// Both take no_timer for an idle timer.
void timer_disarm(timer_id id);
bool timer_armed(timer_id id);

// For the loop. The earliest deadline of an armed timer; 0 when none is.
int64_t timers_next_deadline();
// One turn: runs the timers that are due now, in order, up to `limit` of
// them, and stops early when loop_stopping(). Timers armed by their work
// wait for the next turn, even when they are due at once. Then tells the
// loop when to wake next. Returns how many callbacks ran.
int timers_run_due(int limit);

}  // namespace ab_linux

#endif
