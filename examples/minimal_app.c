/*
 * A minimal application: registers one bundle, asks the server to check for
 * new content, prints where the active content lies, and answers every
 * new-content callback with "activated". SIGTERM or SIGINT ends it: it
 * unregisters, waits up to a second for the server to confirm, and exits 0.
 *
 *   minimal_app BUNDLE TYPE_VERSION [CONTENT_VERSION]
 */
#include <asset_bundle/asset_bundle.h>
#include <asset_bundle/linux_platform.h>

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <unistd.h>

static asset_bundle_activation on_new_content(const char *bundle_name, const char *first_path,
                                              const char *second_path, bool flag,
                                              const char *content_version, void *user_context) {
    (void)user_context;
    printf("%s: version %s in %s (active now: %s%s)\n", bundle_name, content_version, first_path,
           second_path[0] != '\0' ? second_path : "none", flag ? ", first content" : "");
    fflush(stdout);
    /* Switch to the content in first_path here, then: */
    return ASSET_BUNDLE_ACTIVATED;
}

/* A decimal number of 32 bits, digits only. */
static int parse_type_version(const char *text, uint32_t *value) {
    if (text[0] < '0' || text[0] > '9') return -1;
    char *end = NULL;
    errno = 0;
    unsigned long long number = strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || number > UINT32_MAX) return -1;
    *value = (uint32_t)number;
    return 0;
}

static void on_stop_signal(int fd, uint32_t events, void *user_data) {
    (void)events, (void)user_data;
    struct signalfd_siginfo info;
    while (read(fd, &info, sizeof info) == (ssize_t)sizeof info) {
    }
    ab_loop_stop();
}

/* SIGTERM and SIGINT as a descriptor the loop watches. */
static int watch_stop_signals(void) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (sigprocmask(SIG_BLOCK, &set, NULL) != 0) return -1;
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0 || ab_loop_add_fd(fd, EPOLLIN, on_stop_signal, NULL) != 0) return -1;
    return fd;
}

int main(int argc, char **argv) {
    uint32_t type_version = 0;
    if (argc < 3 || argc > 4 || parse_type_version(argv[2], &type_version) != 0) {
        fprintf(stderr, "usage: %s BUNDLE TYPE_VERSION [CONTENT_VERSION]\n"
                        "  TYPE_VERSION: a decimal number of 32 bits\n", argv[0]);
        return 2;
    }
    const char *bundle = argv[1];
    const char *content_version = argc > 3 ? argv[3] : NULL;
    if (watch_stop_signals() < 0) {
        perror("cannot watch SIGTERM and SIGINT");
        return 1;
    }

    if (asset_bundle_register(bundle, NULL, content_version, type_version, 0, on_new_content,
                              NULL) != 0) {
        fprintf(stderr, "cannot register %s\n", bundle);
        return 1;
    }
    asset_bundle_check_and_download();

    char *dir = NULL;
    if (asset_bundle_get_active_content_dir(bundle, type_version, &dir) == 0) {
        printf("active content of %s: %s\n", bundle, dir);
        asset_bundle_free(dir);
    } else {
        printf("no active content of %s for type version %u yet\n", bundle, type_version);
    }
    fflush(stdout);

    if (ab_loop_run() != 0) return 1; /* the callbacks arrive from here, until a signal */

    /* The registration stays until the server confirms the unregistration. */
    asset_bundle_unregister(bundle);
    for (int waited = 0; asset_bundle_registered(bundle) && waited < 10; ++waited)
        ab_loop_dispatch_wait(100);
    return 0;
}
