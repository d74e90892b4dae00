/*
 * Built with: cc consumer.c $(pkg-config --cflags --libs asset_bundle)
 * Registers a bundle with no server listening: the registration is recorded,
 * the check-and-download request waits on a retry timer, and the loop's
 * descriptor polls. Exit 0 when all of that holds.
 */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <poll.h>
#include <stdio.h>

static asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                              const char *second_path, bool flag,
                                              const char *content_version, void *user_context) {
    (void)bundle_name, (void)first_path, (void)second_path, (void)flag, (void)content_version,
        (void)user_context;
    return ASSET_BUNDLE_ACTIVATED;
}

static int failures;
static void expect(int ok, const char *what) {
    if (!ok) {
        fprintf(stderr, "c_pkgconfig consumer: %s\n", what);
        ++failures;
    }
}

int main(void) {
    expect(asset_bundle_register("consumer-maps", NULL, "1.0", 3, 0, on_new_content, NULL) == 0,
           "asset_bundle_register did not record the registration");
    expect(asset_bundle_registered("consumer-maps") == 1, "the bundle is not registered");
    expect(asset_bundle_check_and_download() == 1,
           "with no server, check-and-download should wait on a retry (1)");
    expect(ab_loop_timers_armed() == 1, "no retry timer is armed");
    struct pollfd p = {ab_loop_get_fd(), POLLIN, 0};
    expect(p.fd >= 0, "ab_loop_get_fd gave no descriptor");
    expect(poll(&p, 1, 0) >= 0 && ab_loop_dispatch() >= 0, "the loop cannot be polled");
    if (failures == 0) puts("c_pkgconfig consumer: ok");
    return failures == 0 ? 0 : 1;
}
