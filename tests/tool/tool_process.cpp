/*
 * Runs programs for the tool tests and turns what goes wrong with the child itself into test
 * failures. The start functions all end in the start_program() that takes child_options, which
 * sets up the pipes and spawns the child. The child then goes to read_line() as often as needed
 * and at last to wait_tool(), which collects its exit code and remaining output.
 */
#include "tool_process.h"

#include <gtest/gtest.h>

#include <utility>

namespace tool_test {

child start_program(const std::string &path, const std::vector<std::string> &args,
                    test_support::child_options options) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    // Overrides what the caller set: stdout is either a terminal or a pipe.
    options.pipe_stdout = !options.on_terminal;
    options.pipe_stderr = true;
    child c = test_support::spawn(argv, options);
    if (c.pid < 0) ADD_FAILURE() << "cannot start " << path;
    return c;
}

child start_program(const std::string &path, const std::vector<std::string> &args,
                    const environment &env, int closed_fd) {
    test_support::child_options o;
    o.env = env;
    o.closed_fd = closed_fd;
    return start_program(path, args, o);
}

child start_tool(const std::vector<std::string> &args, const environment &env, int closed_fd) {
    return start_program(ASSET_BUNDLE_TOOL_PATH, args, env, closed_fd);
}

child start_tool(const std::vector<std::string> &args, test_support::child_options options) {
    return start_program(ASSET_BUNDLE_TOOL_PATH, args, std::move(options));
}

bool read_line(child &c, int timeout_ms, std::string *line) {
    return test_support::wait_line(c, "", line, timeout_ms);
}

finished wait_tool(child &c, int timeout_ms) {
    // Taken before finish() is handed the child. A child that could not be started has been
    // reported already and is not reported again as a timeout.
    const bool started = c.pid > 0;
    finished f = test_support::finish(c, timeout_ms);
    if (started && !f.in_time)
        ADD_FAILURE() << "the child did not exit within " << timeout_ms << " ms; killed";
    return f;
}

finished run_tool(const std::vector<std::string> &args, const environment &env,
                  int timeout_ms) {
    child c = start_tool(args, env);
    return wait_tool(c, timeout_ms);
}

}  // namespace tool_test
