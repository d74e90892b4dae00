// The platform in a process made by fork(). The child inherits the parent's
// descriptors (the loop's epoll set and timerfd, the connections), which
// still belong to the parent: reading a connection would take the parent's
// packets, setting the timerfd or changing the epoll set would change the
// parent's. A
// pthread_atfork handler only marks the child; the first platform call in
// the child then closes the inherited descriptors (close() alone, which
// leaves the parent's epoll set and timers as they are) and builds its own
// loop, keeping every handle, timer object and timeout the program holds.
#ifndef ASSET_BUNDLE_LINUX_AFTER_FORK_H
#define ASSET_BUNDLE_LINUX_AFTER_FORK_H

namespace ab_linux {

// True in a forked child whose platform state still is the parent's.
bool fork_pending();
// In such a child, renews the loop and then the message IPC; does nothing
// otherwise. Every exported function calls it first.
void renew_if_forked();

// The two parts of the renewal. The timers need none: they keep their
// deadlines, and the child's new timerfd is set for the earliest.
// Forgets the parent's epoll set and timerfd (new ones are made on first
// use) and every source, then adds the program's fd watches to the new set.
void loop_renew_after_fork();
// Each connection counts as ended by the peer: its descriptor is closed and
// the handle reconnects through the loop.
void ipc_renew_after_fork();

}  // namespace ab_linux

#endif
