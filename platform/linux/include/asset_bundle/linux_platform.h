/*
 * libasset_bundle_linux_platform: the platform services of libasset_bundle on
 * an ordinary Linux machine, and the event loop that runs their callbacks.
 *
 * Link it after the library: -lasset_bundle -lasset_bundle_linux_platform.
 *
 * Message IPC: an endpoint name is a SOCK_SEQPACKET socket file in the
 * runtime directory, $ASSET_BUNDLE_RUNTIME_DIR or else /run/asset_bundle.
 * Timers: one timerfd each; a value counts in seconds for unit 1,
 * multiplied by $ASSET_BUNDLE_TIME_SCALE (a decimal fraction, default 1).
 * ctimer_setup_internal returns 1 and ctimer_unsetup_internal returns 0.
 * Tracked allocator: blocks are released with slab_cbcontext_free(), which
 * is also how an application releases the copy an active-content query
 * hands it.
 *
 * All callbacks (the library's receive and timer callbacks, the watches
 * below) run on the thread that runs or dispatches the loop, one at a time,
 * never from inside a platform call. Functions return 0 or a negative errno
 * value unless said otherwise, and never print (except the allocation report).
 */
#ifndef ASSET_BUNDLE_LINUX_PLATFORM_H
#define ASSET_BUNDLE_LINUX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "asset_bundle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the loop on the calling thread until ab_loop_stop(); returns 0 then. */
int ab_loop_run(void);
/* Makes ab_loop_run() return after the callback that is running, if any. */
void ab_loop_stop(void);
/* A file descriptor that polls readable whenever ab_loop_dispatch() has work;
 * for applications with a loop of their own (poll, GLib, libuv). */
int ab_loop_get_fd(void);
/* Runs every callback that is due now, without blocking; returns how many ran. */
int ab_loop_dispatch(void);
/* Waits up to timeout_ms (negative: no limit) for work, then dispatches it;
 * returns how many callbacks ran. */
int ab_loop_dispatch_wait(int timeout_ms);
/* 1 when any timer object of the library is armed, else 0. */
int ab_loop_timers_armed(void);

/* Watches on file descriptors of the program's own (a server's listening
 * socket, its connections). `events` are EPOLLIN / EPOLLOUT bits; the
 * callback receives the ready bits (with EPOLLHUP / EPOLLERR). */
typedef void (*ab_loop_fd_cb)(int fd, uint32_t events, void *user_data);
int ab_loop_add_fd(int fd, uint32_t events, ab_loop_fd_cb cb, void *user_data);
int ab_loop_remove_fd(int fd);

/* A one-shot callback after delay_ms on the loop's thread, for programs (not
 * the library); returns an id > 0, or a negative errno value. */
typedef void (*ab_loop_timeout_cb)(void *user_data);
int ab_loop_add_timeout(uint32_t delay_ms, ab_loop_timeout_cb cb, void *user_data);
int ab_loop_cancel_timeout(int id);

/* The socket file of `endpoint` in the runtime directory, into buf. Returns 0,
 * -EINVAL for a name that is empty or holds "/", -ENAMETOOLONG when it does
 * not fit (the path must fit a sockaddr_un). */
int ab_endpoint_path(const char *endpoint, char *buf, size_t size);

/* Outstanding tracked allocations. */
size_t ab_alloc_live_count(void);
/* Prints one line per outstanding allocation ("file:line size") to out;
 * returns their count. */
size_t ab_alloc_report(FILE *out);

#ifdef __cplusplus
}
#endif

#endif
