/*
 * The maps app's unit test, in C, against the test platform:
 *   cc maps_app_test.c maps_app.c $(pkg-config --cflags --libs asset_bundle_test_platform)
 * Its own layout (a temporary directory) lies at the library's /var area
 * while the test runs; the library's paths stay /var/asset_bundle/....
 * Exit 0 passed, 1 failed, 77 skipped (no private namespace allowed here).
 */
#define _XOPEN_SOURCE 700 /* mkdtemp, nftw */

#include "maps_app.h"

#include <asset_bundle/test_platform_c.h>

#include <errno.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

static int failures;
#define EXPECT(condition)                                                            \
    do {                                                                             \
        if (!(condition)) {                                                          \
            fprintf(stderr, "maps_app_test:%d: expected %s\n", __LINE__, #condition); \
            ++failures;                                                              \
        }                                                                            \
    } while (0)

static void write_file(const char *path, const char *text) {
    FILE *file = fopen(path, "w");
    if (file == NULL || fputs(text, file) < 0 || fclose(file) != 0) {
        fprintf(stderr, "maps_app_test: cannot write %s\n", path);
        exit(AB_TEST_SETUP_FAILED);
    }
}

static void make_dir(const char *path) {
    if (mkdir(path, 0755) != 0 && errno != EEXIST) {
        fprintf(stderr, "maps_app_test: cannot make %s\n", path);
        exit(AB_TEST_SETUP_FAILED);
    }
}

/* LAYOUT/city-maps: the manifest, the active content and two staged versions,
 * one of them without tiles. */
static void lay_out(const char *layout) {
    static const char *const dirs[] = {"", "/city-maps", "/city-maps/active",
                                       "/city-maps/versions", "/city-maps/versions/4.3",
                                       "/city-maps/versions/4.4"};
    char path[512];
    for (size_t i = 0; i < sizeof dirs / sizeof dirs[0]; ++i) {
        snprintf(path, sizeof path, "%s%s", layout, dirs[i]);
        make_dir(path);
    }
    snprintf(path, sizeof path, "%s/city-maps/asset_bundle.mf", layout);
    write_file(path, "content_version: 4.2\ntype_version: 3\n");
    snprintf(path, sizeof path, "%s/city-maps/active/tiles.txt", layout);
    write_file(path, "old town\n");
    snprintf(path, sizeof path, "%s/city-maps/versions/4.3/tiles.txt", layout);
    write_file(path, "new harbour\n");
}

static int test_maps_app(void *context) {
    (void)context;
    struct maps_app app;
    struct ab_test_message sent;

    /* Started from the layout: the fixed path, the layout's tiles, and the
     * manifest's content version in the register message. */
    EXPECT(maps_app_start(&app) == 0);
    EXPECT(strcmp(app.content_dir, "/var/asset_bundle/city-maps/active") == 0);
    EXPECT(strcmp(app.tiles, "old town") == 0);
    EXPECT(ab_test_sent_count() == 1);
    EXPECT(ab_test_sent(0, &sent) == 0);
    EXPECT(sent.type == AB_TEST_MSG_REGISTER);
    EXPECT(sent.seq == 1);
    EXPECT(strcmp(sent.bundle_name, MAPS_APP_BUNDLE) == 0);
    EXPECT(strcmp(sent.content_version, "4.2") == 0);
    EXPECT(sent.type_version == MAPS_APP_TYPE_VERSION);

    /* New content with tiles is taken, and the library reports it. */
    ab_test_clear();
    EXPECT(ab_test_deliver_new_content(90, MAPS_APP_BUNDLE,
                                       "/var/asset_bundle/city-maps/versions/4.3",
                                       "/var/asset_bundle/city-maps/active", false, "4.3") == 0);
    EXPECT(strcmp(app.tiles, "new harbour") == 0);
    EXPECT(ab_test_sent(0, &sent) == 0);
    EXPECT(sent.type == AB_TEST_MSG_ACTIVATION_COMPLETE);
    EXPECT(sent.seq == 2);
    EXPECT(strcmp(sent.content_version, "4.3") == 0);
    EXPECT(sent.activation == ASSET_BUNDLE_ACTIVATED);

    /* New content without tiles is refused; the app keeps what it shows. */
    ab_test_clear();
    EXPECT(ab_test_deliver_new_content(91, MAPS_APP_BUNDLE,
                                       "/var/asset_bundle/city-maps/versions/4.4",
                                       "/var/asset_bundle/city-maps/active", false, "4.4") == 0);
    EXPECT(strcmp(app.tiles, "new harbour") == 0);
    EXPECT(ab_test_sent(0, &sent) == 0);
    EXPECT(sent.activation == ASSET_BUNDLE_NOT_ACTIVATED);

    EXPECT(ab_test_live_allocations() == 0);
    EXPECT(ab_test_allocator_errors() == 0);
    return failures;
}

static int remove_entry(const char *path, const struct stat *st, int type, struct FTW *ftw) {
    (void)st, (void)type, (void)ftw;
    return remove(path);
}

int main(void) {
    char layout[] = "/tmp/maps-app-test-XXXXXX";
    if (mkdtemp(layout) == NULL) return AB_TEST_SETUP_FAILED;
    char var_area[600];
    snprintf(var_area, sizeof var_area, "%s/var", layout);
    lay_out(var_area);
    int result = ab_test_run_with_storage(NULL, var_area, test_maps_app, NULL);
    if (nftw(layout, remove_entry, 16, FTW_DEPTH | FTW_PHYS) != 0)
        fprintf(stderr, "maps_app_test: cannot remove %s\n", layout);
    printf("maps_app_test: %s\n", result == AB_TEST_PASSED    ? "passed"
                                  : result == AB_TEST_SKIPPED ? "skipped"
                                                              : "FAILED");
    return result;
}
