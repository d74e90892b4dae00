// libasset_bundle_test_platform: a platform for tests. It defines every
// platform function, records each call with its arguments, injects failures
// on request, delivers messages to the installed receive callback, fires
// armed timers and tracks every live tracked allocation.
//
// Link it after the library: -lasset_bundle -lasset_bundle_test_platform.
// Its state lives in storage that is never destroyed, so the library may call
// it while the process exits. Not thread-safe, like the library.
#ifndef ASSET_BUNDLE_TEST_PLATFORM_H
#define ASSET_BUNDLE_TEST_PLATFORM_H

#include <cstdint>
#include <string>
#include <vector>

#include "asset_bundle/asset_bundle_platform.h"

namespace test_platform {

// One platform call as the library made it. `args` holds the integer and
// pointer arguments in order (pointers as their address); `text` the first
// text argument (endpoint, module name, duplicated text, file tag), `bytes`
// the message bytes of kelipc_msg_send.
struct call {
    std::string name;
    std::vector<uintptr_t> args;
    std::string text;
    std::vector<uint8_t> bytes;
};

// Every call since the process started (or since clear_calls()). The
// platform keeps its records with malloc, so a test may make operator new
// fail without losing any.
std::vector<call> calls();
size_t call_count();
void clear_calls();
// The names of the calls, in order, for order checks.
std::vector<std::string> call_names();
// The calls of one function.
std::vector<call> calls_of(const std::string &name);
// The message bytes of every kelipc_msg_send, in order.
std::vector<std::vector<uint8_t>> sent_messages();

// Failure injection. Each setting holds until changed.
void set_create_fails(bool fails);               // kelipc_create gives 0
void set_register_callback_result(int result);   // kelipc_msg_ret_register (default 0)
void set_send_result(int result);                // kelipc_msg_send (default 0)
void fail_dcalloc_at(int n);                     // the n-th slab_dcalloc from now gives null (0: never)
void fail_dcalloc_always(bool fails);            // every slab_dcalloc gives null
void fail_dstrdup_at(int n);                     // the n-th slab_dstrdup from now gives null (0: never)
void set_gethandle_result(int result);           // debug_gethandle (default 7)
void set_timer_setup_result(int result);         // ctimer_setup_internal (default 0)
void set_timer_unsetup_result(int result);       // ctimer_unsetup_internal (default 0)

// IPC. The handle that kelipc_create gave last and was not destroyed (0: none).
kelipc_handle current_handle();
// Whether a receive callback is installed on a live handle.
bool receive_callback_installed();
// Delivers bytes to the installed receive callback and returns its result.
// Without an installed callback it returns INT64_MIN.
int64_t deliver(const void *data, uint32_t size);
int64_t deliver(const std::vector<uint8_t> &bytes);

// Timers. A timer object is armed from ctimer_setup_internal until
// ctimer_unsetup_internal or until it fires.
struct timer_state {
    ctimer *timer;
    int value;   // the fifth argument of the setup call that armed it
    ctimer_cb callback;
};
std::vector<timer_state> armed_timers();
bool timer_armed_with_value(int value);
// Fires the armed timer that was set up with `value` (6, 8, ...): marks it
// idle, then calls its callback. Returns false when none is armed so.
bool fire_timer(int value);

// Tracked allocations that are live now: a block from slab_dcalloc or
// slab_dstrdup that was not given to slab_cbcontext_free.
struct allocation {
    const void *block;
    size_t size;
    std::string file;
    int line;
};
std::vector<allocation> live_allocations();
// Releases a block as the application would (slab_cbcontext_free).
void release(void *block);
// Errors the allocator saw: frees of blocks it never handed out, double
// frees, null frees. Empty when all is well.
std::vector<std::string> allocator_errors();

}  // namespace test_platform

#endif
