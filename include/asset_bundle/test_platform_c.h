/*
 * libasset_bundle_test_platform from C (and C++): what an application's unit
 * test needs without the C++ interface of test_platform.h. Link with
 * $(pkg-config --libs asset_bundle_test_platform) or asset_bundle::test_platform.
 *
 * - A storage layout of the test's own: ab_test_run_with_storage() runs a
 *   test function in a private mount namespace (and, unless the caller is
 *   root, a private user namespace) in which directories of the test are
 *   mounted over the library's two storage areas. The library's paths stay
 *   the fixed ones (/var/asset_bundle/NAME/active, ...); what they hold is
 *   the test's.
 * - What the library sent, decoded: ab_test_sent_count(), ab_test_sent().
 * - What the server would send, delivered to the library:
 *   ab_test_deliver_new_content(), ab_test_deliver_unregistered().
 *
 * Like the rest of the test platform: one thread, not while the test makes
 * operator new fail.
 */
#ifndef ASSET_BUNDLE_TEST_PLATFORM_C_H
#define ASSET_BUNDLE_TEST_PLATFORM_C_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "asset_bundle/asset_bundle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- A storage layout of the test's own ---- */

/* Results of ab_test_run_with_storage (those of automake's test drivers; for
 * CTest: set_tests_properties(... SKIP_RETURN_CODE 77)). */
#define AB_TEST_PASSED 0
#define AB_TEST_FAILED 1
#define AB_TEST_SKIPPED 77       /* the system allows no private namespace here */
#define AB_TEST_SETUP_FAILED 99  /* a directory could not be mounted, or no fork */

typedef int (*ab_test_fn)(void *context);

/*
 * Runs test(context) in a child process that first enters a private mount
 * namespace (as root; otherwise also a user namespace, in which it is root),
 * mounts an empty tmpfs over /var, and mounts `internal_dir` over internal
 * storage (/var/VodeviviVevazoda/VELKO/asset_bundle) and `var_dir` over the
 * /var area (/var/asset_bundle), read-write. A null directory leaves that
 * storage area absent. Nothing of the machine's own /var is seen or changed.
 *
 * The child has the caller's state at the call (the library's and the test
 * platform's); what it changes stays in the child. Returns AB_TEST_PASSED
 * when the test returned 0, AB_TEST_FAILED when it returned anything else or
 * died (a line on stderr says how), AB_TEST_SKIPPED with a line on stderr
 * that says why when unprivileged user namespaces (or mounts in them) are
 * not allowed, AB_TEST_SETUP_FAILED with a line on stderr otherwise.
 */
int ab_test_run_with_storage(const char *internal_dir, const char *var_dir, ab_test_fn test,
                             void *context);

/* ---- Messages ---- */

#define AB_TEST_MSG_CHECK_AND_DOWNLOAD 1  /* library -> server */
#define AB_TEST_MSG_REGISTER 2            /* library -> server */
#define AB_TEST_MSG_UNREGISTER 3          /* library -> server */
#define AB_TEST_MSG_NEW_CONTENT 4         /* server -> library */
#define AB_TEST_MSG_ACTIVATION_COMPLETE 5 /* library -> server */
#define AB_TEST_MSG_UNREGISTERED 6        /* server -> library */

/* A message, decoded. A message is at most 1024 bytes, so every text fits.
 * Fields a type does not carry are 0 or "". */
#define AB_TEST_TEXT_CAPACITY 1024
struct ab_test_message {
    uint32_t type;  /* AB_TEST_MSG_* */
    uint32_t seq;   /* the sequence number */
    char bundle_name[AB_TEST_TEXT_CAPACITY];
    char content_version[AB_TEST_TEXT_CAPACITY]; /* REGISTER, NEW_CONTENT, ACTIVATION_COMPLETE */
    uint32_t type_version;                       /* REGISTER */
    uint32_t opaque_value;                       /* REGISTER */
    asset_bundle_activation activation;          /* ACTIVATION_COMPLETE */
    char first_path[AB_TEST_TEXT_CAPACITY];      /* NEW_CONTENT */
    char second_path[AB_TEST_TEXT_CAPACITY];     /* NEW_CONTENT */
    bool flag;                                   /* NEW_CONTENT */
};

/* Decodes the bytes of one message: 0, or -1 when they are not a whole,
 * well-formed message of one of the six types (nothing more after it). */
int ab_test_decode(const void *data, size_t size, struct ab_test_message *message);

/* The messages the library handed to kelipc_msg_send since the process
 * started or ab_test_clear() (whatever the send's result). */
size_t ab_test_sent_count(void);
/* The index-th of them (0 the first) decoded: 0, -1 when it does not decode,
 * -2 when there is no such message. */
int ab_test_sent(size_t index, struct ab_test_message *message);
/* Forgets every recorded platform call (test_platform::clear_calls). */
void ab_test_clear(void);

/* Delivers a server message to the library's receive callback, built from
 * these fields, and returns the callback's result; AB_TEST_NOT_DELIVERED
 * when no callback is installed (the library installs it with its first
 * message) or the message would not fit in 1024 bytes. */
#define AB_TEST_NOT_DELIVERED INT64_MIN
int64_t ab_test_deliver_new_content(uint32_t seq, const char *bundle_name,
                                    const char *first_path, const char *second_path, bool flag,
                                    const char *content_version);
int64_t ab_test_deliver_unregistered(uint32_t seq, const char *bundle_name);

/* ---- Platform behaviour ---- */

/* kelipc_msg_send answers `result` from now on (negative: not taken). */
void ab_test_set_send_result(int result);
/* Fires the armed timer set up with `value` (8: the registrations' retry,
 * 6: check-and-download's): 1, or 0 when none is armed so. */
int ab_test_fire_timer(int value);
/* Tracked blocks handed out and not released, and the allocator's errors
 * (frees of null, of unknown blocks, double frees). */
size_t ab_test_live_allocations(void);
size_t ab_test_allocator_errors(void);

#ifdef __cplusplus
}
#endif

#endif
