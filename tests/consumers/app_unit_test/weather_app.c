/*
 * Keeps one bundle's content moving forward only. Start-up records the running version in the app
 * struct and registers the callback with that struct as its context; each call of the callback
 * compares the offered version with the recorded one and, if it is newer, overwrites the record,
 * so later offers are measured against it.
 */
#include "weather_app.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* "2.10" is newer than "2.9": compares the dotted numbers one by one. */
static int version_is_newer(const char *candidate, const char *current) {
    for (;;) {
        char *candidate_end;
        char *current_end;
        unsigned long a = strtoul(candidate, &candidate_end, 10);
        unsigned long b = strtoul(current, &current_end, 10);
        /* The first differing number decides: for "2.10" against "2.9", 2 equals 2, then 10 > 9
           returns 1. */
        if (a != b) return a > b;
        if (*candidate_end != '.' && *current_end != '.') return 0;
        /* A version that has run out stays at its end, where strtoul yields 0, so "2" and "2.0"
           compare equal. */
        candidate = *candidate_end == '.' ? candidate_end + 1 : candidate_end;
        current = *current_end == '.' ? current_end + 1 : current_end;
    }
}

int weather_app_start(struct weather_app *app, const char *content_version) {
    memset(app, 0, sizeof *app);
    snprintf(app->content_version, sizeof app->content_version, "%s", content_version);
    /* Registered last, because the callback reads the version stored above through this pointer. */
    return asset_bundle_register(WEATHER_APP_BUNDLE, NULL, content_version, 1, 0,
                                 weather_app_on_new_content, app);
}

asset_bundle_activation weather_app_on_new_content(const char *bundle_name,
                                                   const char *first_path,
                                                   const char *second_path, bool flag,
                                                   const char *content_version,
                                                   void *user_context) {
    struct weather_app *app = (struct weather_app *)user_context;
    (void)bundle_name, (void)second_path, (void)flag;
    if (!version_is_newer(content_version, app->content_version))
        return ASSET_BUNDLE_NOT_ACTIVATED;
    snprintf(app->content_version, sizeof app->content_version, "%s", content_version);
    snprintf(app->content_dir, sizeof app->content_dir, "%s", first_path);
    ++app->switches;
    return ASSET_BUNDLE_ACTIVATED;
}
