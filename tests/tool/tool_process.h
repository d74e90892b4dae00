// Runs the built asset-bundle as a child process with its stdout and stderr
// on pipes, for the tool tests. Every wait is bounded: a child that outlives
// its bound is killed and the test fails.
#ifndef ASSET_BUNDLE_TESTS_TOOL_PROCESS_H
#define ASSET_BUNDLE_TESTS_TOOL_PROCESS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tool_test {

// Variables set (or replaced) in the child's environment.
using environment = std::vector<std::pair<std::string, std::string>>;

struct child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string out_pending;  // read from stdout, not yet returned as a line
};

// How the child is started, besides its arguments and environment.
struct child_setup {
    int closed_fd = -1;  // 0, 1 or 2: the child starts with that descriptor closed
    uid_t uid = 0;       // not 0: the child runs as this user (and group), without other groups
    // on_terminal: stdin and stdout are a new terminal of this size (columns
    // 0: one that tells no width), and out_fd reads what is written to it.
    bool on_terminal = false;
    unsigned short columns = 0, rows = 0;
};

// Starts the program at `path` with `args`; the test fails when it cannot.
child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env, const child_setup &setup);
// With closed_fd 0, 1 or 2 the child starts with that descriptor closed.
child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env = {}, int closed_fd = -1);
// start_program with the built asset-bundle.
child start_tool(const std::vector<std::string> &args, const environment &env = {},
                 int closed_fd = -1);
child start_tool(const std::vector<std::string> &args, const environment &env,
                 const child_setup &setup);

// Everything the child writes to stdout until it closes it (or exits), at
// most for timeout_ms; false when that bound passed first.
bool read_all_output(child &c, int timeout_ms, std::string *out);

// The next line of the child's stdout without its "\n"; false when none came
// within timeout_ms or stdout closed.
bool read_line(child &c, int timeout_ms, std::string *line);

struct finished {
    int exit_code = -1;  // -1 when killed by a signal or by the bound
    std::string out;     // stdout not read with read_line
    std::string err;
};

// Waits up to timeout_ms for the child to exit (killing it afterwards) and
// collects what is left on its pipes.
finished wait_tool(child &c, int timeout_ms);

// start_tool and wait_tool in one.
finished run_tool(const std::vector<std::string> &args, const environment &env = {},
                  int timeout_ms = 10000);

}  // namespace tool_test

#endif
