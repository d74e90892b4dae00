// The epoll loop inside libasset_bundle_linux_platform, as the other parts of
// the platform (message IPC, timers) use it. Not exported.
//
// A source is one file descriptor in the epoll set with the function that
// handles it. Sources are named by ids that are never reused, so a source
// removed by a callback earlier in the same batch is skipped, even when its
// descriptor number has been given to a new source meanwhile.
#ifndef ASSET_BUNDLE_LINUX_EVENT_LOOP_H
#define ASSET_BUNDLE_LINUX_EVENT_LOOP_H

#include <cstdint>

namespace ab_linux {

using source_id = uint64_t;

// Handles readiness of a source; returns how many callbacks of the library
// or of the program it ran (0 for the platform's own work).
using ready_fn = int (*)(source_id id, uint32_t events);

// Adds fd (watched for `events`, level-triggered) to the loop. Returns 0 and
// the new id in *id, or a negative errno value. The fd stays the caller's.
int loop_add(int fd, uint32_t events, ready_fn fn, source_id *id);
// Takes the source out of the loop (its fd is not closed). Unknown ids are
// ignored.
void loop_remove(source_id id);
// Timer sources carry their expiry (CLOCK_MONOTONIC, ns) so that timers
// that are due in one batch run in the order of expiry; 0: not a timer.
void loop_set_deadline(source_id id, int64_t deadline_ns);

// True when ab_loop_stop() asked the running loop to return: a source that
// runs several callbacks in one turn stops after the current one.
bool loop_stopping();

int64_t monotonic_ns();

// $ASSET_BUNDLE_TIME_SCALE as a factor: a positive decimal ("0.01", "2",
// ".5"); unset, empty or anything else gives 1.
double time_scale();

// A non-blocking CLOCK_MONOTONIC timerfd, or a negative errno value.
int timerfd_new();
// Arms fd once after ns nanoseconds (at least 1); returns 0 or -errno.
int timerfd_arm(int fd, int64_t ns);
// Stops fd's timer.
void timerfd_disarm(int fd);
// Consumes an expiry; true when there was one (false: re-armed or
// stopped since the loop saw it ready).
bool timerfd_consume(int fd);
// Closes fd, keeping errno.
void close_fd(int fd);

}  // namespace ab_linux

#endif
