/*
 * Makes SIGINT and SIGTERM readable from a descriptor; they are blocked first, as otherwise their
 * default action would still end the process.
 */
#include "stop_signals.h"

#include <errno.h>
#include <signal.h>
#include <sys/signalfd.h>

namespace tool {

int open_stop_signal_fd() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -errno;
    int fd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    return fd < 0 ? -errno : fd;
}

}  // namespace tool
