// The epoll loop inside libasset_bundle_linux_platform, as the other parts of
// the platform (message IPC, timers) use it. Not exported.
//
// A source is one file descriptor in the epoll set with the function that
// handles it. Sources are named by ids that are never reused, so a source
// removed by a callback earlier in the same batch is skipped, even when its
// descriptor number has been given to a new source meanwhile. Each batch
// runs the ready sources in epoll's order, then the timers that are due.
#ifndef ASSET_BUNDLE_LINUX_EVENT_LOOP_H
#define ASSET_BUNDLE_LINUX_EVENT_LOOP_H

#include <cstdint>

namespace ab_linux {

using source_id = uint64_t;

// Handles readiness of a source; returns how many callbacks of the library
// or of the program it ran (0 for the platform's own work).
using ready_fn = int (*)(source_id id, uint32_t events);

// The loop's descriptors: its epoll set and, in it, the timerfd of all its
// timers (loop_timers.h). Makes them when not made yet; the epoll fd, or a
// negative errno value.
int loop_ensure();
// Adds fd (watched for `events`, level-triggered) to the loop. Returns 0 and
// the new id in *id, or a negative errno value. The fd stays the caller's.
int loop_add(int fd, uint32_t events, ready_fn fn, source_id *id);
// Takes the source out of the loop (its fd is not closed). Unknown ids are
// ignored.
void loop_remove(source_id id);
// Sets the loop's timerfd to fire at deadline_ns (CLOCK_MONOTONIC, at once
// when it has passed; 0: never). No system call when it is set so already,
// nothing before the loop is made (it is set when made) and nothing in a
// forked child that still holds the parent's descriptors.
void loop_wake_at(int64_t deadline_ns);

// True when ab_loop_stop() asked the running loop to return: a source that
// runs several callbacks in one turn stops after the current one.
bool loop_stopping();

int64_t monotonic_ns();

// $ASSET_BUNDLE_TIME_SCALE as a factor: a positive decimal ("0.01", "2",
// ".5"); unset, empty or anything else gives 1.
double time_scale();

// Closes fd, keeping errno.
void close_fd(int fd);

}  // namespace ab_linux

#endif
