/*
 * A minimal application: registers one bundle, asks the server to check for
 * new content, prints where the active content lies, and answers every
 * new-content callback with "activated" until stopped.
 *
 *   minimal_app BUNDLE TYPE_VERSION [CONTENT_VERSION]
 */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <stdio.h>
#include <stdlib.h>

static asset_bundle_activation on_new_content(const char *bundle, const char *new_dir,
                                              const char *active_dir, bool first,
                                              const char *version, void *context) {
    (void)context;
    printf("%s: version %s in %s (active now: %s%s)\n", bundle, version, new_dir,
           active_dir[0] != '\0' ? active_dir : "none", first ? ", first content" : "");
    fflush(stdout);
    /* Switch to the content in new_dir here, then: */
    return ASSET_BUNDLE_ACTIVATED;
}

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s BUNDLE TYPE_VERSION [CONTENT_VERSION]\n", argv[0]);
        return 2;
    }
    const char *bundle = argv[1];
    uint32_t type_version = (uint32_t)strtoul(argv[2], NULL, 10);
    const char *content_version = argc > 3 ? argv[3] : NULL;

    if (asset_bundle_register(bundle, NULL, content_version, type_version, 0, on_new_content,
                              NULL) != 0) {
        fprintf(stderr, "cannot register %s\n", bundle);
        return 1;
    }
    asset_bundle_check_and_download();

    char *dir = NULL;
    if (asset_bundle_get_active_content_dir(bundle, type_version, &dir) == 0) {
        printf("active content of %s: %s\n", bundle, dir);
        slab_cbcontext_free(dir, __FILE__, __LINE__);
    } else {
        printf("no active content of %s for type version %u yet\n", bundle, type_version);
    }
    fflush(stdout);
    return ab_loop_run(); /* the callbacks arrive from here */
}
