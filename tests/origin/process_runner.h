// Child processes for the origin harness: a command run to completion with
// its output in a log file, or a server started and later stopped. Every
// wait is bounded.
#ifndef ASSET_BUNDLE_TESTS_ORIGIN_PROCESS_RUNNER_H
#define ASSET_BUNDLE_TESTS_ORIGIN_PROCESS_RUNNER_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace origin_test {

// Starts `argv` (argv[0] a path, or a name looked up in PATH) with stdin from /dev/null and
// stdout and stderr appended to `log_file`; -1 when it cannot start.
pid_t start_process(const std::vector<std::string> &argv, const std::string &log_file);

// Runs `argv` to completion within timeout_ms; its exit code, or -1 when it
// was killed, by a signal or by the bound.
int run_process(const std::vector<std::string> &argv, const std::string &log_file,
                int timeout_ms = 30000);

// Waits up to timeout_ms for `pid` to exit: its exit code, -1 for a signal,
// -2 when it is still running.
int wait_process(pid_t pid, int timeout_ms);

// SIGTERM, then SIGKILL after timeout_ms; reaps the child.
void stop_process(pid_t pid, int timeout_ms = 3000);

}  // namespace origin_test

#endif
