/*
 * libasset_bundle: the application's side of the device's asset-bundle service.
 *
 * All functions must be called from one thread, the same thread on which the
 * platform runs the library's receive and timer callbacks. Nothing here blocks
 * on the server: calls that send a message only report whether the message
 * could be handed to the platform's IPC layer.
 */
#ifndef ASSET_BUNDLE_ASSET_BUNDLE_H
#define ASSET_BUNDLE_ASSET_BUNDLE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "asset_bundle/asset_bundle_platform.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ASSET_BUNDLE_EXPORT __attribute__((visibility("default")))

/* Outcome of activating new content. */
typedef uint32_t asset_bundle_activation;
/* Not activated: sent to the server, the registration keeps its version. */
#define ASSET_BUNDLE_NOT_ACTIVATED ((asset_bundle_activation)0)
/* Activated: the registration takes the new content version; sent to the server. */
#define ASSET_BUNDLE_ACTIVATED ((asset_bundle_activation)1)
/* Activated, second kind (the server tells it from 1); same effect in the library. */
#define ASSET_BUNDLE_ACTIVATED_ALT ((asset_bundle_activation)2)
/* Returned by the new-content callback only: nothing is sent now, the
 * application reports later with asset_bundle_activation_complete(). */
#define ASSET_BUNDLE_DEFERRED ((asset_bundle_activation)3)

/*
 * Called when the server announces new content for a registered bundle:
 *   first_path       the new content, staged by the server (NAME/versions/VERSION)
 *   second_path      the bundle's active link (NAME/active), which leads to the
 *                    content active until now, and to the new content once
 *                    activated; "" when there was none
 *   flag             true when the bundle had no active content before
 *   content_version  the version of the new content
 * The four texts belong to the library and are valid only during the call.
 * A callback may call asset_bundle_register, asset_bundle_unregister and
 * asset_bundle_activation_complete, for its own bundle or any other.
 * Its result is reported to the server, except ASSET_BUNDLE_DEFERRED.
 */
typedef asset_bundle_activation (*asset_bundle_new_content_cb)(
    const char *bundle_name, const char *first_path, const char *second_path,
    bool flag, const char *content_version, void *user_context);

/*
 * Registers interest in `bundle_name` (required) and tells the server.
 * The content version reported is `content_version` when set (not null, not
 * ""); otherwise, when `asset_path` lies in one of the bundle's asset
 * directories, the content version of that storage area's manifest if the
 * manifest states `type_version` (a manifest version "0" counts as none);
 * otherwise none. Registering a name again replaces every value.
 * Returns 0 when recorded (delivery is retried in the background until the
 * server's IPC layer takes it), -1 when `bundle_name` or `callback` is null,
 * -2 when memory is exhausted (nothing changed).
 */
ASSET_BUNDLE_EXPORT int asset_bundle_register(const char *bundle_name, const char *asset_path,
                                              const char *content_version, uint32_t type_version,
                                              uint32_t opaque_value,
                                              asset_bundle_new_content_cb callback,
                                              void *user_context);

/*
 * Asks the server to drop the registration. It stays registered until the
 * server confirms; if the request cannot be sent it is removed at once.
 * Unknown names and null are ignored.
 */
ASSET_BUNDLE_EXPORT void asset_bundle_unregister(const char *bundle_name);

/* 1 when the bundle has a registration (in any state), 0 otherwise or for null. */
ASSET_BUNDLE_EXPORT int asset_bundle_registered(const char *bundle_name);

/*
 * Reports the outcome of activating `content_version` of `bundle_name`.
 * With 1 or 2 the registration (if any) takes that content version. The
 * report is sent once and not retried. Null texts: nothing happens.
 */
ASSET_BUNDLE_EXPORT void asset_bundle_activation_complete(const char *bundle_name,
                                                          const char *content_version,
                                                          asset_bundle_activation activation);

/*
 * Asks the server to check for new content and download it. When the request
 * cannot be handed to the IPC layer it is retried from a timer until it is.
 * Returns the result of the last timer call made: the platform's answer to
 * arming the retry after a failed attempt, or to cancelling it after a
 * delivered one (see the platform's documentation for the values).
 */
ASSET_BUNDLE_EXPORT int asset_bundle_check_and_download(void);

/*
 * Looks up the active content of `bundle_name` for exactly `type_version`,
 * first in internal storage, then in the /var area. On 0, *result points to a
 * new copy of the answer, which the caller owns and releases with
 * asset_bundle_free() (the platform's slab_cbcontext_free()). Returns 0 found,
 * 1 none (*result = NULL),
 * -2 `bundle_name` not set or `result` null (nothing written), -3 out of
 * memory (*result = NULL).
 *
 * asset_bundle_get_active_content_dir answers the path ".../NAME/active";
 * asset_bundle_get_active_content_version answers the manifest's content version.
 */
ASSET_BUNDLE_EXPORT int asset_bundle_get_active_content_dir(const char *bundle_name,
                                                            uint32_t type_version, char **result);
ASSET_BUNDLE_EXPORT int asset_bundle_get_active_content_version(const char *bundle_name,
                                                                uint32_t type_version,
                                                                char **result);

/*
 * Releases a text that a query handed out, with the platform's tracked
 * allocator (slab_cbcontext_free), tagged with the caller's file and line.
 * Null is ignored, so the answer of a query that found nothing may be
 * released too. Not a function of the library: defined here, inline.
 * asset_bundle_free(p) is a macro for asset_bundle_free_at(p, __FILE__,
 * __LINE__); the function asset_bundle_free itself exists as well, for a
 * pointer to it (a deleter), and tags with this header's place.
 */
static inline void asset_bundle_free_at(void *block, const char *file, int line) {
    if (block != NULL) slab_cbcontext_free(block, file, line);
}
static inline void(asset_bundle_free)(void *block) {
    asset_bundle_free_at(block, __FILE__, __LINE__);
}
#define asset_bundle_free(block) asset_bundle_free_at((block), __FILE__, __LINE__)

#ifdef __cplusplus
}
#endif

#endif
