/* The application under test: it follows the content of one bundle and
 * switches only to a content version newer than the one it runs. */
#ifndef WEATHER_APP_H
#define WEATHER_APP_H

#include <asset_bundle/asset_bundle.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WEATHER_APP_BUNDLE "weather-icons"

struct weather_app {
    char content_version[64];
    char content_dir[256];
    unsigned switches;
};

/* Registers the bundle with the version the app runs; 0 on success. */
int weather_app_start(struct weather_app *app, const char *content_version);

/* The new-content callback: ASSET_BUNDLE_ACTIVATED for a newer version (the
 * app then uses first_path), ASSET_BUNDLE_NOT_ACTIVATED otherwise. */
asset_bundle_activation weather_app_on_new_content(const char *bundle_name,
                                                   const char *first_path,
                                                   const char *second_path, bool flag,
                                                   const char *content_version,
                                                   void *user_context);

#ifdef __cplusplus
}
#endif

#endif
