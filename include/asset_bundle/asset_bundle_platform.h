/*
 * The device platform's services as libasset_bundle calls them: message IPC,
 * timers, the tracked allocator, debug handles and the text test. None of
 * them is defined in the library; a platform library linked after it (or
 * the application, exporting them with -rdynamic) provides them.
 */
#ifndef ASSET_BUNDLE_PLATFORM_H
#define ASSET_BUNDLE_PLATFORM_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Message IPC. A handle of 0 means none. */
typedef uintptr_t kelipc_handle;
typedef int64_t (*kelipc_receive_cb)(kelipc_handle handle, void *user_data, const void *data,
                                     uint32_t size);
kelipc_handle kelipc_create(uint32_t flags);
int kelipc_msg_ret_register(kelipc_handle handle, kelipc_receive_cb cb, void *user_data);
int kelipc_destroy(kelipc_handle handle);
/* Negative: not taken, nothing sent. 0 or more: taken; `data` is not kept. */
int kelipc_msg_send(kelipc_handle handle, const char *endpoint, const void *data, uint32_t size);

/* Timers. A timer object is one word of the caller's, zero when idle, that
 * only the timer service reads or writes. */
typedef uintptr_t ctimer;
typedef void (*ctimer_cb)(void);
int ctimer_setup_internal(int a0, ctimer *timer, int a2, int a3, int value, int unit,
                          ctimer_cb callback, int a7, int a8, int a9);
int ctimer_unsetup_internal(ctimer *timer, int a1);

/* Tracked allocator; `file` and `line` name the call site. */
void *slab_dcalloc(size_t count, size_t size, const char *file, int line);
char *slab_dstrdup(const char *text, const char *file, int line);
void slab_cbcontext_free(void *block, const char *file, int line);

/* Debug handles: negative when none is given. */
int debug_gethandle(const char *module);

/* Text test: 0 for null (and, on every platform of ours, for ""). */
int cstr_is_set(const char *text);

#ifdef __cplusplus
}
#endif

#endif
