/*
 * Keeps an app's directory and tiles in step with the bundle's content. At start it asks the
 * library for the active directory, reads the tiles there, and only then registers the callback
 * with the app as its context. Later the callback reads the offered directory through the same
 * helper and changes the app only when that read succeeds. The app structure must therefore
 * outlive the registration.
 */
#include "maps_app.h"

#include <asset_bundle/asset_bundle_errors.h>

#include <stdio.h>
#include <string.h>

/* The first line of DIR/tiles.txt into tiles: 0, or -1 when there is none. */
static int read_tiles(const char *dir, char *tiles, size_t size) {
    char path[512];
    snprintf(path, sizeof path, "%s/tiles.txt", dir);
    FILE *file = fopen(path, "r");
    if (file == NULL) return -1;
    /* An empty file counts as having no tiles, because fgets then returns NULL. */
    int found = fgets(tiles, (int)size, file) != NULL ? 0 : -1;
    fclose(file);
    /* Without a newline strcspn gives the full length, so the write lands on the terminator
       already there. */
    if (found == 0) tiles[strcspn(tiles, "\n")] = '\0';
    return found;
}

int maps_app_start(struct maps_app *app) {
    memset(app, 0, sizeof *app);
    char *dir = NULL;
    int found = asset_bundle_get_active_content_dir(MAPS_APP_BUNDLE, MAPS_APP_TYPE_VERSION, &dir);
    if (found != ASSET_BUNDLE_QUERY_FOUND) {
        fprintf(stderr, "maps app: %s\n",
                asset_bundle_strerror(ASSET_BUNDLE_CALL_GET_ACTIVE_CONTENT_DIR, found));
        return -1;
    }
    /* The path is copied first because the library's string is released on the next line. */
    snprintf(app->content_dir, sizeof app->content_dir, "%s", dir);
    asset_bundle_free(dir);
    if (read_tiles(app->content_dir, app->tiles, sizeof app->tiles) != 0) {
        fprintf(stderr, "maps app: no tiles in %s\n", app->content_dir);
        return -1;
    }
    int registered = asset_bundle_register(MAPS_APP_BUNDLE, app->content_dir, NULL,
                                           MAPS_APP_TYPE_VERSION, 0, maps_app_on_new_content, app);
    if (registered != ASSET_BUNDLE_REGISTER_OK) {
        fprintf(stderr, "maps app: %s\n",
                asset_bundle_strerror(ASSET_BUNDLE_CALL_REGISTER, registered));
        return -1;
    }
    return 0;
}

asset_bundle_activation maps_app_on_new_content(const char *bundle_name, const char *first_path,
                                                const char *second_path, bool flag,
                                                const char *content_version, void *user_context) {
    struct maps_app *app = (struct maps_app *)user_context;
    /* Read into a local buffer, so that a refusal leaves the tiles on show untouched. */
    char tiles[sizeof app->tiles];
    (void)bundle_name, (void)second_path, (void)flag, (void)content_version;
    if (read_tiles(first_path, tiles, sizeof tiles) != 0) return ASSET_BUNDLE_NOT_ACTIVATED;
    snprintf(app->content_dir, sizeof app->content_dir, "%s", first_path);
    snprintf(app->tiles, sizeof app->tiles, "%s", tiles);
    return ASSET_BUNDLE_ACTIVATED;
}
