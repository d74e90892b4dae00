// The built asset-bundle and the examples as child processes of the tool
// tests (tests/support/child_process.h), with stdout (or a pseudo-terminal)
// and stderr on pipes.
// Every wait is bounded: a child that outlives its bound is killed and the
// test fails.
#ifndef ASSET_BUNDLE_TESTS_TOOL_PROCESS_H
#define ASSET_BUNDLE_TESTS_TOOL_PROCESS_H

#include <string>
#include <vector>

#include "child_process.h"

namespace tool_test {

using test_support::child;
using test_support::environment;
using test_support::finished;

// Starts the program at `path` with `args`, its stdout (unless `options`
// put it on a terminal) and stderr on pipes; the test fails when it cannot.
child start_program(const std::string &path, const std::vector<std::string> &args,
                    test_support::child_options options);
// With closed_fd 0, 1 or 2 the child starts with that descriptor closed.
child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env = {}, int closed_fd = -1);
// start_program with the built asset-bundle.
child start_tool(const std::vector<std::string> &args, const environment &env = {},
                 int closed_fd = -1);
child start_tool(const std::vector<std::string> &args, test_support::child_options options);

// The next line of the child's stdout without its "\n"; false when none came
// within timeout_ms or stdout closed.
bool read_line(child &c, int timeout_ms, std::string *line);

// Waits up to timeout_ms for the child to exit (killing it afterwards, which
// fails the test) and collects what is left on its pipes.
finished wait_tool(child &c, int timeout_ms);

// start_tool and wait_tool in one.
finished run_tool(const std::vector<std::string> &args, const environment &env = {},
                  int timeout_ms = 10000);

}  // namespace tool_test

#endif
