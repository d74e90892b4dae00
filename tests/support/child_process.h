// Child processes of the tests: the programs under test and those they talk
// to (the server, the test clients, the tool, nginx, openssl). Every wait is
// bounded and ends at the event it waits for: a line of output, the exit.
#ifndef ASSET_BUNDLE_TESTS_SUPPORT_CHILD_PROCESS_H
#define ASSET_BUNDLE_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"

namespace test_support {

// Variables set (or replaced) in a child's environment.
using environment = std::vector<std::pair<std::string, std::string>>;

struct child_options {
    // What is not piped of stdout and stderr is appended to this file
    // (/dev/null when empty). stdin is /dev/null unless piped.
    std::string log_path;
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    bool pipe_stderr = false;
    environment env;
    int closed_fd = -1;  // 0, 1 or 2: the child starts with this descriptor closed
    // on_terminal: stdin and stdout are a new pseudo-terminal of `columns` x
    // `rows` (0 columns: one that tells no width), and the child's
    // from_child reads what is written to it (lines end in "\r\n" there).
    bool on_terminal = false;
    unsigned short columns = 0, rows = 0;
    // Not 0: the child runs as this user, and the group of the same number,
    // without supplementary groups (exit 126 when it cannot take them).
    uid_t uid = 0;
    // Listening sockets handed over the way systemd's socket activation
    // hands them: as descriptors 3, 4, ..., with LISTEN_FDS, LISTEN_PID (the
    // child's own) and LISTEN_FDNAMES (`passed_names`).
    std::vector<int> passed_fds;
    std::string passed_names;
};

struct child {
    pid_t pid = -1;
    int to_child = -1;              // its stdin, when piped
    int from_child = -1;            // its stdout, when piped
    int err_from_child = -1;        // its stderr, when piped
    std::string partial;            // stdout after the last complete line
    std::deque<std::string> lines;  // complete stdout lines not yet consumed
    std::string err;                // what it wrote to a piped stderr so far
};

// Starts argv[0] (a path, or a name looked up in PATH) with the arguments;
// pid -1 when it cannot. The child is killed if the test's thread that
// started it ends first (a test killed by ctest's timeout leaves nothing).
child spawn(const std::vector<std::string> &argv, const child_options &options);
// The common form: stderr is appended to `log_path`; with `piped`, stdin and
// stdout are pipes of ours, otherwise stdout goes to the log too.
child spawn(const std::vector<std::string> &argv, const std::string &log_path, bool piped);

// Writes one line to the child's stdin.
bool send_line(child &c, const std::string &line);

// Waits for the first stdout line that begins with `prefix` ("" for the next
// line), removes it and returns it in *line. Lines before it stay for later
// waits.
bool wait_line(child &c, const std::string &prefix, std::string *line,
               int timeout_ms = default_timeout_ms);

// Every stdout line that begins with `prefix` and has arrived by now,
// removed, in order (without waiting).
std::vector<std::string> take_lines(child &c, const std::string &prefix);

// Sends `command` and waits for the reply line that begins with `reply`.
std::string ask(child &c, const std::string &command, const std::string &reply);

// Waits until the child's piped stderr holds `text`.
bool wait_stderr(child &c, const std::string &text, int timeout_ms = default_timeout_ms);

// Waits until the child has closed its piped stdout (and stderr), as it
// does at its exit, reading what comes meanwhile for finish(): true when
// they closed within timeout_ms.
bool wait_output_closed(child &c, int timeout_ms = default_timeout_ms);

// Sends the signal and reaps the child; returns its wait status, or -1.
int stop(child &c, int sig);
// Reaps a child that is exiting by itself: its wait status, or -1 when it
// was still running after timeout_ms (it is killed then).
int wait_exit(child &c, int timeout_ms = default_timeout_ms);

// A descriptor that polls readable once the child `pid` has exited (a
// pidfd), or -1 where the kernel has none. Closed by the caller.
int exit_descriptor(pid_t pid);
// Whether the child `pid` has exited (it is not reaped).
bool has_exited(pid_t pid);

// The exit code in a wait status; -1 when the child did not exit by itself.
int exit_code(int status);

struct finished {
    int exit_code = -1;    // -1 when killed, by a signal or after the bound
    bool in_time = false;  // it exited within the bound
    std::string out;       // what was left on its piped stdout
    std::string err;       // its piped stderr
};
// wait_exit, then what is left on the child's pipes.
finished finish(child &c, int timeout_ms = default_timeout_ms);

// Runs `argv` to its end with stdout and stderr appended to `log_path`: its
// exit code, or -1 when it was killed (by a signal, or after timeout_ms).
int run_to_end(const std::vector<std::string> &argv, const std::string &log_path,
               int timeout_ms = 30000);

}  // namespace test_support

#endif
