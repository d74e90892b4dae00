// The platform in a process made by fork(). The child inherits the parent's
// descriptors (its epoll set, timerfds, connections), which still belong to
// the parent: reading a connection would take the parent's packets, arming a
// timerfd or changing the epoll set would change the parent's. A
// pthread_atfork handler only marks the child; the first platform call in
// the child then closes the inherited descriptors (close() alone, which
// leaves the parent's epoll set and timers as they are) and builds its own
// loop, keeping every handle, timer object and timeout the program holds.
#ifndef ASSET_BUNDLE_LINUX_AFTER_FORK_H
#define ASSET_BUNDLE_LINUX_AFTER_FORK_H

namespace ab_linux {

// True in a forked child whose platform state still is the parent's.
bool fork_pending();
// In such a child, renews the loop, the message IPC and the timers (in that
// order); does nothing otherwise. Every exported function calls it first.
void renew_if_forked();

// The three parts of the renewal.
// Forgets the parent's epoll set (a new one is made on first use) and every
// source, then adds the program's fd watches to the new set.
void loop_renew_after_fork();
// Each connection counts as ended by the peer: its descriptor is closed and
// the handle reconnects through the loop.
void ipc_renew_after_fork();
// Every timer and timeout gets a timerfd of its own, due when it was.
void timers_renew_after_fork();

}  // namespace ab_linux

#endif
