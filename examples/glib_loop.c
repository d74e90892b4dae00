/*
 * An application on a GLib main loop: the platform's loop is a GLib source
 * on its descriptor (g_unix_fd_add on ab_loop_get_fd), dispatched whenever it
 * polls readable. Registers BUNDLE, asks for a check, answers new content
 * with "activated"; SIGTERM or SIGINT unregisters and ends it once the
 * server confirmed (or after a second).
 *
 *   glib_loop BUNDLE TYPE_VERSION
 */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static const char *bundle;
static GMainLoop *main_loop;

static asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                              const char *second_path, bool flag,
                                              const char *content_version, void *user_context) {
    (void)second_path, (void)flag, (void)user_context;
    printf("new content of %s: version %s in %s\n", bundle_name, content_version, first_path);
    fflush(stdout);
    return ASSET_BUNDLE_ACTIVATED;
}

static gboolean on_platform_ready(gint fd, GIOCondition condition, gpointer user_data) {
    (void)fd, (void)condition, (void)user_data;
    ab_loop_dispatch();
    return G_SOURCE_CONTINUE;
}

static gboolean quit_when_unregistered(gpointer user_data) {
    int *ticks = user_data;
    if (!asset_bundle_registered(bundle) || ++*ticks >= 20) {
        g_main_loop_quit(main_loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

static gboolean on_stop_signal(gpointer user_data) {
    (void)user_data;
    static int ticks;
    asset_bundle_unregister(bundle);
    g_timeout_add(50, quit_when_unregistered, &ticks);
    return G_SOURCE_REMOVE;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BUNDLE TYPE_VERSION\n", argv[0]);
        return 2;
    }
    bundle = argv[1];
    uint32_t type_version = (uint32_t)strtoul(argv[2], NULL, 10);
    int fd = ab_loop_get_fd();
    if (fd < 0) return 1;

    main_loop = g_main_loop_new(NULL, FALSE);
    g_unix_fd_add(fd, G_IO_IN, on_platform_ready, NULL);
    g_unix_signal_add(SIGTERM, on_stop_signal, NULL);
    g_unix_signal_add(SIGINT, on_stop_signal, NULL);

    if (asset_bundle_register(bundle, NULL, NULL, type_version, 0, on_new_content, NULL) != 0)
        return 1;
    asset_bundle_check_and_download();
    g_main_loop_run(main_loop);
    g_main_loop_unref(main_loop);
    return 0;
}
