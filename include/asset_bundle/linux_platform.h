/*
 * libasset_bundle_linux_platform: the platform services of libasset_bundle on
 * an ordinary Linux machine, and the event loop that runs their callbacks.
 *
 * Link it after the library: -lasset_bundle -lasset_bundle_linux_platform.
 * It does not link libasset_bundle itself.
 *
 * Environment (read at each use, so a program may set it before any call):
 *   ASSET_BUNDLE_RUNTIME_DIR  directory of the endpoints' socket files;
 *                             unset or empty: /run/asset_bundle.
 *   ASSET_BUNDLE_TIME_SCALE   factor for every timer value and for the
 *                             reconnection delays: a positive decimal such as
 *                             "0.01" (8 s become 80 ms); unset, empty, zero or
 *                             not a plain decimal: 1. It does not scale
 *                             ab_loop_add_timeout().
 *
 * Message IPC (kelipc_*). An endpoint name is a SOCK_SEQPACKET socket file in
 * the runtime directory (ab_endpoint_path); one message is one packet.
 * - A handle is a platform object (a number, never reused, not a file
 *   descriptor) that lives until kelipc_destroy(). kelipc_create(flags)
 *   ignores flags and connects nothing. The receive callback belongs to the
 *   handle (kelipc_msg_ret_register; a null callback removes it), and the
 *   handle's connection may be replaced underneath without its user noticing.
 * - One connection per handle, to the endpoint of its last send: the first
 *   send connects (a Unix-domain connect never waits); a send naming another
 *   endpoint closes the connection and connects to the new one.
 * - kelipc_msg_send() never blocks and never raises SIGPIPE (MSG_NOSIGNAL |
 *   MSG_DONTWAIT). It returns 0 when the packet was queued to the peer, or a
 *   negative errno value at once: -ENOENT (no socket file), -ECONNREFUSED
 *   (nobody listens), -EAGAIN (the peer's queue or its listen backlog is
 *   full; the connection stays), -EPIPE / -ECONNRESET (the peer went away
 *   and a new connection was refused), -EMSGSIZE, -EBADF (unknown handle),
 *   -EINVAL (null endpoint or data, bad endpoint name). A send that finds the
 *   peer gone before the loop noticed tries one new connection at once.
 * - Received packets are read with their true length, however long, and
 *   each reaches the callback as one call (handle, user_data, data, size)
 *   from the loop only, never from inside a platform call. The bytes are
 *   valid during the call; its result is not used. Packets that the peer
 *   sent before it went away are still delivered. Without a callback,
 *   packets are read and dropped. An empty packet arrives with size 0,
 *   except one queued right before the peer closed, which counts as the end.
 * - Reconnection: when the peer goes away (end of the connection), the loop
 *   connects the handle to the same endpoint again after 100 ms, doubling up
 *   to 5 s between failed attempts (scaled by ASSET_BUNDLE_TIME_SCALE), and
 *   starts again from 100 ms once connected. A send meanwhile connects at
 *   once if it can. This goes on until a connection is made, the handle is
 *   destroyed or a send names another endpoint; a handle that never had a
 *   connection is not reconnected by the loop (its sends fail negative).
 * - kelipc_destroy() closes the connection, stops the reconnection and
 *   forgets the callback; it may be called from the handle's own callback.
 *   Unknown handles give -EBADF.
 *
 * Registrations across a lost connection (with this platform library; a
 * device's own platform need not do it). Packets that a server had not read
 * when it died are lost with it, although their sends returned 0. So on a
 * connection to "asset_bundle_api_server" the platform reads the head (type
 * and bundle name) of each message and remembers the bundles of the
 * MSG_REGISTER packets it carried, forgetting a bundle again at a
 * MSG_UNREGISTER sent or a MSG_UNREGISTERED received for it. When the peer
 * ends such a connection (not when the platform closes it: kelipc_destroy(),
 * a send to another endpoint), what it remembered is owed: once the handle
 * is connected again, the loop hands the receive callback a MSG_UNREGISTERED
 * (sequence number 0) for each owed bundle, from the loop, never inside a
 * platform call. The library then registers again each bundle that it
 * still holds, and ignores the others. A MSG_REGISTER or MSG_UNREGISTER sent
 * on the new connection before that settles the bundle; a handle without a
 * callback drops what it owes.
 *
 * fork(): the platform registers pthread_atfork handlers. The parent is never
 * disturbed. In the child, the descriptors of the loop (its epoll set and its
 * timerfd) and of the connections are still the parent's: the child never
 * reads, writes, sets or epoll_ctl()s them. Its first platform call closes
 * them and makes its own loop (so ab_loop_get_fd() gives a new descriptor in
 * the child), keeping
 * every handle, callback, timer object and timeout: armed timers and
 * timeouts stay due when they were, the program's fd watches are added to
 * the child's loop, and each connection counts as ended by the peer, so the
 * child reconnects on its own connection and owes its library the
 * registrations of the parent's connection (the child's library holds them
 * too, and makes them again for the child).
 *
 * Timers (ctimer_*) are known by the address of the timer object. The loop
 * keeps every deadline (timer objects, timeouts, its own reconnections) in
 * one heap behind one timerfd: an armed timer or timeout costs no
 * descriptor, and arming or cancelling one costs O(log n) of the n armed.
 * ctimer_setup_internal(a0, timer, a2, a3, value, unit, callback, a7, a8, a9)
 * arms `timer` once, after `value` milliseconds for unit 0 or seconds for
 * unit 1, times ASSET_BUNDLE_TIME_SCALE; value 0 is due at the next
 * dispatch. a0, a2, a3, a7, a8 and a9 are ignored. It returns 1; -EINVAL for
 * a null timer or callback, a negative value or another unit; another
 * negative errno value when the loop (its epoll set and timerfd) cannot be
 * made, or no memory is left. Arming an armed timer restarts it with the new
 * value and callback (a pending expiry is dropped). The word *timer is non-zero while armed and 0 when idle; the
 * platform marks the timer idle, writing 0, just before it calls the
 * callback, so the callback may arm it again or cancel it.
 * ctimer_unsetup_internal(timer, a1) stops the timer, writes 0 and forgets
 * the address; a1 is ignored; it returns 0, also for an address that is not
 * armed or unknown (-EINVAL for null). So asset_bundle_check_and_download()
 * returns 0 when its request went out at once and 1 when a retry is pending.
 *
 * Tracked allocator: slab_dcalloc() and slab_dstrdup() record each block with
 * the file and line given; blocks are released with slab_cbcontext_free(),
 * which is also how an application releases the copy an active-content query
 * hands it. slab_dcalloc() zeroes the block and gives null on overflow or
 * exhaustion (count * size of 0 still gives a block). Freeing null, or a
 * block that the allocator did not hand out, does nothing.
 * debug_gethandle(module) gives a small non-negative handle, the same for
 * the same module name (0, 1, 2, ... in order of first request); -EINVAL for
 * null. cstr_is_set(text) is 1 for a non-empty text, 0 for null and "".
 *
 * All callbacks (the library's receive and timer callbacks, the watches
 * below) run on the thread that runs or dispatches the loop, one at a time,
 * never from inside a platform call. The platform has no threads and takes
 * no locks: every function must be called from that one thread. Its state
 * is never destroyed, so calls while the process exits are safe; a forked
 * child gets a loop of its own (see fork() above). Functions return 0 or a
 * negative errno value unless said otherwise, and never print (except the
 * allocation report).
 */
#ifndef ASSET_BUNDLE_LINUX_PLATFORM_H
#define ASSET_BUNDLE_LINUX_PLATFORM_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "asset_bundle/asset_bundle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Runs the loop on the calling thread until ab_loop_stop(); returns 0 then,
 * a negative errno value if epoll fails, -EBUSY when called from inside a
 * callback of the loop. */
int ab_loop_run(void);
/* Makes ab_loop_run() return after the callback that is running, if any; the
 * rest of that batch stays due for the next run or dispatch. No effect when
 * ab_loop_run() is not running. */
void ab_loop_stop(void);
/* A file descriptor that polls readable whenever ab_loop_dispatch() has work;
 * for applications with a loop of their own (poll, GLib, libuv): the epoll
 * descriptor of the loop, the same for the life of the process (a forked
 * child gets its own), or a negative errno value if it cannot be made.
 * Level-triggered: it stays
 * readable while anything is due. Do not close it. For example:
 *     struct pollfd p = { ab_loop_get_fd(), POLLIN, 0 };
 *     if (poll(&p, 1, -1) > 0) ab_loop_dispatch();
 * or with GLib: g_unix_fd_add(ab_loop_get_fd(), G_IO_IN, cb, NULL), where
 * cb calls ab_loop_dispatch() and returns G_SOURCE_CONTINUE. */
int ab_loop_get_fd(void);
/* Runs every callback that is due now (one batch: up to 64 ready descriptors,
 * up to 32 packets per connection, then up to 64 due timers and timeouts in
 * order of expiry, those due at the same moment in the order they were
 * armed; one armed meanwhile waits for the next batch, even with delay 0),
 * without blocking; returns how many
 * callbacks of the library or of the program ran (the platform's own work,
 * such as a reconnection, counts 0), or a negative errno value; -EBUSY from
 * inside a callback of the loop. */
int ab_loop_dispatch(void);
/* Waits up to timeout_ms (negative: no limit) for work, then dispatches it
 * like ab_loop_dispatch(); returns how many callbacks ran (0 also when a
 * signal interrupted the wait). */
int ab_loop_dispatch_wait(int timeout_ms);
/* 1 when any timer object of the library (ctimer) is armed, else 0. */
int ab_loop_timers_armed(void);

/* Watches on file descriptors of the program's own (a server's listening
 * socket, its connections). `events` are EPOLLIN / EPOLLOUT (also EPOLLPRI,
 * EPOLLRDHUP) bits, level-triggered; the callback receives the ready bits
 * (with EPOLLHUP / EPOLLERR). One watch per fd: -EEXIST for a second, -EINVAL
 * for fd < 0 or a null callback, epoll's error for an fd it refuses. The fd
 * stays the program's: remove the watch before closing it. Removing a watch
 * (its own or another) from inside a callback is safe; a removed watch is
 * not called again, not even for events already collected. Removing an fd
 * that is not watched gives -ENOENT. */
typedef void (*ab_loop_fd_cb)(int fd, uint32_t events, void *user_data);
int ab_loop_add_fd(int fd, uint32_t events, ab_loop_fd_cb cb, void *user_data);
int ab_loop_remove_fd(int fd);

/* A one-shot callback after delay_ms (not scaled) on the loop's thread, for
 * programs (not the library); delay 0 runs it at the next dispatch. Returns
 * an id > 0, or a negative errno value (-EINVAL for a null callback). The timeout is gone once its callback
 * starts. Cancelling gives 0, or -ENOENT for an id that is not pending; it
 * is safe from inside any callback. */
typedef void (*ab_loop_timeout_cb)(void *user_data);
int ab_loop_add_timeout(uint32_t delay_ms, ab_loop_timeout_cb cb, void *user_data);
int ab_loop_cancel_timeout(int id);

/* The socket file of `endpoint` in the runtime directory ("<dir>/<endpoint>"),
 * into buf. Returns 0, -EINVAL for a name that is null, empty or holds "/"
 * (or a null buf), -ENAMETOOLONG when it does not fit buf or a sockaddr_un.
 * For a server: bind its listening socket to this path. */
int ab_endpoint_path(const char *endpoint, char *buf, size_t size);

/* Outstanding tracked allocations. */
size_t ab_alloc_live_count(void);
/* Prints one line per outstanding allocation ("file:line size\n", sorted by
 * file, then line) to out; returns their count. A null out prints nothing. */
size_t ab_alloc_report(FILE *out);

#ifdef __cplusplus
}
#endif

#endif
