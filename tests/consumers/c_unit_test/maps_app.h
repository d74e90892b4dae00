/* The application under test: it shows the tiles of the bundle "city-maps"
 * from its active content, and takes new content only when it holds tiles. */
#ifndef MAPS_APP_H
#define MAPS_APP_H

#include <asset_bundle/asset_bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MAPS_APP_BUNDLE "city-maps"
#define MAPS_APP_TYPE_VERSION 3

struct maps_app {
    char content_dir[256]; /* where its tiles come from */
    char tiles[64];        /* the first line of tiles.txt there */
};

/* Finds the active content, reads its tiles and registers the bundle (the
 * library takes the content version from the manifest beside the active
 * content). 0, or -1 with a line on stderr. */
int maps_app_start(struct maps_app *app);

/* The new-content callback: ASSET_BUNDLE_ACTIVATED when first_path holds
 * tiles (the app then shows them), ASSET_BUNDLE_NOT_ACTIVATED otherwise. */
asset_bundle_activation maps_app_on_new_content(const char *bundle_name, const char *first_path,
                                                const char *second_path, bool flag,
                                                const char *content_version, void *user_context);

#ifdef __cplusplus
}
#endif

#endif
