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

    // Starts `argv` (the server's path first, or a program such as strace
    // that runs the server as its child) with stdout and stderr
    // appended to `log_path` unless `options` say otherwise, and its
    // readiness socket in `dir`. True once the server said READY=1; false
    // when it exited first or did not say it within timeout_ms (it is
    // killed then), with the reason in why().
    bool start(const std::vector<std::string> &argv, const std::string &log_path,
               const std::string &dir, child_options options = {},
               int timeout_ms = default_timeout_ms);
    const std::string &why() const { return why_; }

    // start in two steps, for a test that does something with the pid
    // first: launch starts the server (false when it cannot); wait_ready
    // waits for its READY=1 and leaves a server that ended first, or did
    // not say it in time, as it is (not reaped, not killed).
    bool launch(const std::vector<std::string> &argv, const std::string &log_path,
                const std::string &dir, child_options options = {});
    bool wait_ready(int timeout_ms = default_timeout_ms);

    // Sends SIGHUP and waits for the server to say RELOADING=1, then
    // READY=1 again, as it tells a service manager around a reload,
    // whether it took the new settings or refused them. False with why().
    bool reload(int timeout_ms = default_timeout_ms);

    // Sends `sig` and waits for the exit: the wait status; when none runs,
    // the status the last one ended with (-1 when none ran).
    int stop(int sig = SIGTERM);
    // Waits for a server that exits by itself or was signalled: its wait
    // status (as stop when none runs), or -1 when it still ran after
    // timeout_ms (it is killed then).
    int wait_exit(int timeout_ms = default_timeout_ms);

    bool running() const { return process_.pid > 0; }
    pid_t pid() const { return process_.pid; }

private:
    void close_socket();
    // Waits for a notification line `field` ("READY=1") from the server.
    bool wait_for(const std::string &field, int timeout_ms);

    // Whether the datagram's sender is the server: the child, or the
    // child's own child when that runs the server.
    bool is_server(pid_t sender) const;

    child process_;
    int ended_status_ = -1;
    int notify_fd_ = -1;
    std::string notify_path_;
    std::string why_;
};

// True for the wait status of a server that exited with 0.
bool stopped_cleanly(int status);

}  // namespace test_support

#endif
