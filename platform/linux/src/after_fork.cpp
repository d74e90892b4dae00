#include "after_fork.h"

#include <pthread.h>
#include <signal.h>

namespace ab_linux {
namespace {

// Set in the child by the atfork handler, which may do nothing more: the
// child of a threaded parent may only make async-signal-safe calls until
// it returns.
volatile sig_atomic_t forked = 0;

void mark_child() { forked = 1; }

[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, mark_child);

}  // namespace

bool fork_pending() { return forked != 0; }

void renew_if_forked() {
    if (!forked) return;
    forked = 0;
    loop_renew_after_fork();
    ipc_renew_after_fork();
}

}  // namespace ab_linux
