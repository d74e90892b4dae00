/* The public header as a C99 program sees it: every declaration must match
 * the library's C interface exactly, or an assignment below fails to compile.
 * The headers of the result codes and of the test platform's C interface are
 * C99 too. */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/asset_bundle_errors.h>
#include <asset_bundle/test_platform_c.h>

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

/* A C99 stand-in for static_assert. */
#define HEADER_CHECK(name, condition) typedef char name[(condition) ? 1 : -1]

/* Checks the C interface at compile time in two ways: sizes and constants through an array typedef
   whose length turns to -1 when the condition is false, and function signatures through pointers
   whose types are written out by hand. The callback exists to be assigned to the library's
   callback type. */
HEADER_CHECK(activation_is_32_bits, sizeof(asset_bundle_activation) == 4);
/* Converting -1 to an unsigned type wraps to its largest value, 4294967295 at 32 bits, which is
   above 0. A signed type would keep -1 and break the typedef. */
HEADER_CHECK(activation_is_unsigned, (asset_bundle_activation)-1 > 0);
HEADER_CHECK(activation_values, ASSET_BUNDLE_NOT_ACTIVATED == 0 && ASSET_BUNDLE_ACTIVATED == 1 &&
                                    ASSET_BUNDLE_ACTIVATED_ALT == 2 &&
                                    ASSET_BUNDLE_DEFERRED == 3);

static asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                              const char *second_path, bool flag,
                                              const char *content_version, void *user_context) {
    (void)bundle_name;
    (void)first_path;
    (void)second_path;
    (void)flag;
    (void)content_version;
    (void)user_context;
    return ASSET_BUNDLE_DEFERRED;
}

/* C99 needs the void here: empty parentheses would declare a function with unspecified parameters
   instead of a prototype. */
void asset_bundle_header_c99_check(void);
void asset_bundle_header_c99_check(void) {
    asset_bundle_new_content_cb callback = on_new_content;
    int (*reg)(const char *, const char *, const char *, uint32_t, uint32_t,
               asset_bundle_new_content_cb, void *) = asset_bundle_register;
    void (*unreg)(const char *) = asset_bundle_unregister;
    int (*registered)(const char *) = asset_bundle_registered;
    void (*complete)(const char *, const char *, asset_bundle_activation) =
        asset_bundle_activation_complete;
    int (*check)(void) = asset_bundle_check_and_download;
    /* This getter and the next have the same type, so the check would not notice if the two were
       swapped. */
    int (*dir)(const char *, uint32_t, char **) = asset_bundle_get_active_content_dir;
    int (*version)(const char *, uint32_t, char **) = asset_bundle_get_active_content_version;
    void (*release)(void *) = asset_bundle_free;
    const char *(*text)(asset_bundle_call, int) = asset_bundle_strerror;
    int (*run)(const char *, const char *, ab_test_fn, void *) = ab_test_run_with_storage;
    int (*decode)(const void *, size_t, struct ab_test_message *) = ab_test_decode;
    /* The one library call in this function; the others are only named as addresses, so running it
       registers nothing and starts no download. */
    asset_bundle_free(NULL);
    (void)callback;
    (void)reg;
    (void)unreg;
    (void)registered;
    (void)complete;
    (void)check;
    (void)dir;
    (void)version;
    (void)release;
    (void)text;
    (void)run;
    (void)decode;
}
