// The server as a child of a test. It starts with NOTIFY_SOCKET naming a
// datagram socket of the test's own, in a directory of the test, and is
// ready once it says READY=1 there, as it tells a service manager: once
// both of its sockets listen and its worker runs. It stops on a signal and
// is waited for.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_SERVER_PROCESS_H
#define ASSET_BUNDLE_TESTS_SUPPORT_SERVER_PROCESS_H

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "child_process.h"

namespace test_support {

class server_process {
public:
    server_process() = default;
    ~server_process();  // a server still running is killed
    server_process(const server_process &) = delete;
    server_process &operator=(const server_process &) = delete;

    // Starts `argv` (the server's path first) with stdout and stderr
    // appended to `log_path` unless `options` say otherwise, and its
    // readiness socket in `dir`. True once the server said READY=1; false
    // when it exited first or did not say it within timeout_ms (it is
    // killed then), with the reason in why().
    bool start(const std::vector<std::string> &argv, const std::string &log_path,
               const std::string &dir, child_options options = {},
               int timeout_ms = default_timeout_ms);
    const std::string &why() const { return why_; }

    // Sends `sig` and waits for the exit: the wait status, -1 when none runs.
    int stop(int sig = SIGTERM);
    // Waits for a server that exits by itself or was signalled: its wait
    // status, or -1 when it still ran after timeout_ms (it is killed then).
    int wait_exit(int timeout_ms = default_timeout_ms);

    bool running() const { return process_.pid > 0; }
    pid_t pid() const { return process_.pid; }

private:
    void close_socket();

    child process_;
    int notify_fd_ = -1;
    std::string notify_path_;
    std::string why_;
};

// True for the wait status of a server that exited with 0.
bool stopped_cleanly(int status);

}  // namespace test_support

#endif
