/*
 * An application with a poll() loop of its own: the platform's loop is one
 * descriptor in it (ab_loop_get_fd), dispatched when it polls readable, next
 * to the application's own descriptors (here a signalfd for SIGTERM and
 * SIGINT). Registers BUNDLE, asks for a check and answers new content with
 * "activated"; a signal unregisters and ends it once the server confirmed
 * (or after a second).
 *
 *   poll_loop BUNDLE TYPE_VERSION
 */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/signalfd.h>

static asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                              const char *second_path, bool flag,
                                              const char *content_version, void *user_context) {
    (void)second_path, (void)flag, (void)user_context;
    printf("new content of %s: version %s in %s\n", bundle_name, content_version, first_path);
    fflush(stdout);
    return ASSET_BUNDLE_ACTIVATED;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s BUNDLE TYPE_VERSION\n", argv[0]);
        return 2;
    }
    const char *bundle = argv[1];
    uint32_t type_version = (uint32_t)strtoul(argv[2], NULL, 10);

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    sigprocmask(SIG_BLOCK, &stop_signals, NULL);
    struct pollfd fds[2] = {{ab_loop_get_fd(), POLLIN, 0},
                            {signalfd(-1, &stop_signals, SFD_CLOEXEC), POLLIN, 0}};
    if (fds[0].fd < 0 || fds[1].fd < 0) return 1;

    if (asset_bundle_register(bundle, NULL, NULL, type_version, 0, on_new_content, NULL) != 0)
        return 1;
    asset_bundle_check_and_download();

    /* Until a signal: the library's callbacks run inside ab_loop_dispatch(). */
    while (!(fds[1].revents & POLLIN)) {
        if (poll(fds, 2, -1) > 0 && (fds[0].revents & POLLIN)) ab_loop_dispatch();
    }

    /* The registration stays until the server confirms the unregistration. */
    asset_bundle_unregister(bundle);
    for (int waited = 0; asset_bundle_registered(bundle) && waited < 10; ++waited) {
        if (poll(fds, 1, 100) > 0) ab_loop_dispatch();
    }
    return 0;
}
