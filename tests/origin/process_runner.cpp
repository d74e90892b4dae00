/*
 * Starts commands with their output in a log file and waits for them by polling, so that no wait
 * lasts without limit. A started pid must be waited for until it is reaped; run_process does both
 * and stops a command that overruns.
 */
#include "process_runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. The child inherits the whole environment.
extern char **environ;

namespace origin_test {

pid_t start_process(const std::vector<std::string> &argv, const std::string &log_file) {
    std::vector<char *> args;
    // The pointers refer to the strings in `argv`, which must not be empty; the list ends with a
    // null pointer.
    for (const std::string &arg : argv) args.push_back(const_cast<char *>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // Comes after descriptor 1 is opened, so both streams share the log.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

// Polls every 10 ms: a timeout of 25 gives up at 30, and 0 checks once. After -2 the child is
// still unreaped.
int wait_process(pid_t pid, int timeout_ms) {
    for (int waited = 0;; waited += 10) {
        int status = 0;
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0) return -1;
        if (waited >= timeout_ms) return -2;
        timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
}

int run_process(const std::vector<std::string> &argv, const std::string &log_file, int timeout_ms) {
    pid_t pid = start_process(argv, log_file);
    if (pid < 0) return -1;
    int code = wait_process(pid, timeout_ms);
    if (code == -2) {
        stop_process(pid);
        return -1;
    }
    return code;
}

void stop_process(pid_t pid, int timeout_ms) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    if (wait_process(pid, timeout_ms) == -2) {
        kill(pid, SIGKILL);
        wait_process(pid, timeout_ms);
    }
}

}  // namespace origin_test
