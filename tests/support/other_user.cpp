#include "other_user.h"

#include <sys/wait.h>
#include <unistd.h>

namespace test_support {

bool can_switch_users(uid_t uid) {
    pid_t pid = fork();
    if (pid == 0) _exit(setuid(uid) == 0 ? 0 : 1);
    int status = -1;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace test_support
