/*
 * The results of libasset_bundle's calls by name, and their meaning as text.
 * Header only: nothing here is a function of the library. The codes differ
 * from call to call (-2 is a bad argument for a query, exhausted memory for
 * asset_bundle_register), so the text needs the call as well:
 *
 *     int r = asset_bundle_get_active_content_dir("maps", 3, &dir);
 *     if (r < 0)
 *         fprintf(stderr, "maps: %s\n",
 *                 asset_bundle_strerror(ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, r));
 *
 * docs/return-codes.md and libasset_bundle(3) hold the same table.
 */
#ifndef ASSET_BUNDLE_ASSET_BUNDLE_ERRORS_H
#define ASSET_BUNDLE_ASSET_BUNDLE_ERRORS_H

#include "asset_bundle/asset_bundle.h"

#ifdef __cplusplus
extern "C" {
#endif

/* asset_bundle_register */
#define ASSET_BUNDLE_REGISTER_OK 0                 /* recorded; delivery goes on in the background */
#define ASSET_BUNDLE_REGISTER_BAD_ARGUMENT (-1)    /* bundle_name or callback is null */
#define ASSET_BUNDLE_REGISTER_NO_MEMORY (-2)       /* memory exhausted; nothing changed */

/* asset_bundle_registered */
#define ASSET_BUNDLE_NOT_REGISTERED 0
#define ASSET_BUNDLE_IS_REGISTERED 1

/* asset_bundle_check_and_download: the platform's answer to the timer call
 * the library made last; these are the Linux platform's. */
#define ASSET_BUNDLE_CHECK_SENT 0            /* the request went out */
#define ASSET_BUNDLE_CHECK_RETRY_PENDING 1   /* not taken yet; retried from a timer */
/* Negative: not taken, and the platform could not arm the retry (-errno). */

/* asset_bundle_get_active_content_dir and asset_bundle_get_active_content_version */
#define ASSET_BUNDLE_QUERY_FOUND 0           /* *result holds the caller's copy */
#define ASSET_BUNDLE_QUERY_NONE 1            /* no active content of that type version */
#define ASSET_BUNDLE_QUERY_BAD_ARGUMENT (-2) /* bundle_name not set or result null */
#define ASSET_BUNDLE_QUERY_NO_MEMORY (-3)    /* found, but no memory for the copy */

/* The calls that return a code (asset_bundle_unregister and
 * asset_bundle_activation_complete return nothing). */
typedef enum asset_bundle_call {
    ASSET_BUNDLE_CALL_REGISTER,
    ASSET_BUNDLE_CALL_REGISTERED,
    ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD,
    ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR,
    ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION
} asset_bundle_call;

/* What `code`, returned by `call`, means: a constant text, never null
 * ("unknown result" for a code the call does not give). */
static inline const char *asset_bundle_strerror(asset_bundle_call call, int code) {
    switch (call) {
    case ASSET_BUNDLE_CALL_REGISTER:
        switch (code) {
        case ASSET_BUNDLE_REGISTER_OK: return "registered; the server is told in the background";
        case ASSET_BUNDLE_REGISTER_BAD_ARGUMENT: return "bundle name or callback is null";
        case ASSET_BUNDLE_REGISTER_NO_MEMORY: return "out of memory; nothing changed";
        }
        break;
    case ASSET_BUNDLE_CALL_REGISTERED:
        switch (code) {
        case ASSET_BUNDLE_NOT_REGISTERED: return "not registered";
        case ASSET_BUNDLE_IS_REGISTERED: return "registered";
        }
        break;
    case ASSET_BUNDLE_CALL_CHECK_AND_DOWNLOAD:
        if (code < 0) return "the request was not taken and its retry could not be armed";
        switch (code) {
        case ASSET_BUNDLE_CHECK_SENT: return "the request went out";
        case ASSET_BUNDLE_CHECK_RETRY_PENDING:
            return "the request was not taken yet; it is retried from a timer";
        }
        break;
    case ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR:
    case ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_VERSION:
        switch (code) {
        case ASSET_BUNDLE_QUERY_FOUND: return "found";
        case ASSET_BUNDLE_QUERY_NONE: return "no active content of that type version";
        case ASSET_BUNDLE_QUERY_BAD_ARGUMENT: return "bundle name not set, or result is null";
        case ASSET_BUNDLE_QUERY_NO_MEMORY: return "out of memory for the answer";
        }
        break;
    }
    return "unknown result";
}

#ifdef __cplusplus
}
#endif

#endif
